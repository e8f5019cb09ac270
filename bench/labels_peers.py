#!/usr/bin/python3
"""Times marching-cubes-mesh --labels against VTK's vtkDiscreteFlyingEdges3D on one
label map, and counts the defects of both outputs.

The map comes from bench/label_map.py (Voronoi cells with thin and nested labels).
Each round runs, in a shuffled order: the tool's whole run (read, extract, write a
PLY file) as a child process on one thread and on every core; VTK's load (its NRRD
reader) and extraction of the same labels in this one Python process, on one thread
and on every core; and the floor (label-floor: the map read, one pass comparing each
sample with its three forward neighbours). Each figure is the median over the rounds.

Defects, counted once on each output: coincident triangles (the same three corner
positions as another triangle), and per label the edges its surface does not
share with exactly one other of its triangles (open or non-manifold).

Run it with Debian's Python, which has numpy and VTK:
    /usr/bin/python3 bench/labels_peers.py [--build build/bench] [--map MAP.nhdr]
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
# Only the modules used: the whole of `import vtk` makes its NRRD reader the MPI one,
# which needs a controller.
from vtkmodules.util import numpy_support
from vtkmodules.vtkCommonCore import vtkSMPTools
from vtkmodules.vtkFiltersGeneral import vtkDiscreteFlyingEdges3D
from vtkmodules.vtkIOImage import vtkNrrdReader

CORES = os.cpu_count() or 1
HERE = os.path.dirname(os.path.abspath(__file__))


def vtk_run(path, labels, threads, keep=False):
    """VTK's load and extraction; the triangle count (and the output when kept)."""
    vtkSMPTools.Initialize(threads)
    reader = vtkNrrdReader()
    reader.SetFileName(path)
    f = vtkDiscreteFlyingEdges3D()
    f.SetInputConnection(reader.GetOutputPort())
    for i, label in enumerate(labels):
        f.SetValue(i, float(label))
    f.ComputeNormalsOff()
    f.ComputeGradientsOff()
    f.ComputeScalarsOn()
    f.Update()
    out = f.GetOutput()
    return (out.GetNumberOfPolys(), out) if keep else (out.GetNumberOfPolys(), None)


def tool_run(tool, path, threads, out):
    # A new file each time: replacing the last run's would add the file system's
    # removal of 200 MB to the run.
    if os.path.exists(out):
        os.remove(out)
    subprocess.run([tool, path, "--labels", "--format", "ply", "--quiet", "--threads",
                    str(threads), "-o", out], check=True)


def floor_run(floor, path):
    words = subprocess.run([floor, path], check=True, capture_output=True,
                           text=True).stdout.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words), 2)}


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def edge_defects(triangles):
    """Edges (pairs of point ids) not used exactly twice, by the triangles (n x 3)."""
    if len(triangles) == 0:
        return 0
    edges = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]])
    edges.sort(axis=1)
    keys = edges[:, 0].astype(np.int64) * (int(triangles.max()) + 1) + edges[:, 1]
    _, counts = np.unique(keys, return_counts=True)
    return int(np.count_nonzero(counts != 2))


def coincident(points, triangles):
    """Triangles whose three corner positions another triangle has too."""
    # Points at one position get one id, then each triangle is its sorted ids.
    _, ids = np.unique(points, axis=0, return_inverse=True)
    corners = np.sort(ids.reshape(-1)[triangles], axis=1)
    _, counts = np.unique(corners, axis=0, return_counts=True)
    return int(np.sum(counts[counts > 1] - 1))


def vtk_defects(out):
    points = numpy_support.vtk_to_numpy(out.GetPoints().GetData()).astype(np.float32)
    cells = numpy_support.vtk_to_numpy(out.GetPolys().GetConnectivityArray()).reshape(-1, 3)
    scalars = numpy_support.vtk_to_numpy(out.GetPointData().GetScalars())
    label = scalars[cells[:, 0]]
    # Per label on positions, so that points VTK makes twice still count as one.
    _, ids = np.unique(points, axis=0, return_inverse=True)
    ids = ids.reshape(-1)
    bad = sum(edge_defects(ids[cells[label == l]]) for l in np.unique(label))
    return coincident(points, cells), bad


