#!/usr/bin/python3
"""Times the extractor's read of a DICOM series beside `cat` of the same bytes.

A series of 300 slices of 512 x 512 int16 (a CT's size, about 150 MiB) is written by
pydicom into a scratch folder, one file a slice in shuffled order. Each round, in a
shuffled order: `cat` of every file to /dev/null, the extractor's read (the
`time read` row of its --stats: the folder listed, every header parsed, the slices
sorted and checked, the pixel data read into the volume's memory), and pydicom
reading the files and stacking their rescaled pixel arrays. The files stay in the
page cache after the first round, so this is the read's own cost over the bytes,
not the disk's. Each figure is the median over the rounds.

Run it with Debian's Python, which has pydicom and numpy:
    /usr/bin/python3 bench/dicom_read.py [--tool build/release/tools/marching-cubes-mesh]
        [--rounds 5] [--slices 300]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "volume"))
import make_dicom  # noqa: E402


def write_series(folder, slices, size):
    rng = np.random.default_rng(1)
    uid = pydicom.uid.generate_uid()
    order = list(range(slices))
    random.Random(2).shuffle(order)
    j, i = np.mgrid[0:size, 0:size]
    for n, k in enumerate(order):
        d = np.sqrt((i - size / 2) ** 2 + (j - size / 2) ** 2 + (k - slices / 2) ** 2)
        plane = np.where(d < size / 3, 1200, 0) + rng.integers(0, 40, (size, size))
        make_dicom.write_slice(
            os.path.join(folder, "IM%05d" % n), plane.astype(np.int16), uid, "BENCH",
            ["-250", "-250", make_dicom.ds_text(-300.0 + 1.25 * k)],
            ["1", "0", "0", "0", "1", "0"], ["0.9765625", "0.9765625"], "1", "-1024")


def time_cat(files):
    start = time.perf_counter()
    subprocess.run(["cat"] + files, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def time_tool(tool, folder):
    run = subprocess.run([tool, folder, "--stats", "--quiet"], capture_output=True, text=True,
                         check=True)
    for line in run.stdout.splitlines():
        if line.startswith("time read"):
            return float(line.split()[2])
    sys.exit("no time read row in:\n" + run.stdout)


def time_pydicom(files):
    start = time.perf_counter()
    slices = [pydicom.dcmread(f) for f in files]
    slices.sort(key=lambda ds: float(ds.ImagePositionPatient[2]))
    np.stack([ds.pixel_array * float(ds.RescaleSlope) + float(ds.RescaleIntercept)
              for ds in slices])
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default="build/release/tools/marching-cubes-mesh")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--slices", type=int, default=300)
    parser.add_argument("--size", type=int, default=512)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="mc-dicom-bench-")
    try:
        write_series(folder, args.slices, args.size)
        files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
        total = sum(os.path.getsize(f) for f in files)
        times = {"cat": [], "marching-cubes-mesh read": [], "pydicom read and stack": []}
        runs = {"cat": lambda: time_cat(files),
                "marching-cubes-mesh read": lambda: time_tool(args.tool, folder),
                "pydicom read and stack": lambda: time_pydicom(files)}
        time_cat(files)  # into the page cache
        for _ in range(args.rounds):
            names = list(runs)
            random.shuffle(names)
            for name in names:
                times[name].append(runs[name]())
        print("%d slices of %d x %d int16, %d files, %.1f MiB" %
              (args.slices, args.size, args.size, len(files), total / 2**20))
        for name, values in times.items():
            median = statistics.median(values)
            print("%-26s %8.3f s  %7.0f MiB/s" % (name, median, total / 2**20 / median))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
