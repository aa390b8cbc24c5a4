#!/usr/bin/env python3
"""Size and start-up time of each release binary that scripts/release made.

    python3 bench/release_startup.py [RELEASE_DIR [BUILD_DIR]] [--runs=N]

For each binary under RELEASE_DIR/v2/cli/ (out/release), the ARM one under
qemu-aarch64 unless the machine is one: its size, the median wall time of
N runs of `-version` (process start to exit), and the median time from
exec to "Started local preview site." on the sample repository against a
local artifact server on 127.0.0.1 (BUILD_DIR's test web application,
build), each run with an empty cache of its own.
"""

import os
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "release"))
sys.path.insert(0, os.path.join(REPO, "tests", "fault"))

import release_test  # noqa: E402
from faults import harness  # noqa: E402


def version_time(argv, env):
    t0 = time.perf_counter()
    subprocess.run([*argv, "-version"], check=True, capture_output=True, env=env)
    return time.perf_counter() - t0


def serve_time(rel, argv, art, name):
    t0 = time.perf_counter()
    p = rel.start(argv, name, art)
    took = time.perf_counter() - t0
    ok = harness.STARTED in p.output
    p.stop(signal.SIGINT, 60)
    if not ok:
        raise SystemExit(f"{name} did not start:\n{p.output[-1500:]}")
    return took


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--runs=")]
    runs = int(next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--runs=")), "10"))
    out = os.path.abspath(args[0] if args else os.path.join(REPO, "out", "release"))
    build = os.path.abspath(args[1] if len(args) > 1 else os.path.join(REPO, "build"))
    rel = release_test.Release(out, build)
    art = rel.serve({})
    try:
        print("| build | size (bytes) | -version, median (ms) | to \"Started\", median (ms) |")
        print("|---|---:|---:|---:|")
        for key, machine in release_test.BUILDS.items():
            path = os.path.join(out, "v2", "cli", key, "quillbuild")
            if not os.path.exists(path):
                continue
            argv = [*release_test.runner(machine), path]
            env = harness.tool_env(rel.env.tmpdir(f"{key}-version"))
            version_time(argv, env)  # the first run pays for the page cache
            v = statistics.median(version_time(argv, env) for _ in range(runs))
            serve_time(rel, argv, art, f"{key}-warm")
            s = statistics.median(serve_time(rel, argv, art, f"{key}-{i}") for i in range(runs))
            how = " (qemu)" if release_test.runner(machine) else ""
            print(f"| {key}{how} | {os.path.getsize(path):,} | {v * 1000:.1f} | {s * 1000:.0f} |",
                  flush=True)
    finally:
        art.close()
        rel.env.close()


if __name__ == "__main__":
    main()