def tool_defects(path):
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode().split("\n")
    vertices = int([l for l in header if l.startswith("element vertex")][0].split()[2])
    faces = int([l for l in header if l.startswith("element face")][0].split()[2])
    points = np.frombuffer(data, "<f4", vertices * 3, end).reshape(-1, 3)
    face = np.dtype([("n", "u1"), ("v", "<i4", 3), ("back", "<i4"), ("front", "<i4")])
    records = np.frombuffer(data, face, faces, end + vertices * 12)
    triangles = records["v"].astype(np.int64)
    bad = 0
    for l in np.unique(np.concatenate([records["back"], records["front"]])):
        if l != 0:
            bad += edge_defects(triangles[(records["back"] == l) | (records["front"] == l)])
    return coincident(points, triangles), bad, faces


def areas_of(points, triangles, label):
    """Each label's area, from triangles (n x 3) and one label per triangle."""
    p = points.astype(np.float64)
    a, b, c = p[triangles[:, 0]], p[triangles[:, 1]], p[triangles[:, 2]]
    area = 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1)
    return {int(l): float(area[label == l].sum()) for l in np.unique(label)}


def vtk_padded_areas(values, dims, labels):
    """VTK's per-label areas on the map padded with one layer of background, so that
    its surfaces close at the border as the tool's do; points shifted back by one."""
    from vtkmodules.vtkCommonDataModel import vtkImageData
    padded = np.pad(values.reshape(dims[2], dims[1], dims[0]), 1)
    image = vtkImageData()
    image.SetDimensions(dims[0] + 2, dims[1] + 2, dims[2] + 2)
    image.SetOrigin(-1.0, -1.0, -1.0)
    scalars = numpy_support.numpy_to_vtk(padded.ravel(), deep=True)
    image.GetPointData().SetScalars(scalars)
    f = vtkDiscreteFlyingEdges3D()
    f.SetInputData(image)
    for i, label in enumerate(labels):
        f.SetValue(i, float(label))
    f.ComputeNormalsOff()
    f.ComputeGradientsOff()
    f.ComputeScalarsOn()
    f.Update()
    out = f.GetOutput()
    points = numpy_support.vtk_to_numpy(out.GetPoints().GetData())
    cells = numpy_support.vtk_to_numpy(out.GetPolys().GetConnectivityArray()).reshape(-1, 3)
    scalars = numpy_support.vtk_to_numpy(out.GetPointData().GetScalars())
    return areas_of(points, cells, scalars[cells[:, 0]])


