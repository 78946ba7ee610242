#!/usr/bin/env python3
"""Writes a generated game tree of about SIZE_MB megabytes under OUT for the benchmarks, each file text,
binary records or incompressible data. MIX "mixed" (the default): thousands of small files, hundreds of
medium ones and tens of large ones; "small": files of 4-64 KB, all in one flat folder; "large": four
large files. The same SIZE_MB, seed and mix give the same tree.

Usage: game_tree.py OUT SIZE_MB [SEED] [MIX]
"""
import os
import random
import sys

MB = 1 << 20


def pools(rng):
    """1 MiB of text and 1 MiB of binary records that files are cut from."""
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(3000)]
    text = bytearray()
    while len(text) < MB:
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
        text += line.capitalize() + b".\n"
    records = bytearray()
    while len(records) < MB:
        # A record: an id, a few small numbers, a name and padding, as game data tables hold them.
        records += len(records).to_bytes(4, "little") + bytes(rng.randint(0, 15) for _ in range(12))
        records += rng.choice(words).ljust(16, b"\0") + rng.randbytes(4) + bytes(28)
    return bytes(text), bytes(records)


def contents(rng, kind, size, text, records):
    if kind == "noise":
        # In pieces: one call cannot make more than 2 Gbit.
        return b"".join(rng.randbytes(min(16 * MB, size - at)) for at in range(0, size, 16 * MB))
    pool = text if kind == "text" else records
    parts = []
    left = size
    while left > 0:
        start = rng.randrange(0, len(pool) - 4096)
        piece = pool[start:start + min(left, rng.randint(4096, len(pool) - start))]
        parts.append(piece)
        left -= len(piece)
    return b"".join(parts)[:size]


def mixed_groups(rng, size_mb):
    """(group, sizes, folders) of the mixed game."""
    total = size_mb * MB
    # About 10 % of the bytes in small files, 40 % in medium ones and the rest in large ones.
    small = [rng.randint(512, 48 * 1024) for _ in range(max(40, 4 * size_mb))]
    medium_count = max(8, size_mb // 4)
    medium = [rng.randint(200 * 1024, int(0.4 * total / medium_count * 2) - 200 * 1024) for _ in range(medium_count)]
    large_count = max(2, size_mb // 40)
    left = max(total - sum(small) - sum(medium), large_count * 4 * MB)
    large = [left // large_count] * large_count
    return (("Small", small, 40), ("Medium", medium, 8), ("Large", large, 1))


def main():
    out, size_mb = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 17)
    mix = sys.argv[4] if len(sys.argv) > 4 else "mixed"
    text, records = pools(rng)
    if mix == "small":
        small, made = [], 0
        while made < size_mb * MB:
            small.append(rng.randint(4 * 1024, 64 * 1024))
            made += small[-1]
        groups = (("Small", small, 1),)
    elif mix == "large":
        groups = (("Large", [size_mb * MB // 4] * 4, 1),)
    else:
        groups = mixed_groups(rng, size_mb)
    kinds = {".txt": "text", ".xml": "text", ".lua": "text", ".dat": "records", ".bin": "records", ".blob": "noise"}
    extensions = list(kinds)
    written = 0
    for group, sizes, folders in groups:
        for index, size in enumerate(sizes):
            extension = extensions[(index * 7 + len(group)) % len(extensions)]
            folder = os.path.join(out, group, "Part%02d" % (index % folders))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "%s%05d%s" % (group.lower(), index, extension)), "wb") as f:
                f.write(contents(rng, kinds[extension], size, text, records))
            written += size
    print("%d files, %.0f MB" % (sum(len(sizes) for _, sizes, _ in groups), written / MB))


if __name__ == "__main__":
    main()
