#!/usr/bin/python3
"""Times VTK's vtkPLYWriter against the extractor's PLY writer on a dense mesh.

The extractor's side is BM_WriteDense (bench/write_bench.cpp): the lattice mesh of a
gyroid on 321^3 points, about 1.4 million triangles, written as binary PLY on one
thread and on every core, to a new file on disk (the page cache, not synced) and to
/dev/null. VTK gets the same mesh: the same gyroid as a float32 volume, cut by
marching-cubes-mesh, read back with vtkPLYReader and written again with vtkPLYWriter
(binary) to a new file in the same folder and to /dev/null; only Write() is timed.
Both run in the same rounds, interleaved in a shuffled order; each figure is the
median over the rounds of a per-round median.

Run it with Debian's Python, which has numpy and VTK:
    /usr/bin/python3 bench/write_peers.py [--build build/bench] [--rounds 5]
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

from bench_runs import benchmark_results

CORES = os.cpu_count() or 1
POINTS = 321
PERIOD = 225.0


def gyroid_volume(folder):
    """The bench's gyroid as a float32 raw NRRD, its header's path."""
    x = np.arange(POINTS, dtype=np.float64) * (2.0 * np.pi / PERIOD)
    X, Y, Z = x[None, None, :], x[None, :, None], x[:, None, None]
    values = (np.sin(X) * np.cos(Y) + np.sin(Y) * np.cos(Z) + np.sin(Z) * np.cos(X))
    values.astype("<f4").tofile(os.path.join(folder, "gyroid.raw"))
    header = os.path.join(folder, "gyroid.nhdr")
    with open(header, "w") as f:
        f.write("NRRD0004\ntype: float\ndimension: 3\nsizes: %d %d %d\nencoding: raw\n"
                "endian: little\ndata file: gyroid.raw\n" % (POINTS, POINTS, POINTS))
    return header


def vtk_mesh(tool, folder):
    header = gyroid_volume(folder)
    path = os.path.join(folder, "gyroid.ply")
    subprocess.run([tool, header, "--iso", "0", "--quiet", "-o", path], check=True)
    reader = vtk.vtkPLYReader()
    reader.SetFileName(path)
    reader.Update()
    mesh = reader.GetOutput()
    size = os.path.getsize(path)
    for name in ("gyroid.raw", "gyroid.nhdr", "gyroid.ply"):
        os.remove(os.path.join(folder, name))
    return mesh, size


def time_vtk(mesh, path, runs):
    writer = vtk.vtkPLYWriter()
    writer.SetInputData(mesh)
    writer.SetFileTypeToBinary()
    writer.SetFileName(path)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        if writer.Write() != 1:
            sys.exit("write_peers.py: vtkPLYWriter could not write %s" % path)
        times.append(time.perf_counter() - start)
        if path != os.devnull:
            os.remove(path)
    return statistics.median(times)


def run_tool(bench, runs):
    """Seconds per write and triangles by (sink, threads), the median of `runs`."""
    pattern = "^BM_WriteDense/ply/(file|null)/threads:(1|0)"
    found = {}
    for b, seconds in benchmark_results(
            bench, pattern, "write_peers.py",
            ["--benchmark_repetitions=%d" % runs, "--benchmark_report_aggregates_only=true"]):
        if b.get("aggregate_name") != "median":
            continue
        _, _, sink, threads = b["run_name"].split("/")[:4]
        # threads:0 is every core.
        key = (sink, int(threads.split(":")[1]) or CORES)
        found[key] = (seconds, int(b.get("triangles", 0)), b.get("MB", 0.0))
    return found


def spread(xs):
    return "%.1f-%.1f" % (min(xs) * 1e3, max(xs) * 1e3) if len(xs) > 1 else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench",
                        help="build folder holding bench/marching-cubes-bench and "
                             "tools/marching-cubes-mesh (default: build/bench)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=5,
                        help="timed writes of each per round (their median counts)")
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench", "marching-cubes-bench")
    tool = os.path.join(args.build, "tools", "marching-cubes-mesh")
    for program in (bench, tool):
        if not os.access(program, os.X_OK):
            sys.exit("write_peers.py: %s is missing: build the benchmarks first" % program)

    load_at_start = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="mc-write-peers-") as folder:
        mesh, size = vtk_mesh(tool, folder)
        sinks = {"file": os.path.join(folder, "vtk.ply"), "null": os.devnull}
        # One untimed write of each, so no figure includes a first touch.
        for path in sinks.values():
            time_vtk(mesh, path, 1)
        vtk_times = {}
        tool_times = {}
        tool_found = {}
        for r in range(args.rounds):
            tasks = [("vtk", s) for s in sinks] + [("tool", None)]
            random.shuffle(tasks)
            for kind, sink in tasks:
                if kind == "tool":
                    for key, found in run_tool(bench, args.runs).items():
                        tool_times.setdefault(key, []).append(found[0])
                        tool_found[key] = found
                else:
                    vtk_times.setdefault(sink, []).append(time_vtk(mesh, sinks[sink], args.runs))
            print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)

    print("| writer | to | threads | ms (range) | triangles | MB |")
    print("|---|---|---|---|---|---|")
    for sink in ("file", "null"):
        for threads in sorted({t for s, t in tool_times if s == sink}):
            xs = tool_times[(sink, threads)]
            _, triangles, mb = tool_found[(sink, threads)]
            print("| marching-cubes-mesh PLY | %s | %d | %.1f (%s) | {:,} | %.1f |".format(triangles)
                  % (sink, threads, statistics.median(xs) * 1e3, spread(xs), mb))
        xs = vtk_times[sink]
        print("| VTK vtkPLYWriter, binary | %s | 1 | %.1f (%s) | {:,} | %.1f |".format(
            mesh.GetNumberOfPolys()) % (sink, statistics.median(xs) * 1e3, spread(xs), size / 1e6))
    print()
    print("VTK %s, numpy %s, %d cores; %d rounds of %d writes each; load average %.2f at the "
          "start, %.2f at the end" % (vtk.vtkVersion.GetVTKVersion(), np.__version__, CORES,
                                      args.rounds, args.runs, load_at_start, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
