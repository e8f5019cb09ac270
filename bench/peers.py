#!/usr/bin/python3
"""Times other marching-cubes programs against the extractor on the same lattice.

The sphere's lattice values at 160^3 and 320^3 cells are written by `lattice-values`
(exactly the numbers the watertight extraction samples), loaded once, and handed to
scikit-image and VTK already in memory, so only their extraction is timed. The
extractor's own BM_Extract benchmarks run in the same rounds, interleaved with the
peers in a shuffled order, so every figure comes from the same machine at the same
time. Each figure is the median over the rounds of a per-round median.

Run it with Debian's Python, which has numpy, scikit-image and VTK:
    /usr/bin/python3 bench/peers.py [--build build/bench] [--rounds 5]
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
import skimage
import vtk
from skimage import measure
from vtk.util import numpy_support

from bench_runs import benchmark_results

CORES = os.cpu_count() or 1


def image_of(values):
    """A vtkImageData over the values without copying them (x runs fastest)."""
    image = vtk.vtkImageData()
    image.SetDimensions(values.shape[2], values.shape[1], values.shape[0])
    scalars = numpy_support.numpy_to_vtk(values.ravel(), deep=False)
    scalars.SetName("values")
    image.GetPointData().SetScalars(scalars)
    # numpy_to_vtk does not own the buffer: keep the array alive with the image.
    image._values = values
    return image


def vtk_filter(kind, image):
    """A contour filter at level 0 with normals, gradients and scalars switched off,
    as the extractor's plain mode makes none of them."""
    f = {
        "marching_cubes": vtk.vtkMarchingCubes,
        "image_marching_cubes": vtk.vtkImageMarchingCubes,
        "flying_edges": vtk.vtkFlyingEdges3D,
    }[kind]()
    f.SetInputData(image)
    f.SetValue(0, 0.0)
    f.ComputeNormalsOff()
    f.ComputeGradientsOff()
    f.ComputeScalarsOff()
    return f


class Peer:
    def __init__(self, name, threads, run):
        self.name = name
        self.threads = threads
        self.run = run  # values -> triangle count; the timed call


def skimage_peer(method):
    def run(data):
        _, faces, _, _ = measure.marching_cubes(data["values"], level=0.0, method=method)
        return len(faces)

    return run


def vtk_peer(kind, threads, single_precision=False):
    def run(data):
        vtk.vtkSMPTools.Initialize(threads)
        key = (kind, single_precision)
        if key not in data["filters"]:
            image = data["image32"] if single_precision else data["image"]
            data["filters"][key] = vtk_filter(kind, image)
        f = data["filters"][key]
        f.Modified()
        f.Update()
        return f.GetOutput().GetNumberOfPolys()

    return run


PEERS = [
    Peer("scikit-image marching_cubes, method='lorensen'", 1, skimage_peer("lorensen")),
    Peer("scikit-image marching_cubes (default, method='lewiner')", 1, skimage_peer("lewiner")),
    Peer("VTK vtkMarchingCubes", 1, vtk_peer("marching_cubes", 1)),
    Peer("VTK vtkImageMarchingCubes", 1, vtk_peer("image_marching_cubes", 1)),
    Peer("VTK vtkFlyingEdges3D", 1, vtk_peer("flying_edges", 1)),
    Peer("VTK vtkFlyingEdges3D", CORES, vtk_peer("flying_edges", CORES)),
    Peer("VTK vtkFlyingEdges3D, float32 copy", 1, vtk_peer("flying_edges", 1, True)),
    Peer("VTK vtkFlyingEdges3D, float32 copy", CORES, vtk_peer("flying_edges", CORES, True)),
]

TOOL_MODES = [
    ("watertight", "the built-in field sampled on the lattice"),
    ("volume", "a float32 volume of the values, in memory"),
    ("default", "the viewer-exact pass, same cell count"),
]


def time_peer(peer, data, runs):
    times = []
    triangles = 0
    for _ in range(runs):
        start = time.perf_counter()
        triangles = peer.run(data)
        times.append(time.perf_counter() - start)
    return statistics.median(times), triangles


