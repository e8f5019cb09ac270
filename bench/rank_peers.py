#!/usr/bin/python3
"""Times the run shared among MPI ranks against the one-process run on as many threads.

On a volume large enough that start-up does not dominate (bench/big_volume.py's 1024^3
uint8 gyroid, surface at 127.5, in the page cache), for R ranks of T threads each:
  mpirun      `mpirun -n R marching-cubes-mesh VOLUME --threads T -o FILE` (binary PLY
              on disk, removed after each run), start to exit;
  one process the tool alone on R x T threads, the same output;
  /bin/true   `mpirun -n R /bin/true`, what mpirun costs before the tool does anything;
  phases      the --stats table of the same mpirun run: the slowest rank's scan of its
              planes' range (time read), its walk, seam exchange, stitch and sums (time
              extract), and its MPI_Init_thread (time mpi init);
  in the tool the mpirun run less the start-up (/bin/true's mpirun and MPI_Init_thread):
              what the ranks take once they are running, against the one process.
With --phases, the write runs of 1, 2, 4 and 8 ranks on 8 threads in all are sampled
with `perf record` instead, and each rank's phases shown from the samples: the first
and the last sample in its range scan, its walk, its stitch and its formatting, and its
last sample (the write and the close come between the formatting and that).
The mpirun flags are the tests' (tests/tools/mpi_launch.cpp). Each figure is the median
over the rounds; the order of the runs is shuffled within each round.

    /usr/bin/python3 bench/rank_peers.py --volume /tmp/g1024.nrrd [--build build/rel] \
        [--rounds 3] [--out-dir DIR] [--phases]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

ISO = "127.5"
LAYOUTS = [(1, 8), (2, 4), (4, 2), (8, 1), (1, 15), (3, 5), (5, 3), (15, 1)]


def mpirun(ranks):
    command = ["mpirun", "-n", str(ranks), "--oversubscribe", "--bind-to", "none", "--mca", "btl",
               "self,vader", "--mca", "btl_vader_single_copy_mechanism", "none", "-q"]
    if os.geteuid() == 0:
        command.append("--allow-run-as-root")
    return command


def timed(args):
    start = time.perf_counter()
    run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (run.returncode, " ".join(args), run.stderr.decode()))
    return elapsed, run.stdout.decode()


def seconds_rows(table):
    """The table's "time ..." rows, in seconds."""
    rows = {}
    for line in table.splitlines():
        if line.startswith("time "):
            rows[line[:22].strip()] = float(line[22:].split()[0])
    return rows


# The functions each phase's samples fall in.
PHASES = [("scan", ("scanPlane",)), ("walk", ("forEachSlab", "classifyPlane", "convertPlane")),
          ("stitch", ("stitchRange", "checkPositions")), ("format", ("faceBlock", "vertexBlock"))]


def phases(command, scratch):
    """Each process's phases, as (first, last) seconds from the first sample of the run."""
    data = os.path.join(scratch, "rank-peers-perf.data")
    subprocess.run(["perf", "record", "-q", "-F", "499", "-o", data, "--"] + command,
                   check=True, stdout=subprocess.DEVNULL)
    lines = subprocess.run(["perf", "script", "-i", data, "-F", "pid,time,ip,sym"], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    os.unlink(data)
    spans, last, start = {}, {}, None
    for line in lines:
        fields = line.split(None, 3)
        if len(fields) < 4:
            continue
        pid, t, symbol = fields[0], float(fields[1].rstrip(":")), fields[3]
        start = t if start is None else min(start, t)
        last[pid] = max(last.get(pid, t), t)
        for name, keys in PHASES:
            if any(k in symbol for k in keys):
                a, b = spans.setdefault(pid, {}).get(name, (t, t))
                spans[pid][name] = (min(a, t), max(b, t))
    return [({n: (a - start, b - start) for n, (a, b) in s.items()}, last[pid] - start)
            for pid, s in sorted(spans.items(), key=lambda item: item[1].get("walk", (0, 0)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/rel")
    parser.add_argument("--volume", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out-dir", default=None)
    parser.add_argument("--phases", action="store_true")
    options = parser.parse_args()
    tool = os.path.abspath(os.path.join(options.build, "tools", "marching-cubes-mesh"))
    if not os.access(tool, os.X_OK):
        sys.exit("no tool at %s: build it first" % tool)
    out = os.path.join(options.out_dir or os.path.dirname(os.path.abspath(options.volume)),
                       "rank-peers-out.ply")
    base = [options.volume, "--iso", ISO, "--quiet"]
    subprocess.run(["cat", options.volume], stdout=subprocess.DEVNULL, check=True)

    def write(args):
        try:
            return timed(args + ["--format", "ply", "-o", out])[0]
        finally:
            if os.path.exists(out):
                os.unlink(out)

    if options.phases:
        for r in (1, 2, 4, 8):
            command = mpirun(r) + [tool] + base + ["--threads", str(8 // r), "--format", "ply",
                                                    "-o", out]
            print("%d x %d (load %.2f)" % (r, 8 // r, os.getloadavg()[0]))
            for spans, end in phases(command, os.path.dirname(out)):
                print("  " + "  ".join("%s %.2f-%.2f s" % (n, spans[n][0], spans[n][1])
                                       for n, _ in PHASES if n in spans) + "  end %.2f s" % end)
            os.unlink(out)
        return

    runs = {}
    for r, t in LAYOUTS:
        runs[("mpirun", r, t)] = lambda r=r, t=t: write(mpirun(r) + [tool] + base +
                                                        ["--threads", str(t)])
        runs[("phases", r, t)] = lambda r=r, t=t: seconds_rows(
            timed(mpirun(r) + [tool] + base + ["--threads", str(t), "--stats"])[1])
        runs[("true", r, t)] = lambda r=r: timed(mpirun(r) + ["/bin/true"])[0]
    for threads in sorted({r * t for r, t in LAYOUTS}):
        runs[("one", threads, 1)] = lambda n=threads: write([tool] + base + ["--threads", str(n)])
        runs[("one phases", threads, 1)] = lambda n=threads: seconds_rows(
            timed([tool] + base + ["--threads", str(n), "--stats"])[1])

    results = {key: [] for key in runs}
    for r in range(options.rounds):
        keys = list(runs)
        random.shuffle(keys)
        for key in keys:
            results[key].append(runs[key]())
        print("round %d done; load %s" % (r + 1, os.getloadavg()), flush=True)

    def median(key, row=None):
        values = results[key] if row is None else [v.get(row, float("nan")) for v in results[key]]
        return statistics.median(values)

    print("\n%-7s %8s %8s %6s %9s %7s %8s %6s | %6s %8s %6s" %
          ("R x T", "mpirun", "1 proc", "ratio", "/bin/true", "init", "in tool", "ratio",
           "read", "extract", "1p ext"))
    for r, t in LAYOUTS:
        m, one = median(("mpirun", r, t)), median(("one", r * t, 1))
        true, init = median(("true", r, t)), median(("phases", r, t), "time mpi init")
        inside = m - true - init
        print("%-7s %7.2fs %7.2fs %5.2fx %8.3fs %6.3fs %7.2fs %5.2fx | %5.3fs %7.3fs %5.3fs" %
              ("%dx%d" % (r, t), m, one, m / one, true, init, inside, inside / one,
               median(("phases", r, t), "time read"), median(("phases", r, t), "time extract"),
               median(("one phases", r * t, 1), "time extract")))


if __name__ == "__main__":
    main()
