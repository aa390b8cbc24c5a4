#!/usr/bin/env python3
"""Fault tests that run the built tool as a user would and break things.

    tests/fault/fault_test.py [BUILD_DIR] [-k NAME[,NAME...]]

The harness is faults/harness.py; each area's tests, with what each one
checks, are in faults/lifecycle.py (start, signals, folders, limits),
faults/serving.py (the HTTP server, its streams, the console),
faults/console.py (a console that is paused or closes), faults/watching.py
(change watching), faults/keeping.py (rebuilds that keep what is unchanged)
and faults/webapp.py (the web-application cache). Everything talks to
127.0.0.1 only, and every wait is bounded.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from faults import console, harness, keeping, lifecycle, serving, watching, webapp  # noqa: E402

TESTS = {**lifecycle.TESTS, **serving.TESTS, **console.TESTS, **watching.TESTS, **webapp.TESTS,
         **keeping.TESTS}


def main():
    args = sys.argv[1:]
    only = None
    if "-k" in args:
        i = args.index("-k")
        only = set(args[i + 1].split(","))
        del args[i:i + 2]
        if only - TESTS.keys():
            sys.exit(f"fault: no such test: {', '.join(sorted(only - TESTS.keys()))}")
    build = os.path.abspath(args[0] if args else os.path.join(harness.REPO, "build"))
    harness.log(f"seed {harness.SEED} (set FAULT_SEED to repeat)")
    env = harness.Env(build)
    try:
        for name, fn in TESTS.items():
            if only and name not in only:
                continue
            t0 = time.monotonic()
            try:
                fn(env)
            except Exception as e:  # a stuck or broken run fails its test, not the others
                harness.check(name, False, f"{type(e).__name__}: {e}")
            harness.log(f"{name} took {time.monotonic() - t0:.1f}s")
    finally:
        env.close()
    print(f"fault: {harness.passed} passed, {harness.failed} failed", flush=True)
    sys.exit(1 if harness.failed else 0)


if __name__ == "__main__":
    main()
