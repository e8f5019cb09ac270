#!/usr/bin/python3
"""Times the whole mesh-tool process against VTK's Flying Edges on dense and sparse volumes.

The volumes are the extraction benchmarks' own (`bench-volume`), 321^3 float32 samples
by default, written once into a scratch folder:
  dense   a gyroid, sin x cos y + sin y cos z + sin z cos x over one and a half periods
          per axis (1.49 million triangles over 32.8 million cells)
  sparse  a sphere of radius 0.4 of the side
each as a raw NRRD, and the dense one also as a gzip NRRD and as uint8 (its values
mapped to 0..255, cut at the middle, 128). The peer loads the same samples from a
`.npy` file and runs vtkFlyingEdges3D in the same Python process, writing nothing;
its phases are timed apart too: the load with numpy's memory map (as the tool maps
its raw samples), the extraction, and vtkPLYWriter's write of the mesh. The tool runs
as a whole process, start to exit, writing binary PLY to a file on disk and to
/dev/null, on one thread and on every core; `gzip -dc` of the gzip copy is timed beside
it. Runs are interleaved in a shuffled order within each round; each figure is the
median over the rounds. Peak resident memory of the tool comes from GNU time
(Debian's `time` package).

Run it with Debian's Python, which has numpy and VTK:
    /usr/bin/python3 bench/whole_run_peers.py [--build build/bench] [--rounds 5] [--side 321]
"""

import argparse
import gzip
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import vtk
from vtk.util import numpy_support

CORES = os.cpu_count() or 1


def bench_volume(build, surface, side, path):
    """The benchmarks' own volume (bench-volume, the same samples BM_Extract reads), as a
    numpy array of z, y, x."""
    subprocess.run([os.path.join(build, "bench", "bench-volume"), surface, str(side), path],
                   check=True)
    with open(path, "rb") as f:
        data = f.read()
    start = data.index(b"\n\n") + 2
    return np.frombuffer(data, dtype="<f4", offset=start).reshape(side, side, side).copy()


def write_nrrd(path, values, encoding="raw"):
    """Writes the volume; a gzip one's stream also alone, beside it, for `gzip -dc`."""
    kind = {np.float32: "float", np.uint8: "uint8"}[values.dtype.type]
    data = values.astype(values.dtype.newbyteorder("<")).tobytes()
    if encoding == "gzip":
        data = gzip.compress(data, 6)
        with open(path + ".gz", "wb") as f:
            f.write(data)
    header = ("NRRD0004\ntype: %s\ndimension: 3\nsizes: %d %d %d\nencoding: %s\n"
              "endian: little\n\n" % (kind, values.shape[2], values.shape[1], values.shape[0],
                                      encoding))
    with open(path, "wb") as f:
        f.write(header.encode())
        f.write(data)


def image_of(values):
    image = vtk.vtkImageData()
    image.SetDimensions(values.shape[2], values.shape[1], values.shape[0])
    scalars = numpy_support.numpy_to_vtk(values.ravel(), deep=False)
    image.GetPointData().SetScalars(scalars)
    image._values = values
    return image


def flying_edges(values, level):
    f = vtk.vtkFlyingEdges3D()
    f.SetInputData(image_of(values))
    f.SetValue(0, level)
    f.ComputeNormalsOff()
    f.ComputeGradientsOff()
    f.ComputeScalarsOff()
    f.Update()
    return f.GetOutput()


def peer_run(npy, level, threads, ply):
    """The peer's figures for one run: load + extract (copying load), and phase by phase
    with a mapped load, the extraction alone and vtkPLYWriter's write."""
    vtk.vtkSMPTools.Initialize(threads)
    start = time.perf_counter()
    values = np.load(npy)
    mesh = flying_edges(values, level)
    whole = time.perf_counter() - start
    triangles = mesh.GetNumberOfPolys()
    del values, mesh
    start = time.perf_counter()
    mapped = np.load(npy, mmap_mode="r")
    mapped_values = np.ascontiguousarray(mapped)
    loaded = time.perf_counter()
    mesh = flying_edges(mapped_values, level)
    extracted = time.perf_counter()
    writer = vtk.vtkPLYWriter()
    writer.SetFileName(ply)
    writer.SetFileTypeToBinary()
    writer.SetInputData(mesh)
    writer.Write()
    written = time.perf_counter()
    return {"whole": whole, "load": loaded - start, "extract": extracted - loaded,
            "write": written - extracted, "triangles": triangles}


