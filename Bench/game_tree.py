#!/usr/bin/env python3
"""Writes a generated game tree of about SIZE_MB megabytes under OUT for the benchmarks, shaped like a
real game's: every file has bytes of its own (nothing is cut from a shared pool, which would compress and
inflate faster than real data), and by bytes 40 % is media that does not compress, 25 % textures (block
compressed: endpoint colours from a small palette and random indices), 15 % binary tables (records), 10 %
text and 10 % code-like scripts, in nested folders.

MIX "mixed" (the default): thousands of small files, hundreds of medium ones and tens of large ones;
"small": files of 1-8 KiB (SIZE_MB 440 gives about 100,000), a hundred to a folder; "large": one file of
SIZE_MB, incompressible media. The same SIZE_MB, seed and mix give the same tree.

Usage: game_tree.py OUT SIZE_MB [SEED] [MIX]
"""
import os
import random
import sys

MB = 1 << 20
# (kind, share of the bytes, extensions)
KINDS = (
    ("media", 0.40, (".ogg", ".bik", ".wem")),
    ("texture", 0.25, (".dds", ".tex")),
    ("table", 0.15, (".dat", ".bin")),
    ("text", 0.10, (".txt", ".xml", ".json")),
    ("code", 0.10, (".lua", ".shader")),
)


def vocabulary(rng, count, shortest, longest):
    letters = b"abcdefghijklmnopqrstuvwxyz"
    return [bytes(rng.choices(letters, k=rng.randint(shortest, longest))) for _ in range(count)]


def text_bytes(rng, size):
    # Each file's own words: a vocabulary drawn for it, as each text of a game has its own subject.
    words = vocabulary(rng, rng.randint(300, 3000), 2, 11)
    out = bytearray()
    while len(out) < size:
        line = b" ".join(rng.choices(words, k=rng.randint(4, 16)))
        out += line.capitalize() + b".\n"
    return bytes(out[:size])


def code_bytes(rng, size):
    names = vocabulary(rng, 400, 3, 12)
    keywords = (b"local", b"function", b"return", b"if", b"then", b"end", b"for", b"in", b"while")
    out = bytearray()
    while len(out) < size:
        indent = b"  " * rng.randint(0, 4)
        a, b, c = rng.choices(names, k=3)
        form = rng.randrange(4)
        if form == 0:
            line = b"%s%s %s_%d = %s(%s, %d)\n" % (indent, rng.choice(keywords), a, rng.randrange(100), b, c, rng.randrange(1000))
        elif form == 1:
            line = b"%sfunction %s.%s(%s)\n" % (indent, a, b, c)
        elif form == 2:
            line = b"%sif %s.%s > %d then %s = %s end\n" % (indent, a, b, rng.randrange(256), c, a)
        else:
            line = b"%s-- %s %s %s\n" % (indent, a, b, c)
        out += line
    return bytes(out[:size])


def table_bytes(rng, size):
    names = [name.ljust(16, b"\0")[:16] for name in vocabulary(rng, 200, 4, 15)]
    out = bytearray()
    record = rng.randrange(1 << 20)
    while len(out) < size:
        # A record: an id, a few small numbers, a name, a hash and padding, as game data tables hold them.
        out += record.to_bytes(4, "little") + bytes(rng.choices(range(16), k=12)) + rng.choice(names)
        out += rng.randbytes(4) + bytes(28)
        record += rng.randint(1, 3)
    return bytes(out[:size])


def texture_bytes(rng, size):
    # 8-byte blocks: two 16-bit endpoint colours from the texture's palette, then 32 bits of indices.
    palette = [rng.randbytes(2) for _ in range(rng.randint(16, 64))]
    blocks = size // 8 + 1
    endpoints = b"".join(a + b for a, b in zip(rng.choices(palette, k=blocks), rng.choices(palette, k=blocks)))
    indices = rng.randbytes(4 * blocks)
    out = bytearray(8 * blocks)
    out[0::8], out[1::8], out[2::8], out[3::8] = endpoints[0::4], endpoints[1::4], endpoints[2::4], endpoints[3::4]
    for lane in range(4):
        out[4 + lane::8] = indices[lane::4]
    return bytes(out[:size])


def media_bytes(rng, size):
    # In pieces: one call cannot make more than 2 Gbit.
    return b"".join(rng.randbytes(min(16 * MB, size - at)) for at in range(0, size, 16 * MB))


MAKERS = {"media": media_bytes, "texture": texture_bytes, "table": table_bytes, "text": text_bytes, "code": code_bytes}


def mixed_sizes(rng, size_mb):
    """The sizes of the mixed game: about 10 % of the bytes in small files, 40 % in medium ones, the
    rest in large ones."""
    total = size_mb * MB
    small = [rng.randint(512, 48 * 1024) for _ in range(max(40, 4 * size_mb))]
    medium_count = max(8, size_mb // 4)
    medium = [rng.randint(200 * 1024, int(0.4 * total / medium_count * 2) - 200 * 1024) for _ in range(medium_count)]
    large_count = max(2, size_mb // 40)
    left = max(total - sum(small) - sum(medium), large_count * 4 * MB)
    return small + medium + [left // large_count] * large_count


def kind_for_bytes(rng, written_by_kind, total):
    """The kind furthest below its share of the bytes so far, so that every size group keeps the mix."""
    return min(KINDS, key=lambda kind: written_by_kind[kind[0]] / total - kind[1] + rng.random() * 1e-3)


def folder_for(rng, index, depth_names):
    """A nested folder: two to four levels below the root, as a game's data is laid out."""
    depth = 2 + index % 3
    return os.path.join(*(rng.choice(depth_names[level]) for level in range(depth)))


def main():
    out, size_mb = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 17)
    mix = sys.argv[4] if len(sys.argv) > 4 else "mixed"
    files = []  # (relative path, kind, size)
    if mix == "small":
        made, index = 0, 0
        while made < size_mb * MB:
            size = rng.randint(1024, 8 * 1024)
            kind = ("table", "text", "code", "texture")[index % 4]
            files.append((os.path.join("Small", "Part%04d" % (index // 100), "small%06d.dat" % index), kind, size))
            made += size
            index += 1
    elif mix == "large":
        files.append((os.path.join("Large", "large00000.bik"), "media", size_mb * MB))
    else:
        depth_names = [["Data", "Content", "Audio", "Art"], ["Common", "World", "Ui", "Levels", "Actors"],
                       ["Part%02d" % n for n in range(12)], ["Set%02d" % n for n in range(6)]]
        sizes = mixed_sizes(rng, size_mb)
        total = sum(sizes)
        written = {kind: 0 for kind, _, _ in KINDS}
        # Largest first, so that the big files settle the mix and the small ones even it out.
        for index, size in sorted(enumerate(sizes), key=lambda pair: -pair[1]):
            kind, _, extensions = kind_for_bytes(rng, written, total)
            written[kind] += size
            name = "%s%05d%s" % (kind, index, extensions[index % len(extensions)])
            files.append((os.path.join(folder_for(rng, index, depth_names), name), kind, size))
    written_bytes = 0
    for relative, kind, size in files:
        path = os.path.join(out, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Each file from a generator of its own, seeded by its name: its bytes are its own.
        with open(path, "wb") as f:
            f.write(MAKERS[kind](random.Random("%r/%s" % (rng.random(), relative)), size))
        written_bytes += size
    print("%d files, %.0f MB" % (len(files), written_bytes / MB))


if __name__ == "__main__":
    main()
