#!/usr/bin/env python3
"""From a change that neither the watcher nor a file's times show to the tab,
on 20,000 pages.

    python3 bench/idle_check.py [BUILD_DIR] [--tries=5] [--folders=20] [--pages=1000] [--cores=N]

Runs the built tool on the repository of save_latency.py (20 folders of
1,000 pages) with one reload stream, and a static file mapped shared into
this process. Each try writes a byte through the map after the tool has been
quiet for a while; the file's times do not move and no event comes, so only
the idle check of the kept copies finds it. Prints the time from each write
to the "data: go" of the rebuild it gave, and the processor time the tool
used while idle between tries.
Goal: every try within a few seconds (the README's bound).
"""

import mmap
import os
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "fault"))
sys.path.insert(0, os.path.join(REPO, "bench"))
from faults import harness as ft  # noqa: E402
from save_latency import make_repo  # noqa: E402


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--"))
    tries, cores = int(opts.get("tries", 5)), int(opts.get("cores", 0))
    tool_cores = None
    if cores:
        mine = sorted(os.sched_getaffinity(0))
        tool_cores = set(mine[:cores])
        os.sched_setaffinity(0, set(mine[cores:]) or set(mine))
    env = ft.Env(os.path.abspath(args[0] if args else os.path.join(REPO, "build")))
    p = stream = None
    try:
        repo = make_repo(env, int(opts.get("folders", 20)), int(opts.get("pages", 1000)))
        mapped = os.path.join(repo, "static", "mm.dat")
        os.makedirs(os.path.dirname(mapped), exist_ok=True)
        with open(mapped, "wb") as f:
            f.write(b"." * 4096)
        p = env.start(repo, env.tmpdir("idlecheck"),
                      preexec_fn=(lambda: os.sched_setaffinity(0, tool_cores)) if tool_cores else None)
        ft.wait_for("the site to start", 300, lambda: ft.STARTED in p.output or p.p.poll() is not None)
        stream = ft.Stream(p.port)
        fd = os.open(mapped, os.O_RDWR)
        m = mmap.mmap(fd, 4096, mmap.MAP_SHARED)
        waits = []
        time.sleep(3)
        idle_cpu, idle_wall = 0.0, 0.0
        for i in range(tries):
            c0, w0 = cpu_of(p.p.pid), time.monotonic()
            time.sleep(6)
            idle_cpu += cpu_of(p.p.pid) - c0
            idle_wall += time.monotonic() - w0
            seen = len(stream.events)
            m[i] = ord("X")
            wrote = time.monotonic()
            ft.wait_for("the reload", 120, lambda: len(stream.events) > seen)
            waits.append(stream.events[seen] - wrote)
        m.close()
        os.close(fd)
        print(f"write through a shared map to the tab: median {statistics.median(waits):.2f} s, "
              f"worst {max(waits):.2f} s; " + " ".join(f"{w:.2f}" for w in waits))
        print(f"tool's processor time while idle: {100 * idle_cpu / idle_wall:.1f}% of one core")
    finally:
        if stream:
            stream.close()
        if p:
            p.stop()
        env.close()


if __name__ == "__main__":
    main()
