#!/usr/bin/python3
"""Times the lattice extraction's scaling against VTK's Flying Edges on the same volumes.

`bench-volume` writes the dense volume (a gyroid) and the sparse one (a sphere), float32
raw NRRD of 321^3 points, into a scratch folder. The extractor's BM_Extract/<dense|sparse>
benchmarks (extraction alone, the volume read before) run on 1, 2, 4, 8 threads and every
core; VTK's vtkFlyingEdges3D extracts the same samples, mapped from the same file, on one
thread and on every core (extraction alone, the image made before). The rounds interleave
the two in a shuffled order, so every figure comes from the same machine at the same
time; each figure is the median over the rounds.

Run it with Debian's Python, which has numpy and VTK:
    /usr/bin/python3 bench/scaling_peers.py [--build build/bench] [--rounds 5]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import vtk
from vtk.util import numpy_support

from bench_runs import benchmark_results

CORES = os.cpu_count() or 1
POINTS = 321
VOLUMES = [("dense", "gyroid"), ("sparse", "sphere")]


def thread_counts():
    return [1] + [t for t in (2, 4, 8) if t < CORES] + ([CORES] if CORES > 1 else [])


def load_volume(path):
    """The samples of a raw NRRD written by bench-volume, mapped, as (z, y, x) floats."""
    with open(path, "rb") as f:
        head = f.read(4096)
    end = head.index(b"\n\n") + 2
    endian = "<" if b"endian: little" in head[:end] else ">"
    return np.memmap(path, dtype=endian + "f4", mode="r", offset=end,
                     shape=(POINTS, POINTS, POINTS))


def image_of(values):
    image = vtk.vtkImageData()
    image.SetDimensions(values.shape[2], values.shape[1], values.shape[0])
    scalars = numpy_support.numpy_to_vtk(np.ascontiguousarray(values).ravel(), deep=True)
    scalars.SetName("values")
    image.GetPointData().SetScalars(scalars)
    return image


def flying_edges(image, threads):
    f = vtk.vtkFlyingEdges3D()
    f.SetInputData(image)
    f.SetValue(0, 0.0)
    f.ComputeNormalsOff()
    f.ComputeGradientsOff()
    f.ComputeScalarsOff()

    def run():
        vtk.vtkSMPTools.Initialize(threads)
        f.Modified()
        start = time.perf_counter()
        f.Update()
        seconds = time.perf_counter() - start
        return seconds, f.GetOutput().GetNumberOfPolys()

    return run


def run_tool(bench):
    counts = "|".join(str(t) for t in thread_counts())
    pattern = "^BM_Extract/(dense|sparse)/%d/threads:(%s)/" % (POINTS - 1, counts)
    found = {}
    for b, seconds in benchmark_results(bench, pattern, "scaling_peers.py"):
        _, mode, _, threads = b["run_name"].split("/")[:4]
        key = (mode, int(threads.split(":")[1]))
        found[key] = (seconds, int(b.get("triangles", 0)), int(b.get("ran", 0)))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench",
                        help="build folder holding bench/marching-cubes-bench and "
                             "bench/bench-volume (default: build/bench)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=5,
                        help="timed runs of each peer per round (their median counts)")
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench", "marching-cubes-bench")
    writer = os.path.join(args.build, "bench", "bench-volume")
    for program in (bench, writer):
        if not os.access(program, os.X_OK):
            sys.exit("scaling_peers.py: %s is missing: build the benchmarks first" % program)

    load_at_start = os.getloadavg()[0]
    peers = {}
    with tempfile.TemporaryDirectory(prefix="mc-scaling-") as folder:
        for mode, surface in VOLUMES:
            path = os.path.join(folder, surface + ".nrrd")
            subprocess.run([writer, surface, str(POINTS), path], check=True)
            image = image_of(load_volume(path))
            for threads in sorted({1, CORES}):
                peers[(mode, threads)] = flying_edges(image, threads)
    for run in peers.values():
        run()  # one untimed run each, so no figure includes a first touch

    tool_times, tool_info, peer_times, peer_triangles = {}, {}, {}, {}
    for r in range(args.rounds):
        tasks = [("peer", key) for key in peers] + [("tool", None)]
        random.shuffle(tasks)
        for kind, key in tasks:
            if kind == "tool":
                for k, (seconds, triangles, ran) in run_tool(bench).items():
                    tool_times.setdefault(k, []).append(seconds)
                    tool_info[k] = (triangles, ran)
            else:
                times = []
                for _ in range(args.runs):
                    seconds, triangles = peers[key]()
                    times.append(seconds)
                peer_times.setdefault(key, []).append(statistics.median(times))
                peer_triangles[key] = triangles
        print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)

    def ms(xs):
        return statistics.median(xs) * 1e3

    print("| program | threads | dense ms | dense speed-up | sparse ms | sparse speed-up |")
    print("|---|---|---|---|---|---|")
    for threads in thread_counts():
        cols = []
        for mode, _ in VOLUMES:
            t = ms(tool_times[(mode, threads)])
            cols.append("%.1f" % t)
            cols.append("%.2f (%.2f a thread)" % (ms(tool_times[(mode, 1)]) / t,
                                                   ms(tool_times[(mode, 1)]) / t / threads))
        ran = "" if tool_info[("dense", threads)][1] == threads else \
            " (ran on %d)" % tool_info[("dense", threads)][1]
        print("| marching-cubes-mesh lattice extraction | %d%s | %s |"
              % (threads, ran, " | ".join(cols)))
    for threads in sorted({1, CORES}):
        cols = []
        for mode, _ in VOLUMES:
            t = ms(peer_times[(mode, threads)])
            cols.append("%.1f" % t)
            cols.append("%.2f" % (ms(peer_times[(mode, 1)]) / t))
        print("| VTK vtkFlyingEdges3D | %d | %s |" % (threads, " | ".join(cols)))
    print()
    print("triangles: dense %s (Flying Edges %s), sparse %s (Flying Edges %s)"
          % ("{:,}".format(tool_info[("dense", 1)][0]), "{:,}".format(peer_triangles[("dense", 1)]),
             "{:,}".format(tool_info[("sparse", 1)][0]),
             "{:,}".format(peer_triangles[("sparse", 1)])))
    print("VTK %s (SMP backend %s; %d cores), numpy %s; %d rounds, %d runs of each peer a "
          "round; load average %.2f at the start, %.2f at the end"
          % (vtk.vtkVersion.GetVTKVersion(), vtk.vtkSMPTools.GetBackend(), CORES,
             np.__version__, args.rounds, args.runs, load_at_start, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
