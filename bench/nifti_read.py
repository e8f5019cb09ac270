#!/usr/bin/python3
"""Times the mesh tool's read of a gzip NIfTI file beside `gzip -dc` and `cat` of it.

The volume is a 256^3 int16 head-like phantom (nested ellipsoids of tissue values with
noise, as an MR scan's samples compress), written once by nibabel into a scratch folder
as .nii.gz and as plain .nii. The tool reads each with --stats and an iso level above
every sample, so that it extracts no surface; its own "time read" row is taken (niftilib
for the header, zlib decoding into the samples' memory, or the raw file mapped, and the
value range's pass), and the whole process is timed too. Beside them: `gzip -dc` of the
same .nii.gz to /dev/null (zlib's floor for the same stream), and `cat` of either file to
/dev/null (the disk, or the page cache once warm). Each figure is the median of the
rounds, run in turn after one warm-up round.

Run it with Debian's Python, which has numpy and nibabel:
    /usr/bin/python3 bench/nifti_read.py [--build build/release] [--rounds 5] [--side 256]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np


def phantom(side):
    grid = (np.arange(side, dtype=np.float32) - (side - 1) / 2.0) / (side / 2.0)
    x, y, z = np.meshgrid(grid, grid, grid, indexing="ij")
    r = np.sqrt((x / 0.8) ** 2 + (y / 0.95) ** 2 + (z / 0.85) ** 2)
    values = np.where(r < 1.0, 300.0, 0.0) + np.where(r < 0.92, 500.0, 0.0)
    values += np.where(r < 0.6, 250.0 * np.cos(9.0 * x) * np.sin(7.0 * y), 0.0)
    rng = np.random.default_rng(20261225)
    values += rng.normal(0.0, 12.0, values.shape).astype(np.float32)
    return values.astype(np.int16)


def timed(args):
    start = time.perf_counter()
    run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return time.perf_counter() - start, run.stdout.decode()


def tool_read(tool, path):
    elapsed, out = timed([tool, path, "--stats", "--iso", "40000", "--quiet"])
    for line in out.splitlines():
        if line.startswith("time read"):
            return float(line.split()[2]), elapsed
    sys.exit("nifti_read.py: no read time in the tool's figures:\n" + out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--side", type=int, default=256)
    options = parser.parse_args()
    tool = os.path.join(options.build, "tools", "marching-cubes-mesh")
    work = tempfile.mkdtemp(prefix="mc-nifti-read.")
    try:
        values = phantom(options.side)
        image = nib.Nifti1Image(values, np.diag([0.9, 0.9, 1.1, 1.0]))
        gz = os.path.join(work, "head.nii.gz")
        raw = os.path.join(work, "head.nii")
        image.to_filename(gz)
        image.to_filename(raw)
        jobs = {
            "marching-cubes-mesh, .nii.gz": lambda: tool_read(tool, gz),
            "gzip -dc .nii.gz > /dev/null":
                lambda: (timed(["sh", "-c", 'gzip -dc < "$0" > /dev/null', gz])[0], None),
            "cat .nii.gz > /dev/null":
                lambda: (timed(["sh", "-c", 'cat < "$0" > /dev/null', gz])[0], None),
            "marching-cubes-mesh, .nii": lambda: tool_read(tool, raw),
            "cat .nii > /dev/null":
                lambda: (timed(["sh", "-c", 'cat < "$0" > /dev/null', raw])[0], None),
        }
        results = {name: [] for name in jobs}
        for round_ in range(options.rounds + 1):
            for name, job in jobs.items():
                figures = job()
                if round_ > 0:
                    results[name].append(figures)
        print("%d^3 int16: .nii.gz %d bytes, .nii %d bytes; median of %d rounds" % (
            options.side, os.path.getsize(gz), os.path.getsize(raw), options.rounds))
        print("| run | read (s) | whole process (s) |")
        print("|---|---|---|")
        for name, runs in results.items():
            if runs[0][1] is None:
                print("| %s | | %.3f |" % (name, statistics.median(r[0] for r in runs)))
            else:
                print("| %s | %.3f | %.3f |" % (name, statistics.median(r[0] for r in runs),
                                                statistics.median(r[1] for r in runs)))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
