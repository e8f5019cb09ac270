#!/usr/bin/python3
"""Writes a label map for the label benchmarks: Voronoi cells of random seeds, with a
few thin and nested labels cut into them, as raw little-endian uint16 samples with a
NRRD header made by teem's `unu make`.

    /usr/bin/python3 bench/label_map.py OUT.nhdr [--size 256] [--cells 90] [--seed 1]

Labels 1..CELLS are the cells (the nearest seed, ties to the lower label); then a
plate one sample thick (CELLS + 1), a rod one sample wide (CELLS + 2), a ball with a
ball inside it (CELLS + 3 around CELLS + 4), and a shell of background around the
outermost samples' corner, so labels meet the background inside the map as well
as at its border.
"""

import argparse
import os
import shutil
import subprocess
import sys

import numpy as np
from scipy.spatial import cKDTree


def label_map(size, cells, seed):
    rng = np.random.default_rng(seed)
    seeds = rng.uniform(0, size, (cells, 3))
    tree = cKDTree(seeds)
    z, y, x = np.mgrid[0:size, 0:size, 0:size].astype(np.float32)
    points = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
    del x, y, z
    _, nearest = tree.query(points, workers=-1)
    labels = (nearest + 1).astype(np.uint16).reshape(size, size, size)  # z, y, x
    c = size // 2
    labels[:, :, c // 3] = cells + 1                        # a plate, one sample thick
    labels[c // 2, c // 2, :] = cells + 2                   # a rod, one sample wide
    zz, yy, xx = np.ogrid[0:size, 0:size, 0:size]
    r2 = (xx - 1.4 * c) ** 2 + (yy - 0.6 * c) ** 2 + (zz - 1.3 * c) ** 2
    labels[r2 < (0.25 * c) ** 2] = cells + 3                # a ball ...
    labels[r2 < (0.12 * c) ** 2] = cells + 4                # ... with a ball inside
    labels[(xx + yy + zz) < 0.2 * size] = 0                 # background in a corner
    return labels


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--cells", type=int, default=90)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    unu = shutil.which("teem-unu") or shutil.which("unu")
    if unu is None:
        sys.exit("label_map.py: teem's unu is missing (Debian's teem-apps)")
    labels = label_map(args.size, args.cells, args.seed)
    folder = os.path.dirname(os.path.abspath(args.out))
    raw = os.path.splitext(os.path.basename(args.out))[0] + ".raw"
    labels.astype("<u2").tofile(os.path.join(folder, raw))
    n = str(args.size)
    subprocess.run([unu, "make", "-i", raw, "-t", "uint16", "-e", "raw", "-en", "little",
                    "-s", n, n, n, "-h", "-o", os.path.basename(args.out)],
                   check=True, cwd=folder)
    print("%s: %d^3 samples, %d labels" % (args.out, args.size, len(np.unique(labels)) - 1))


if __name__ == "__main__":
    main()
