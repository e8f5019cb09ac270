#!/usr/bin/python3
"""Writes a large uint8 raw NRRD of a gyroid, a few planes at a time, for the runs that
stream a volume or share it among ranks.

The samples are sin x cos y + sin y cos z + sin z cos x, one period every PERIOD samples
along each axis, mapped from -1.5..1.5 to 0..255 and rounded; the surface is at 127.5
(pass --iso 127.5 to the tool). sin x cos y does not change from plane to plane, so each
plane costs two outer products and a sum; the whole array is never in memory.

    /usr/bin/python3 bench/big_volume.py [--side 2048] [--period 256] PATH
"""

import argparse
import math
import os
import shutil
import sys

import numpy as np

ISO = 127.5


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("path")
    parser.add_argument("--side", type=int, default=2048)
    parser.add_argument("--period", type=float, default=256.0)
    parser.add_argument("--chunk", type=int, default=16, help="planes written at a time")
    options = parser.parse_args()
    n = options.side
    size = n ** 3
    free = shutil.disk_usage(os.path.dirname(os.path.abspath(options.path))).free
    if size > free - (1 << 30):
        sys.exit("%s: %d bytes needed, %d free" % (options.path, size, free))

    t = np.arange(n, dtype=np.float64) * (2.0 * math.pi / options.period)
    sin, cos = np.sin(t), np.cos(t)
    # Rows are y, columns x: sin x cos y, sin y and cos x.
    fixed = cos[:, None] * sin[None, :]
    scale = 255.0 / 3.0
    header = ("NRRD0004\ntype: uint8\ndimension: 3\nsizes: %d %d %d\nencoding: raw\n"
              "endian: little\n\n" % (n, n, n))
    with open(options.path, "wb") as f:
        f.write(header.encode())
        for z0 in range(0, n, options.chunk):
            z1 = min(n, z0 + options.chunk)
            block = np.empty((z1 - z0, n, n), dtype=np.uint8)
            for z in range(z0, z1):
                v = fixed + sin[:, None] * cos[z] + sin[z] * cos[None, :]
                block[z - z0] = np.rint((v + 1.5) * scale)
            f.write(block.tobytes())
    print("%s: %d^3 uint8 gyroid, period %g samples, iso %g" % (options.path, n, options.period,
                                                                ISO))


if __name__ == "__main__":
    main()