def run_tool(bench, cells_list):
    """One run of the extractor's benchmarks; seconds per iteration and triangles by
    (mode, cells, threads)."""
    modes = "|".join(m for m, _ in TOOL_MODES)
    sizes = "|".join(str(n) for n in cells_list)
    pattern = "^BM_Extract/(%s)/(%s)/threads:(1|%d)/" % (modes, sizes, CORES)
    found = {}
    for b, seconds in benchmark_results(bench, pattern, "peers.py"):
        _, mode, cells, threads = b["run_name"].split("/")[:4]
        key = (mode, int(cells), int(threads.split(":")[1]))
        found[key] = (seconds, int(b.get("triangles", 0)))
    return found


def load_values(tool, cells, folder):
    path = os.path.join(folder, "sphere-%d.npy" % cells)
    subprocess.run([tool, str(cells), path], check=True)
    values = np.load(path)
    os.remove(path)
    expected = (cells + 1,) * 3
    if values.shape != expected or values.dtype != np.float64:
        sys.exit("peers.py: %s has shape %s, %s" % (path, values.shape, values.dtype))
    values32 = values.astype(np.float32)
    return {"values": values, "image": image_of(values), "image32": image_of(values32),
            "filters": {}}


def spread(xs):
    return "%.2f-%.2f" % (min(xs), max(xs)) if len(xs) > 1 else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench",
                        help="build folder holding bench/marching-cubes-bench and "
                             "bench/lattice-values (default: build/bench)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3,
                        help="timed runs of each peer per round (their median counts)")
    parser.add_argument("--cells", type=int, nargs="+", default=[160, 320])
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench", "marching-cubes-bench")
    tool = os.path.join(args.build, "bench", "lattice-values")
    for program in (bench, tool):
        if not os.access(program, os.X_OK):
            sys.exit("peers.py: %s is missing: build the benchmarks first (make bench)" % program)

    load_at_start = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="mc-peers-") as folder:
        data = {n: load_values(tool, n, folder) for n in args.cells}

    # One untimed run of everything, so no figure includes a first touch.
    triangles = {}
    for n in args.cells:
        for i, peer in enumerate(PEERS):
            triangles[(i, n)] = peer.run(data[n])

    peer_times = {}
    tool_times = {}
    tool_triangles = {}
    for r in range(args.rounds):
        tasks = [("peer", i, n) for i in range(len(PEERS)) for n in args.cells]
        tasks.append(("tool", None, None))
        random.shuffle(tasks)
        for kind, i, n in tasks:
            if kind == "tool":
                for key, (seconds, tri) in run_tool(bench, args.cells).items():
                    tool_times.setdefault(key, []).append(seconds)
                    tool_triangles[key] = tri
            else:
                seconds, tri = time_peer(PEERS[i], data[n], args.runs)
                peer_times.setdefault((i, n), []).append(seconds)
                triangles[(i, n)] = tri
        print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)

    def per_cell(times, n):
        return [t * 1e9 / n ** 3 for t in times]

    sizes = " | ".join("%d³ ns/cell (range)" % n for n in args.cells)
    print("| program | threads | %s | triangles |" % sizes)
    print("|---|---|" + "---|" * len(args.cells) + "---|")
    for mode, what in TOOL_MODES:
        for threads in (1, CORES):
            cols = []
            for n in args.cells:
                xs = per_cell(tool_times[(mode, n, threads)], n)
                cols.append("%.2f (%s)" % (statistics.median(xs), spread(xs)))
            tri = ", ".join("{:,}".format(tool_triangles[(mode, n, threads)])
                            for n in args.cells)
            print("| marching-cubes-mesh `%s` (%s) | %d | %s | %s |"
                  % (mode, what, threads, " | ".join(cols), tri))
    for i, peer in enumerate(PEERS):
        cols = []
        for n in args.cells:
            xs = per_cell(peer_times[(i, n)], n)
            cols.append("%.2f (%s)" % (statistics.median(xs), spread(xs)))
        tri = ", ".join("{:,}".format(triangles[(i, n)]) for n in args.cells)
        print("| %s | %d | %s | %s |" % (peer.name, peer.threads, " | ".join(cols), tri))
    print()
    print("scikit-image %s, VTK %s (SMP backend %s; %d cores), numpy %s; %d rounds, "
          "%d runs of each peer per round; load average %.2f at the start, %.2f at the end"
          % (skimage.__version__, vtk.vtkVersion.GetVTKVersion(),
             vtk.vtkSMPTools.GetBackend(), CORES, np.__version__, args.rounds, args.runs,
             load_at_start, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
