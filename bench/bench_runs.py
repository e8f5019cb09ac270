"""Runs of marching-cubes-bench for the peer scripts: the benchmarks a filter selects,
with their times in seconds."""

import json
import os
import subprocess
import sys

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def benchmark_results(bench, pattern, script, extra=()):
    """Runs `bench` on the benchmarks `pattern` selects (without a display, which only
    the frame benchmarks use) and yields each result with its real time in seconds. A
    benchmark that failed ends `script` with its message."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    out = subprocess.run(
        [bench, "--benchmark_filter=" + pattern, "--benchmark_format=json"] + list(extra),
        check=True, capture_output=True, text=True, env=env).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("%s: %s: %s" % (script, b["name"], b.get("error_message", "failed")))
        yield b, b["real_time"] * SCALE[b["time_unit"]]