def timed_process(args):
    """The wall time of a run and its peak resident memory in bytes. The peak comes
    from GNU time, a small process: Linux keeps a process's peak across exec, so a
    child forked from this Python, which holds the volumes, would report Python's."""
    start = time.perf_counter()
    run = subprocess.run(["/usr/bin/time", "-f", "%M"] + args, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    err = run.stderr.decode(errors="replace")
    if run.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(args), err))
    return elapsed, int(err.strip().splitlines()[-1]) * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--side", type=int, default=321)
    options = parser.parse_args()
    tool = os.path.join(options.build, "tools", "marching-cubes-mesh")
    if not os.access(tool, os.X_OK):
        sys.exit("no tool at %s: build it first (make bench)" % tool)

    scratch = tempfile.mkdtemp(prefix="mc-whole-run-")
    try:
        side = options.side
        dense = bench_volume(options.build, "gyroid", side, os.path.join(scratch, "g.nrrd"))
        sparse = bench_volume(options.build, "sphere", side, os.path.join(scratch, "s.nrrd"))
        volumes = {
            "dense float32": (dense, "raw", 0.0),
            "sparse float32": (sparse, "raw", 0.0),
            "dense gzip": (dense, "gzip", 0.0),
            "dense uint8": (np.round((dense + 1.5) * (255.0 / 3.0)).astype(np.uint8), "raw", 127.5),
        }
        files = {}
        for name, (values, encoding, level) in volumes.items():
            stem = os.path.join(scratch, name.replace(" ", "-"))
            write_nrrd(stem + ".nrrd", values, encoding)
            np.save(stem + ".npy", values)
            files[name] = (stem + ".nrrd", stem + ".npy", level)
        del dense, sparse, volumes

        jobs = []
        for name, (nrrd, npy, level) in files.items():
            for threads in (1, CORES):
                for target in ("file", "/dev/null"):
                    jobs.append(("tool", name, threads, target))
                jobs.append(("peer", name, threads, None))
            if "gzip" in name:
                jobs.append(("gzip -dc", name, 1, None))
        results = {}
        memory = {}
        for _ in range(options.rounds):
            random.shuffle(jobs)
            for job in jobs:
                kind, name, threads, target = job
                nrrd, npy, level = files[name]
                if kind == "tool":
                    out = os.path.join(scratch, "mesh.ply") if target == "file" else "/dev/null"
                    args = [tool, nrrd, "--iso", repr(level), "--format", "ply", "--threads",
                            str(threads), "-o", out]
                    elapsed, peak = timed_process(args)
                    results.setdefault(job, []).append(elapsed)
                    memory.setdefault(job, []).append(peak)
                elif kind == "gzip -dc":
                    elapsed, _ = timed_process(["sh", "-c", 'gzip -dc < "$0" > /dev/null', nrrd + ".gz"])
                    results.setdefault(job, []).append(elapsed)
                else:
                    figures = peer_run(npy, level, threads, os.path.join(scratch, "peer.ply"))
                    results.setdefault(job, []).append(figures)

        def median(job, key=None):
            values = results[job]
            return statistics.median(v[key] for v in values) if key else statistics.median(values)

        print("Whole runs, medians of %d rounds, %d^3 samples, seconds" % (options.rounds, side))
        print()
        print("| volume | threads | tool, -o file | tool, -o /dev/null | tool peak MB "
              "| Flying Edges load + extract | FE mapped load | FE extract | vtkPLYWriter "
              "| FE triangles |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for name in files:
            for threads in (1, CORES):
                peer = ("peer", name, threads, None)
                tool_file = ("tool", name, threads, "file")
                print("| %s | %d | %.3f | %.3f | %.0f | %.3f | %.3f | %.3f | %.3f | %d |" % (
                    name, threads, median(tool_file),
                    median(("tool", name, threads, "/dev/null")),
                    statistics.median(memory[tool_file]) / 1e6, median(peer, "whole"),
                    median(peer, "load"), median(peer, "extract"), median(peer, "write"),
                    results[peer][0]["triangles"]))
            if "gzip" in name:
                print("| %s | gzip -dc > /dev/null | %.3f | | | | | | | |" % (
                    name, median(("gzip -dc", name, 1, None))))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
