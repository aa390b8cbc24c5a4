#!/usr/bin/env python3
"""End-to-end check of the release binaries that scripts/release made.

    tests/release/release_test.py [RELEASE_DIR [BUILD_DIR]]

RELEASE_DIR is scripts/release's output (out/release), BUILD_DIR a native
build with the test web application (build). Each binary under
RELEASE_DIR/v2/cli/ runs, the 64-bit ARM one through qemu-aarch64 unless
the machine is one, on a copy of the sample repository against an artifact
server of the test's own on 127.0.0.1:

- the manifest's "cli" entry gives its digest under its key;
- it needs no shared library but the C library's;
- -version answers with the manifest's version;
- with the manifest's digest for its key equal to its own: no notice of a
  new version; the web application and the pages are served, a save
  reaches an open reload stream as "data: go" and the page's new bytes are
  served; an interrupt ends it with status 0 and no folder left;
- with another digest for its key: the notice names its platform's
  download link on the default artifact server.
"""

import hashlib
import json
import os
import platform
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fault"))

from faults import harness  # noqa: E402
from faults.harness import (REPO, STARTED, Proc, Stream, check, edit, leftovers, log,  # noqa: E402
                            tool_env, wait_for)
from faults.watching import Site, warm_up  # noqa: E402
from faults.webapp import Artifacts, webapp_archive  # noqa: E402

# Download key: the processor it runs on, and how this machine runs it.
BUILDS = {
    "linux": "x86_64",
    "linux_arm": "aarch64",
}
EMULATORS = {"aarch64": ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]}
NOTICE = "there's a new version of the preview build tool available at "
# Under emulation a start takes seconds, not milliseconds.
START_LIMIT = 120


def runner(machine):
    return [] if platform.machine() == machine else EMULATORS[machine]


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise SystemExit(f"{name} is not in {build}/CMakeCache.txt")


class Release:
    def __init__(self, out, build):
        with open(os.path.join(out, "v2", "cli-manifest.json")) as f:
            self.cli = json.load(f)["cli"]
        self.out = out
        self.env = harness.Env(build)
        self.archive = webapp_archive(self.env)
        self.default_url = cache_value(build, "PREVIEWS_DEFAULT_DOWNLOAD_URL")

    def serve(self, sums):
        """An artifact server whose manifest gives these tool digests."""
        art = Artifacts()
        art.publish(self.archive)
        manifest = json.loads(art.files["/v2/manifest.json"])
        manifest["cli"] = {"version": self.cli["version"], "sha384sums": sums}
        art.files["/v2/manifest.json"] = json.dumps(manifest).encode()
        return art

    def start(self, argv, name, art):
        repo = self.env.repo(name)
        tmp = self.env.tmpdir(name)
        port = harness.free_port()
        p = Proc([*argv, "-input", repo, "-port", str(port), "-download-url", art.url],
                 tool_env(tmp))
        p.port, p.repo, p.tmp = port, repo, tmp
        wait_for(f"{name} to start", START_LIMIT, lambda: STARTED in p.output or p.p.poll() is not None)
        return p


def stop(p, what):
    status = p.stop(signal.SIGINT, 60)
    left = leftovers(p.tmp)
    check(f"{what}: an interrupt ends it with status 0 and no folder left", status == 0 and not left,
          f"status {status}, left {left}")


def check_binary(rel, key, path):
    argv = [*runner(BUILDS[key]), path]
    with open(path, "rb") as f:
        own = hashlib.sha384(f.read()).hexdigest()

    check(f"{key}: the manifest's \"cli\" entry has its digest under {key}/quillbuild",
          rel.cli["sha384sums"].get(f"{key}/quillbuild") == own, sorted(rel.cli["sha384sums"]))

    needed = subprocess.run(["bash", os.path.join(REPO, "scripts", "check-release-binary"), path],
                            capture_output=True, text=True)
    check(f"{key}: needs only the C library", needed.returncode == 0,
          (needed.stdout + needed.stderr).strip())

    t0 = time.monotonic()
    v = subprocess.run([*argv, "-version"], capture_output=True, text=True, timeout=START_LIMIT,
                       env=tool_env(rel.env.tmpdir(f"{key}-version")))
    check(f"{key}: -version answers", v.returncode == 0 and f"Version: {rel.cli['version']}" in v.stdout,
          f"status {v.returncode}, {(v.stdout + v.stderr).strip()!r}, {time.monotonic() - t0:.2f}s")

    # Its own digest under its key, another build's under the other keys.
    art = rel.serve({f"{k}/quillbuild": own if k == key else hashlib.sha384(k.encode()).hexdigest()
                     for k in BUILDS})
    p = rel.start(argv, f"{key}-same", art)
    stream = None
    try:
        out = p.output
        if not check(f"{key}: the preview starts", STARTED in out, out[-1500:]):
            return
        check(f"{key}: no notice when the manifest has its own digest", NOTICE not in out,
              [line for line in out.splitlines() if "new version" in line])
        site = Site(p.port)
        status, body = site.get("/")
        check(f"{key}: the web application is served", status == 200 and b"Local preview" in body,
              f"status {status}")
        page = os.path.join(p.repo, "content", "setup", "index.md")
        url = "/builds/content/setup/index.md"
        warm_up(p, page)
        stream = Stream(p.port)
        wait_for("the reload stream", 30, lambda: harness.active_sessions(p) >= 1)
        marker = f"\nSaved by the release check at {time.time()}.\n"
        edit(page, marker)
        with open(page, "rb") as f:
            want = f.read()
        try:
            wait_for("data: go", 60, lambda: stream.events)
        except TimeoutError:
            pass
        check(f"{key}: a save reaches the reload stream as data: go", stream.events and not stream.bad,
              f"{len(stream.events)} events, bad {stream.bad[:2]}")
        status, body = site.get(url)
        check(f"{key}: the saved page's new bytes are served", status == 200 and body == want,
              f"status {status}, {len(body)} bytes, {len(want)} on disk")
    finally:
        if stream is not None:
            stream.close()
        stop(p, f"{key}, same digest")
        art.close()

    art = rel.serve({f"{k}/quillbuild": hashlib.sha384(b"a newer build").hexdigest() for k in BUILDS})
    p = rel.start(argv, f"{key}-other", art)
    try:
        link = f"{rel.default_url}/v2/cli/{key}/quillbuild"
        out = p.output
        check(f"{key}: another digest gives the notice with {link}", NOTICE + link in out,
              [line for line in out.splitlines() if "new version" in line] or out[-1500:])
    finally:
        stop(p, f"{key}, another digest")
        art.close()


def main():
    args = sys.argv[1:]
    out = os.path.abspath(args[0] if args else os.path.join(REPO, "out", "release"))
    build = os.path.abspath(args[1] if len(args) > 1 else os.path.join(REPO, "build"))
    rel = Release(out, build)
    try:
        found = 0
        for key in BUILDS:
            path = os.path.join(out, "v2", "cli", key, "quillbuild")
            if not os.path.exists(path):
                log(f"{key}: no release binary at {path}")
                continue
            found += 1
            t0 = time.monotonic()
            try:
                check_binary(rel, key, path)
            except Exception as e:  # a stuck or broken run fails its binary, not the others
                check(key, False, f"{type(e).__name__}: {e}")
            log(f"{key} took {time.monotonic() - t0:.1f}s")
        check("at least one release binary was checked", found > 0, out)
    finally:
        rel.env.close()
    print(f"release: {harness.passed} passed, {harness.failed} failed", flush=True)
    sys.exit(1 if harness.failed else 0)


if __name__ == "__main__":
    main()