def tool_areas(path):
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode().split("\n")
    vertices = int([l for l in header if l.startswith("element vertex")][0].split()[2])
    faces = int([l for l in header if l.startswith("element face")][0].split()[2])
    points = np.frombuffer(data, "<f4", vertices * 3, end).reshape(-1, 3)
    face = np.dtype([("n", "u1"), ("v", "<i4", 3), ("back", "<i4"), ("front", "<i4")])
    records = np.frombuffer(data, face, faces, end + vertices * 12)
    triangles = records["v"].astype(np.int64)
    back = areas_of(points, triangles, records["back"])
    front = areas_of(points, triangles, records["front"])
    return {l: back.get(l, 0.0) + front.get(l, 0.0) for l in set(back) | set(front) if l != 0}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench",
                        help="build folder holding tools/marching-cubes-mesh and "
                             "bench/label-floor (default: build/bench)")
    parser.add_argument("--map", help="a label map (default: made by label_map.py)")
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--cells", type=int, default=90)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    tool = os.path.join(args.build, "tools", "marching-cubes-mesh")
    floor = os.path.join(args.build, "bench", "label-floor")
    for program in (tool, floor):
        if not os.access(program, os.X_OK):
            sys.exit("labels_peers.py: %s is missing: build the benchmarks first" % program)
    with tempfile.TemporaryDirectory(prefix="mc-labels-") as folder:
        path = args.map
        if path is None:
            path = os.path.join(folder, "map.nhdr")
            subprocess.run([sys.executable, os.path.join(HERE, "label_map.py"), path,
                            "--size", str(args.size), "--cells", str(args.cells)], check=True)
        reader = vtkNrrdReader()
        reader.SetFileName(path)
        reader.Update()
        values = numpy_support.vtk_to_numpy(reader.GetOutput().GetPointData().GetScalars())
        labels = [int(l) for l in np.unique(values) if l != 0]
        dims = reader.GetOutput().GetDimensions()
        out = os.path.join(folder, "labels.ply")
        load = os.getloadavg()[0]
        tasks = [("tool", 1), ("tool", CORES), ("vtk", 1), ("vtk", CORES), ("floor", 0)]
        times = {}
        floors = {}
        triangles = {}
        for _ in range(args.rounds):
            random.shuffle(tasks)
            for kind, threads in tasks:
                if kind == "tool":
                    seconds, _ = timed(lambda: tool_run(tool, path, threads, out))
                elif kind == "vtk":
                    seconds, (triangles["vtk"], _) = timed(lambda: vtk_run(path, labels, threads))
                else:
                    for key, value in floor_run(floor, path).items():
                        floors.setdefault(key, []).append(value)
                    continue
                times.setdefault((kind, threads), []).append(seconds)
        tool_run(tool, path, CORES, out)
        tool_coincident, tool_bad, tool_triangles = tool_defects(out)
        _, vtk_out = vtk_run(path, labels, CORES, keep=True)
        vtk_coincident, vtk_bad = vtk_defects(vtk_out)
        ours = tool_areas(out)
        theirs = vtk_padded_areas(values, dims, labels)
    median = {k: statistics.median(v) for k, v in times.items()}
    print("label map %d x %d x %d, %d labels; %d rounds, load average %.1f at the start, "
          "%d cores" % (dims[0], dims[1], dims[2], len(labels), args.rounds, load, CORES))
    print("%-48s %9s %9s %12s %11s %14s" % ("", "1 thread", "%d" % CORES, "triangles",
                                             "coincident", "bad edges"))
    print("%-48s %8.3fs %8.3fs %12d %11d %14d" % (
        "marching-cubes-mesh --labels (read, extract, write)", median[("tool", 1)],
        median[("tool", CORES)], tool_triangles, tool_coincident, tool_bad))
    print("%-48s %8.3fs %8.3fs %12d %11d %14d" % (
        "VTK vtkDiscreteFlyingEdges3D (load, extract)", median[("vtk", 1)],
        median[("vtk", CORES)], triangles["vtk"], vtk_coincident, vtk_bad))
    floor_many = [k for k in floors if k.startswith("floor-") and k != "floor-1"][0]
    print("%-48s %8.3fs %8.3fs" % ("floor (read, one pass over forward neighbours)",
                                   statistics.median(floors["read"]) +
                                   statistics.median(floors["floor-1"]),
                                   statistics.median(floors["read"]) +
                                   statistics.median(floors[floor_many])))
    ratio = np.array([ours[l] / theirs[l] for l in labels])
    print("area per label, tool / VTK (map padded with background): median %.4f, "
          "%.4f to %.4f" % (np.median(ratio), ratio.min(), ratio.max()))
    print("tool / VTK: %.2fx on one thread, %.2fx on %d" % (
        median[("tool", 1)] / median[("vtk", 1)], median[("tool", CORES)] /
        median[("vtk", CORES)], CORES))


if __name__ == "__main__":
    main()
