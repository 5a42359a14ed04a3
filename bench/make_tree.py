#!/usr/bin/env python3
"""Makes a benchmark tree and its published form.

    make_tree.py SRC SERVER FILES TOTAL_MIB

SRC gets FILES files (flat names "fNNNNN.bin") totalling about TOTAL_MIB MiB,
half random and half text so gzip has something to do. SERVER gets
versions.dat ("+ <md5> <name> <size>" lines) and kiv/<name>.gzip, and SRC
gets sums.md5 for md5sum -c.
"""
import gzip
import hashlib
import multiprocessing
import os
import random
import sys

TEXT = b"The quick brown fox jumps over the lazy dog; update payload line.\n" * 64


def make_one(job):
    src, server, name, size, seed = job
    rng = random.Random(seed)
    half = size // 2
    text = (TEXT * (size // len(TEXT) + 1))[: size - half]
    data = rng.randbytes(half) + text
    with open(os.path.join(src, name), "wb") as f:
        f.write(data)
    with open(os.path.join(server, "kiv", name + ".gzip"), "wb") as f:
        f.write(gzip.compress(data, compresslevel=6, mtime=0))
    return name, hashlib.md5(data).hexdigest(), size


def main():
    src, server, files, total_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    os.makedirs(src, exist_ok=True)
    os.makedirs(os.path.join(server, "kiv"), exist_ok=True)
    rng = random.Random(12345)
    weights = [rng.uniform(0.1, 1.9) for _ in range(files)]
    scale = total_mib * 1048576 / sum(weights)
    jobs = [(src, server, "f%05d.bin" % i, max(1, int(w * scale)), i) for i, w in enumerate(weights)]
    with multiprocessing.Pool() as pool:
        results = pool.map(make_one, jobs, chunksize=64)
    with open(os.path.join(server, "versions.dat"), "w") as f:
        for name, digest, size in results:
            f.write("+ %s %s %d\n" % (digest, name, size))
    with open(os.path.join(src, "sums.md5"), "w") as f:
        for name, digest, _ in results:
            f.write("%s  %s\n" % (digest, name))


if __name__ == "__main__":
    main()
