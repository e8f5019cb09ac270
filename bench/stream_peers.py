#!/usr/bin/python3
"""Times the streamed run of a volume larger than its memory budget against `cat` of
the same file, warm (the file in the page cache) and cold (its pages dropped first with
posix_fadvise(POSIX_FADV_DONTNEED), which needs no root), and the streamed run against
the in-memory run on a volume that fits.

The volumes are bench/big_volume.py's gyroids (uint8, surface at 127.5). Every run is a
whole process, start to exit, writing binary PLY with -o to a file on disk (removed
after the run) or to /dev/null, on every core; its peak resident memory is the child's
ru_maxrss from wait4. Each figure is the median over the rounds; the order of the runs
is shuffled within each round.

    /usr/bin/python3 bench/stream_peers.py --big /tmp/g2048.nrrd --small /tmp/g512.nrrd \
        [--build build/rel] [--memory 512M] [--small-memory 64M] [--rounds 3]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

ISO = "127.5"


def drop_pages(path):
    """Drops the file's pages from the page cache (written pages are flushed first)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def warm_pages(path):
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)


def timed(args, stdout=subprocess.DEVNULL):
    """The wall time of a process and its peak resident memory in bytes (wait4)."""
    start = time.perf_counter()
    child = subprocess.Popen(args, stdout=stdout, stderr=subprocess.PIPE)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (child.returncode, " ".join(args), err.decode()))
    return elapsed, usage.ru_maxrss * 1024


def tool_run(tool, volume, memory, output, threads):
    args = [tool, volume, "--iso", ISO, "--format", "ply", "--quiet", "--threads", str(threads),
            "-o", output]
    if memory:
        args += ["--memory", memory]
    try:
        return timed(args)
    finally:
        if output != "/dev/null" and os.path.exists(output):
            os.unlink(output)


def stats_of(tool, volume, memory):
    args = [tool, volume, "--iso", ISO, "--stats"] + (["--memory", memory] if memory else [])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return dict((line[:22].strip(), line[22:].strip()) for line in out.splitlines()
                if line[:1] != " ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/rel")
    parser.add_argument("--big", required=True)
    parser.add_argument("--small", required=True)
    parser.add_argument("--memory", default="512M",
                        help="budgets of the big volume's runs, comma-separated")
    parser.add_argument("--small-memory", default="64M")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out-dir", default=None, help="folder of the output on disk")
    options = parser.parse_args()
    tool = os.path.join(options.build, "tools", "marching-cubes-mesh")
    if not os.access(tool, os.X_OK):
        sys.exit("no tool at %s: build it first" % tool)
    cores = os.cpu_count() or 1
    out_dir = options.out_dir or os.path.dirname(os.path.abspath(options.big))
    disk = os.path.join(out_dir, "stream-peers-out.ply")

    budgets = options.memory.split(",")
    for name, path, memory in ([("big", options.big, m) for m in budgets] +
                               [("small", options.small, options.small_memory)]):
        s = stats_of(tool, path, memory)
        cells, triangles = int(s["cells"]), int(s["triangles"])
        print("%s: %s, %s cells, %s triangles (%.1f per million cells), %s windows of %s"
              % (name, s["dimensions"], cells, triangles, triangles * 1e6 / cells,
                 s.get("streamed windows", "no"), s.get("memory budget", "-")))
        print("  threads: %s" % s.get("threads", "-"))

    runs = {
        "cat warm": lambda: (warm_pages(options.big), timed(["cat", options.big]))[1],
        "cat cold": lambda: (drop_pages(options.big), timed(["cat", options.big]))[1],
    }
    for memory in budgets:
        for temp in ("warm", "cold"):
            for where, out in (("disk", disk), ("null", "/dev/null")):
                def run(temp=temp, out=out, memory=memory):
                    (warm_pages if temp == "warm" else drop_pages)(options.big)
                    return tool_run(tool, options.big, memory, out, cores)
                runs["streamed %s %s -o %s" % (memory, temp, where)] = run
    for label, memory in (("in memory", None), ("streamed", options.small_memory)):
        for where, out in (("disk", disk), ("null", "/dev/null")):
            def run(memory=memory, out=out):
                warm_pages(options.small)
                return tool_run(tool, options.small, memory, out, cores)
            runs["small %s -o %s" % (label, where)] = run

    results = {name: [] for name in runs}
    for r in range(options.rounds):
        names = list(runs)
        random.shuffle(names)
        for name in names:
            results[name].append(runs[name]())
        print("round %d done; load %s" % (r + 1, os.getloadavg()), flush=True)

    def median(name):
        return (statistics.median(t for t, _ in results[name]),
                max(m for _, m in results[name]))

    print("\n%-30s %9s %12s %8s" % ("run (%d threads)" % cores, "seconds", "peak RSS", "ratio"))
    for name in runs:
        t, m = median(name)
        if name.startswith("streamed"):
            base = median("cat " + name.split()[2])[0]
        elif name.startswith("small streamed"):
            base = median(name.replace("streamed", "in memory"))[0]
        else:
            base = None
        ratio = "%.2fx" % (t / base) if base else ""
        print("%-30s %9.2f %9.1f MB %8s" % (name, t, m / 1e6, ratio))


if __name__ == "__main__":
    main()
