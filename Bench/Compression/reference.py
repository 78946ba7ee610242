"""Reference side of compression.sh.

corpus FILE: writes the benchmark data (text, zero-padded records and random bytes, 4 MiB).
compare CORPUS OURS_JSON: times python3's zlib, bz2 and lzma with the dispatcher's settings on the same
blocks and prints MB/s and ratios next to the Google Benchmark results.
"""
import json
import lzma
import random
import sys
import time
import zlib
import bz2

BLOCK_SIZES = (4096, 16384, 65536, 1 << 20)
MIN_SECONDS = 0.2


def make_corpus(path):
    rng = random.Random(1)
    words = [b"install", b"archive", b"sector", b"file", b"the", b"of", b"data", b"and",
             b"table", b"game", b"sound", b"to", b"a", b"is", b"block", b"patch"]
    out = bytearray()
    while len(out) < 4 << 20:
        kind = rng.randrange(4)
        if kind < 2:
            out += b" ".join(rng.choice(words) for _ in range(40)) + b"\n"
        elif kind == 2:
            for _ in range(16):
                out += rng.randrange(1 << 12).to_bytes(4, "little") + bytes(28)
        else:
            out += rng.randbytes(256)
    with open(path, "wb") as f:
        f.write(out[: 4 << 20])


def window_bits(size):
    bits = 8
    while bits < 15 and size > (1 << bits):
        bits += 1
    return max(bits, 9)  # zlib writes a 2^8 window as 2^9


def zlib_compress(block):
    c = zlib.compressobj(-1, zlib.DEFLATED, window_bits(len(block)), 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(block) + c.flush()


def lzma_compress(block):
    dictionary = 1
    while dictionary <= len(block) and dictionary < 64 << 20:
        dictionary <<= 1
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": max(dictionary, 4096), "lc": 3, "lp": 0, "pb": 2,
                "mode": lzma.MODE_NORMAL, "nice_len": 64, "mf": lzma.MF_BT4}]
    return lzma.compress(block, format=lzma.FORMAT_ALONE, filters=filters)


CODECS = {
    2: ("zlib", zlib_compress, zlib.decompress),
    16: ("bzip2", lambda block: bz2.compress(block, 9), bz2.decompress),
    18: ("lzma", lzma_compress, lambda data: lzma.decompress(data, format=lzma.FORMAT_ALONE)),
}


def throughput(function, items, size):
    done, start = 0, time.perf_counter()
    while True:
        for item in items:
            function(item)
            done += 1
        elapsed = time.perf_counter() - start
        if elapsed >= MIN_SECONDS:
            return done * size / elapsed / 1e6


def compare(corpus_path, ours_path):
    with open(corpus_path, "rb") as f:
        corpus = f.read()
    with open(ours_path) as f:
        ours = {b["name"]: b for b in json.load(f)["benchmarks"]}

    def our_rate(name):
        entry = ours.get(name)
        return entry["bytes_per_second"] / 1e6 if entry else float("nan")

    print("Compression: MB/s of uncompressed data, ours vs python3 (same library settings, same blocks)")
    print(f"{'codec':6} {'block':>8} {'op':10} {'ours':>9} {'python3':>9} {'ratio':>6} {'stored':>7}")
    for type_, (name, compress, decompress) in CODECS.items():
        for size in BLOCK_SIZES:
            blocks = [corpus[i:i + size] for i in range(0, len(corpus) - size + 1, size)][:64]
            packed = [compress(b) for b in blocks]
            stored = sum(min(len(p) + 1, size) for p in packed) / (len(blocks) * size)
            for op, function, items in (("compress", compress, blocks), ("decompress", decompress, packed)):
                reference = throughput(function, items, size)
                mine = our_rate(f"BM_{op.capitalize()}/type:{type_}/block:{size}")
                print(f"{name:6} {size:8} {op:10} {mine:9.1f} {reference:9.1f} {mine / reference:6.2f} {stored:7.3f}")
    print()
    print("Inflaters on the same sectors of a mixed game, MB/s of plain data per core")
    print(f"{'sector':>8} {'zlib stream':>12} {'libdeflate':>11} {'ISA-L':>9} {'libdeflate/zlib':>16} "
          f"{'ISA-L/libdeflate':>17}")
    for size in (4096, 65536):
        zlib_rate, libdeflate_rate, isal_rate = (our_rate(f"BM_SectorInflate/{name}/sector:{size}")
                                                 for name in ("zlib_stream", "libdeflate", "isal"))
        print(f"{size:8} {zlib_rate:12.1f} {libdeflate_rate:11.1f} {isal_rate:9.1f} "
              f"{libdeflate_rate / zlib_rate:16.2f} {isal_rate / libdeflate_rate:17.2f}")
    print()
    print("Dispatcher overhead: dispatcher decode time / direct library decode time (1.00 = none; zlib blocks "
          "against libdeflate)")
    for type_, direct in ((2, "BM_DirectZlibDecompress"), (18, "BM_DirectLzmaDecompress")):
        for size in BLOCK_SIZES[:3]:
            dispatcher = our_rate(f"BM_Decompress/type:{type_}/block:{size}")
            print(f"{CODECS[type_][0]:6} {size:8} {our_rate(f'{direct}/block:{size}') / dispatcher:6.2f}")
    print()
    print("Own codecs (no reference): MB/s")
    for name, entry in ours.items():
        if "/type:32/" in name or "/type:34/" in name or "/type:48/" in name:
            print(f"  {name:40} {entry['bytes_per_second'] / 1e6:9.1f}")


if __name__ == "__main__":
    if sys.argv[1] == "corpus":
        make_corpus(sys.argv[2])
    else:
        compare(sys.argv[2], sys.argv[3])
