#!/usr/bin/env python3
"""From a save to the tab, as an author waits for it, on 20,000 pages.

    python3 bench/save_latency.py [BUILD_DIR] [--saves=10] [--folders=20] [--pages=1000]
                                  [--cores=N]

Runs the built tool with its real watcher on a repository of 20 folders of
1,000 pages (about 2 KiB each) and one reload stream. The first build is
timed from the start to "Started local preview site.". Then one line is
added to content/index.md on a timer: ten saves 2 to 3 s apart, then ten
saves 300 ms apart, with nothing waited for between them, so the removal of
the old builds runs as it does for an author. Each save is timed from its
write to the "data: go" of the first rebuild that began after it. Prints
the first build, the median and the worst save of each series and their
ratios to the first build, all of one run.
Goals: median at most 0.25x the first build 2-3 s apart, 0.5x 300 ms apart.

With --cores=N the tool runs on N of the cores this process may use, as on
a small machine, and the benchmark itself on the others.
"""

import os
import random
import statistics
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "fault"))
from faults import harness as ft  # noqa: E402  (the tool's runner and its reload stream)


def make_repo(env, folders, pages):
    repo = env.repo("savelatency")
    body = "A line of prose about the lab, long enough to fill a page. " * 32 + "\n"
    for f in range(folders):
        d = os.path.join(repo, "content", f"part-{f:02d}")
        os.makedirs(d)
        with open(os.path.join(d, "index.md"), "w") as out:
            out.write(f"---\ntitle: Part {f}\n---\n")
        for p in range(pages):
            with open(os.path.join(d, f"page-{p:04d}.md"), "w") as out:
                out.write(f"---\ntitle: Page {f}-{p}\nweight: {p + 1}\n---\n{body}")
    return repo


class Starts:
    """When each rebuild began, as the console says it."""

    MARK = b"File change detected"

    def __init__(self, p):
        self.p, self.times, self.stop = p, [], threading.Event()
        self.t = threading.Thread(target=self._poll, daemon=True)
        self.t.start()

    def _poll(self):
        # Only what the tool wrote since the last look is searched: the whole
        # output, read every 2 ms, would cost the tool's cores a good part of
        # one.
        pos, tail = 0, b""
        while not self.stop.is_set():
            with self.p.lock:
                new = self.p.buf[pos:]
                pos += len(new)
            text = tail + new
            n = text.count(self.MARK)
            # The mark overlaps no part of itself: a counted one leaves no
            # piece of another in the kept end.
            tail = text[-(len(self.MARK) - 1):]
            now = time.monotonic()
            self.times.extend([now] * n)
            time.sleep(0.002)


def series(page, stream, starts, count, gap):
    """Saves `count` times, `gap()` seconds apart; gives each save's wait."""
    writes = []
    for i in range(count):
        with open(page, "a") as f:
            f.write(f"\nA line saved at {time.time():.3f} ({i}).\n")
        writes.append(time.monotonic())
        time.sleep(gap())
    ft.wait_for("the last rebuild to reach the tab", 120,
                lambda: any(g > writes[-1] for g in stream.events)
                and any(s > writes[-1] for s in starts.times)
                and stream.events[-1] > max(s for s in starts.times if s > writes[-1]))
    waits = []
    for w in writes:
        began = min(s for s in starts.times if s > w)
        waits.append(min(g for g in stream.events if g > began) - w)
    return waits


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--"))
    saves, folders, pages, cores = (int(opts.get(k, d)) for k, d in
                                    (("saves", 10), ("folders", 20), ("pages", 1000), ("cores", 0)))
    tool_cores = None
    if cores:
        mine = sorted(os.sched_getaffinity(0))
        if len(mine) <= cores:
            raise SystemExit(f"--cores={cores} needs more than {cores} cores, has {len(mine)}")
        tool_cores = set(mine[:cores])
        os.sched_setaffinity(0, set(mine[cores:]))
    build = os.path.abspath(args[0] if args else os.path.join(REPO, "build"))
    env = ft.Env(build)
    p = stream = starts = None
    try:
        t0 = time.monotonic()
        repo = make_repo(env, folders, pages)
        print(f"repository of {folders * pages} pages made in {time.monotonic() - t0:.1f} s",
              flush=True)
        t0 = time.monotonic()
        p = env.start(repo, env.tmpdir("savelatency"),
                      preexec_fn=(lambda: os.sched_setaffinity(0, tool_cores)) if tool_cores else None)
        ft.wait_for("the site to start", 300,
                    lambda: ft.STARTED in p.output or p.p.poll() is not None)
        first = time.monotonic() - t0
        if p.p.poll() is not None:
            raise SystemExit("the tool ended:\n" + p.output[-2000:])
        stream = ft.Stream(p.port)
        starts = Starts(p)
        time.sleep(1.0)
        page = os.path.join(repo, "content", "index.md")
        slow = series(page, stream, starts, saves, lambda: random.uniform(2.0, 3.0))
        fast = series(page, stream, starts, saves, lambda: 0.3)
        load = os.getloadavg()[0]
        on = f"; tool on {len(tool_cores)} cores" if tool_cores else ""
        print(f"first build (start to ready): {first:.2f} s; load average {load:.1f}{on}")
        for name, waits in (("2-3 s apart", slow), ("300 ms apart", fast)):
            med, worst = statistics.median(waits), max(waits)
            print(f"saves {name}: median {med:.3f} s ({med / first:.2f}x), "
                  f"worst {worst:.3f} s ({worst / first:.2f}x); "
                  + " ".join(f"{w:.2f}" for w in waits))
        print(f"rebuilds: {ft.rebuilds(p)}")
        ok = statistics.median(slow) <= 0.25 * first and statistics.median(fast) <= 0.5 * first
        print("goals " + ("met" if ok else "missed"))
    finally:
        if starts:
            starts.stop.set()
        if stream:
            stream.close()
        if p:
            p.stop()
        env.close()


if __name__ == "__main__":
    main()
