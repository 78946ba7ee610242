#!/usr/bin/env python3
"""python3 checking a game tree as `vdatool verify` checks an archive of it, for a per-core reference: each
file is cut into sectors of SECTOR bytes and each sector compressed with zlib (beforehand, not timed); then,
timed, every sector is inflated and, unless WHAT is "inflate", the file's CRC-32 (zlib) and MD5 (hashlib)
are taken from the result. Prints the seconds spent and the megabytes checked.

Usage: verify_reference.py TREE SECTOR [check|inflate]
"""
import hashlib
import os
import sys
import time
import zlib


def main():
    tree, sector = sys.argv[1], int(sys.argv[2])
    digests = (sys.argv[3] if len(sys.argv) > 3 else "check") == "check"
    spent = 0.0
    total = 0
    for folder, _, names in os.walk(tree):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            stored = [zlib.compress(data[at:at + sector]) for at in range(0, len(data), sector)]
            start = time.perf_counter()
            crc, md5 = 0, hashlib.md5()
            for block in stored:
                plain = zlib.decompress(block)
                if digests:
                    crc = zlib.crc32(plain, crc)
                    md5.update(plain)
            md5.digest()
            spent += time.perf_counter() - start
            total += len(data)
    print(f"{spent:.3f} {total / 1e6:.1f}")


if __name__ == "__main__":
    main()
