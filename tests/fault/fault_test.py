#!/usr/bin/env python3
"""Fault tests that run the built tool as a user would and break things.

    tests/fault/fault_test.py [BUILD_DIR] [-k NAME[,NAME...]]

- interrupts: SIGINT at 20 random moments of start-up, first build, rebuild
  and serving; each run must end with status 0 and leave no temporary folder.
- outputdir: the build folder removed from outside; the next rebuild ends the
  run with "error reading outputDir: ...".
- fulldisk: the temporary folder on a small tmpfs (skipped where it cannot be
  mounted); the run must report the failure, keep serving and clean up.
- streams: 200 reload streams opened and closed at random during 50
  rebuilds; every stream gets every event of the rebuilds it spans, and the
  tool's thread count returns to where it started.
- signals: SIGTERM and SIGHUP at 12 random moments, as for interrupts.
- stdout: standard output and error a pipe that nobody reads: 40 reload
  streams opened and closed, then 32 fresh requests are all answered within
  3 s, and the broker's lines arrive in order once the pipe is read; SIGINT
  and SIGTERM still end the run at once, with status 0 and no folder left.
- descriptors: a low descriptor limit used up by open connections; an
  interrupt still removes both folders, and a rebuild that cannot open the
  build folder says "too many open files" as the run's last line and removes
  them too.
- soak: a scripted editing session on a repository of 3,000 pages: saves
  during rebuilds, renamed folders and re-created old names, folders made and
  removed while being walked, pages removed and renamed, folders removed and
  moved out, copies and moves with kept times, the content folder replaced
  whole, a burst that overflows the watcher's queue, contentspec.yaml deleted
  and written anew, atomic editor saves. After each step, once the tool is
  quiet, every page and static file on disk is served under /builds/ as it is
  on disk, none that was removed is served, and every open reload stream got
  an event.
- localonly: the tool listens on 127.0.0.1 and ::1 and nowhere else, refuses
  a Host that is not a loopback name, serves no link of the assets folder
  that points outside it, and a port taken on ::1 ends the run.
- exhaustion: with a descriptor limit of 1024 (hard 4096), 1,100 idle
  sockets and four clients that ask for two 128 MiB ranges and never read:
  the tool still answers a page, still rebuilds, its memory stays flat, the
  idle sockets are closed after ten seconds and the reload stream stays.
- pipeliners: 1,000 clients each pipeline four requests for a 1 MiB file and
  never read: the tool's memory grows by less than 64 MiB, its threads stay
  below 30, and a fresh request for the file is still answered at once.
- cachedir: a cache folder made first by another user (or writable by all,
  without root) with links to the author's files planted in it; the tool
  warns, uses a folder of its own, and the planted links and their targets
  stay unchanged.
- twoinstances: two runs started together on an empty cache both start, and
  the cache ends intact (archive matching the manifest, no temporary files).
- manifest: an artifact server whose manifest never ends; the download is
  refused, the cached manifest stays, memory stays small and the run goes on.
- zipbomb: a small archive expanding far beyond a small tmpfs stops before a
  byte is written (skipped where no tmpfs can be mounted); an archive whose
  entries claim more than 1 GiB is refused and removed from the cache, so
  the next start downloads it again.
- escapes: an escape sequence and a line feed in a request path reach the
  console escaped, byte for byte, with no raw control character anywhere.
- removals: a page removed, renamed with mv and copied over with cp -p, a
  folder moved out and back, a static file and contentspec.yaml deleted and
  untracked folders removed with git clean -fd; each rebuilds, and /builds/
  then serves the disk as it is.
- topfolders: content and static missing at the start and made later, then
  content replaced whole (mv content content.old; cp -r content.old content)
  and static removed and made anew; each is built and then watched, and the
  old copy is not.
- unreadable: a content folder made unreadable (chmod 000; as root the tool
  runs as user nobody) gives one warning naming it and the run goes on; once
  readable again (chmod 755) it rebuilds and is watched.
- saveloop: a 3 MB static file saved again and again while two readers ask
  for it, one with the date of its last copy: every 200 is a whole version
  that was on disk, no date goes with two different versions, every 304
  confirms a whole version, an unchanged file is
  always served whole, and once the tool is quiet the copy a reader holds is
  the disk's or is replaced.
- toplinks: a repository whose `assets` links to "/" and whose `static`
  links to a folder outside serves and copies neither, and says why; one
  whose `content`, `static` and `assets` link to folders inside it works.
- firstbuild: SIGINT, SIGTERM and SIGHUP during the first build of a
  repository of about 20,000 files: the run ends within a bound, prints
  nothing after the signal but the cleaning lines, answers no request and
  leaves no folder.
- rebuildstop: 20 runs on that repository, each ended by a signal about a
  second after a save: nothing printed after the signal, no request
  answered, and no build folder left.
- journal: standard output and error a socket, as a service manager's
  journal is; after an interrupt whose clean-up fails, the error line still
  arrives on it.
- ranges: 100,000 one-byte ranges of a 3 MiB file get an answer no larger
  than the file and a little more; 40 clients that send a 1 MB list of
  ranges and never read leave the tool's memory small.
- staledownloads: download files left in the cache folder by ended runs are
  removed at the next start, while another instance's download in progress
  stays and completes.
- coarsetimes: a repository on an ext4 with 1-second times (128-byte inodes
  on a loop device; as root, skipped where it cannot be mounted): saves of
  the same size to an idle preview and 0.3 to 0.75 s into a rebuild all reach
  the preview, and no save gives more than two rebuilds.
- skewedclock: the same on a pass-through FUSE file system whose clock is
  10 s behind this machine's (skipped without FUSE).
- skewedahead: the same with that clock five minutes ahead.
- fatlike: the same on that file system with 2-second times 1 s behind.
- heldrequests: 1,000 requests for the build sent while a rebuild of about
  20,000 files keeps them waiting: every one is answered (200 once the build
  is whole, or 503 at 30 s), none is closed with nothing, the tool's threads
  stay below 64 and fresh requests are answered meanwhile.
- tinyheads: 100 heads of 262,000 empty fields each: those past the heads'
  bound get 431, the tool's memory grows by less than 128 MiB and is back
  within 128 MiB of where it started 10 s after the clients left.
- streamheads: 72 reload streams opened with 1 MB heads; a request with a
  40 KB cookie beside them is served.
- clientforms: a chunked body with trailer fields and an absolute-form
  target are served as the plain request.

Everything talks to 127.0.0.1 only, and every wait is bounded.
"""

import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import fcntl
import http.client
import hashlib
import http.server
import json
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CACHE_NAME = "__qvl_preview_cli_cache__"
SEED = int(os.environ.get("FAULT_SEED", str(int(time.time()))))
rng = random.Random(SEED)

passed = 0
failed = 0


def log(text):
    print(f"[fault] {text}", flush=True)


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        log(f"ok   {name}" + (f" ({detail})" if detail else ""))
    else:
        failed += 1
        log(f"FAIL {name}" + (f": {detail}" if detail else ""))
    return ok


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, limit, probe, step=0.02):
    end = time.monotonic() + limit
    while True:
        v = probe()
        if v:
            return v
        if time.monotonic() > end:
            raise TimeoutError(f"timed out after {limit}s waiting for {what}")
        time.sleep(step)


class Proc:
    """A child process whose combined output is collected on a thread."""

    def __init__(self, argv, env, cwd=None, preexec_fn=None):
        self.p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  preexec_fn=preexec_fn)
        self.lock = threading.Lock()
        self.buf = b""
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        while True:
            chunk = self.p.stdout.read1(65536)
            if not chunk:
                return
            with self.lock:
                self.buf += chunk

    @property
    def output(self):
        with self.lock:
            return re.sub(r"\x1b\[[0-9;]*m", "", self.buf.decode("utf-8", "replace"))

    def count(self, text):
        return self.output.count(text)

    def drain(self, limit=5):
        """Once the process has ended: waits (bounded) until its last output
        has been read."""
        self.t.join(limit)

    def stop(self, sig=signal.SIGINT, limit=15):
        if self.p.poll() is None:
            self.p.send_signal(sig)
        try:
            status = self.p.wait(limit)
            self.drain()
            return status
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(5)
            return None

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(5)


def tool_env(tmp):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(TMPDIR=tmp, NO_COLOR="1")
    return env


class Env:
    """The built binaries, a running artifact server and scratch folders."""

    def __init__(self, build):
        self.build = build
        self.tool = os.path.join(build, "cmd", "previews", "previews")
        server = os.path.join(build, "testdata", "artifact_server")
        artifacts = os.path.join(build, "testdata", "artifacts")
        for f in (self.tool, server):
            if not os.access(f, os.X_OK):
                raise SystemExit(f"missing {f}: build previews_cli and artifact_server first")
        self.work = tempfile.mkdtemp(prefix="previews-fault-")
        self.server_port = free_port()
        self.server = Proc([server, "-root", artifacts, "-port", str(self.server_port)], os.environ.copy())
        wait_for("the artifact server", 10, lambda: self._manifest_ok())

    def _manifest_ok(self):
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{self.server_port}/v2/manifest.json", timeout=1) as r:
                return r.status == 200
        except OSError:
            return False

    def close(self):
        self.server.stop(signal.SIGTERM, 5)
        shutil.rmtree(self.work, ignore_errors=True)

    def repo(self, name, pages=0):
        """A copy of the sample repository, with `pages` generated pages more."""
        repo = os.path.join(self.work, name, "repo")
        shutil.copytree(os.path.join(REPO, "testdata", "sample"), repo)
        bulk = os.path.join(repo, "content", "bulk")
        for i in range(pages):
            d = os.path.join(bulk, f"part-{i // 20:03d}")
            if not os.path.isdir(d):
                os.makedirs(d)
                for folder in (bulk, d):
                    with open(os.path.join(folder, "index.md"), "w") as f:
                        f.write(f"---\ntitle: {os.path.basename(folder)}\n---\n")
            with open(os.path.join(d, f"page-{i:04d}.md"), "w") as f:
                f.write(f"---\ntitle: Page {i}\nweight: {i}\n---\n" + ("Some text. " * 150) + "\n")
        return repo

    def tmpdir(self, name):
        d = os.path.join(self.work, name, "tmp")
        os.makedirs(d, exist_ok=True)
        return d

    def start(self, repo, tmp, port=None, extra=(), download_url=None, tool=None, preexec_fn=None,
              env=None):
        if self.server.p.poll() is not None:
            raise RuntimeError(f"the artifact server ended with status {self.server.p.returncode}:\n"
                               + self.server.output[-2000:])
        port = port or free_port()
        download_url = download_url or f"http://127.0.0.1:{self.server_port}"
        argv = [tool or self.tool, "-input", repo, "-port", str(port), "-download-url", download_url,
                *extra]
        p = Proc(argv, env or tool_env(tmp), preexec_fn=preexec_fn)
        p.port = port
        return p


def leftovers(tmp):
    return sorted(n for n in os.listdir(tmp) if n != CACHE_NAME)


def build_dir_of(tmp):
    dirs = [os.path.join(tmp, n) for n in os.listdir(tmp) if n.startswith("buildassets")]
    return dirs[0] if len(dirs) == 1 else None


STARTED = "Started local preview site."


def edit(path, text):
    with open(path, "a") as f:
        f.write(text)


def interrupt_runs(env, name, runs, signals):
    """Ends `runs` runs at random moments of start-up, first build, rebuild
    and serving with a signal drawn from `signals`."""
    repo = env.repo(name, pages=400)
    page = os.path.join(repo, "content", "setup", "index.md")
    phases = ["start-up", "first build", "rebuild", "serving"]
    for i in range(runs):
        phase = phases[i % 4]
        sig = rng.choice(signals)
        tmp = env.tmpdir(f"{name}/tmp-{i}")
        p = env.start(repo, tmp)
        try:
            # Serve arms the interrupt right after its first line.
            wait_for("the tool to begin serving", 30, lambda: "Major version" in p.output or p.p.poll() is not None)
            if phase == "start-up":
                time.sleep(rng.uniform(0, 0.05))
            elif phase == "first build":
                wait_for("the first build to begin", 30,
                         lambda: build_dir_of(tmp) is not None or p.p.poll() is not None)
                time.sleep(rng.uniform(0, 0.15))
            else:
                wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
                if phase == "rebuild":
                    time.sleep(0.05)
                    edit(page, f"\nEdit {i}.\n")
                    wait_for("a rebuild to begin", 10,
                             lambda: "File change detected" in p.output or p.p.poll() is not None)
                    time.sleep(rng.uniform(0, 0.15))
                else:
                    time.sleep(rng.uniform(0, 0.5))
            running = p.p.poll() is None
            status = p.stop(sig)
            left = leftovers(tmp)
            check(f"{signal.Signals(sig).name} {i + 1:2d}/{runs} during {phase}",
                  running and status == 0 and not left,
                  f"status {status}" + (f", left {left}" if left else "") +
                  "".join(f"\n    {ln}" for ln in p.output.splitlines() if "cleaning temp" in ln) +
                  ("" if running else ", had already ended:\n" + p.output[-2000:]))
        finally:
            p.kill()


def test_interrupts(env):
    interrupt_runs(env, "interrupts", 20, [signal.SIGINT])


def test_signals(env):
    interrupt_runs(env, "signals", 12, [signal.SIGTERM, signal.SIGHUP])


def test_outputdir(env):
    repo = env.repo("outputdir")
    tmp = env.tmpdir("outputdir")
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        bd = build_dir_of(tmp)
        check("the build folder is in the temporary folder", bd is not None, str(os.listdir(tmp)))
        if bd is None:
            return
        shutil.rmtree(bd)
        time.sleep(0.05)
        edit(os.path.join(repo, "content", "setup", "index.md"), "\nMore.\n")
        try:
            status = p.p.wait(20)
        except subprocess.TimeoutExpired:
            status = None
        out = p.output
        check("a removed build folder ends the run", status == 0 and "error reading outputDir: " in out,
              f"status {status}; last lines: {out.strip().splitlines()[-3:]}")
        check("the web-application folder is removed on the way out", not leftovers(tmp), str(leftovers(tmp)))
    finally:
        p.kill()


def test_fulldisk(env):
    tmp = env.tmpdir("fulldisk")
    if os.geteuid() != 0 or shutil.which("mount") is None:
        log("skip fulldisk: needs root to mount a tmpfs")
        return
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", tmp],
                             capture_output=True).returncode == 0
    if not mounted:
        log("skip fulldisk: cannot mount a tmpfs here")
        return
    try:
        repo = env.repo("fulldisk")
        # Too big for the small disk once the web application is unpacked.
        with open(os.path.join(repo, "static", "big.bin"), "wb") as f:
            f.write(os.urandom(4 * 1024 * 1024))
        p = env.start(repo, tmp)
        try:
            wait_for("the site to start or the run to end", 60,
                     lambda: STARTED in p.output or p.p.poll() is not None)
            out = p.output
            ended = p.p.poll()
            lines = [ln for ln in out.splitlines() if "no space left on device" in ln.lower()]
            check("a full disk is reported", bool(lines), lines[0][:200] if lines else out[-1000:])
            if ended is None:
                check("the tool keeps serving after a failed build", True)
                status = p.stop(signal.SIGINT)
            else:
                status = ended
            check("the run with a full disk ends with status 0", status == 0, f"status {status}")
            check("a full disk leaves no temporary folder", not leftovers(tmp), str(leftovers(tmp)))
        finally:
            p.kill()
    finally:
        subprocess.run(["umount", "-l", tmp], capture_output=True)


class Stream:
    """One reload stream on a raw socket, recording the events it receives."""

    def __init__(self, port):
        self.events = []  # arrival times of "go" events
        self.bad = []
        self.opened = time.monotonic()
        self.closed = None
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.s.sendall(b"GET /file-change-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       b"Accept: text/event-stream\r\n\r\n")
        self.stop = threading.Event()
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        buf = b""
        head_done = False
        self.s.settimeout(0.1)
        while not self.stop.is_set():
            try:
                chunk = self.s.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            if not head_done:
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    continue
                head = buf[:end].decode("latin-1")
                if not head.startswith("HTTP/1.1 200") or "text/event-stream" not in head:
                    self.bad.append(head)
                buf = buf[end + 4:]
                head_done = True
            # Chunked or not, each event is "data: go\n\n".
            while True:
                i = buf.find(b"data: ")
                if i < 0:
                    break
                j = buf.find(b"\n\n", i)
                if j < 0:
                    break
                msg = buf[i + 6:j]
                if msg != b"go":
                    self.bad.append(msg)
                self.events.append(time.monotonic())
                buf = buf[j + 2:]

    def close(self):
        self.closed = time.monotonic()
        self.stop.set()
        try:
            self.s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.s.close()
        self.t.join(5)


def active_sessions(p):
    counts = re.findall(r"(?:Client added|Removed client)\. (\d+) active browser sessions", p.output)
    return int(counts[-1]) if counts else -1


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def test_streams(env):
    repo = env.repo("streams")
    tmp = env.tmpdir("streams")
    page = os.path.join(repo, "content", "setup", "index.md")
    p = env.start(repo, tmp)
    streams = []
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        time.sleep(0.3)
        base_threads = threads_of(p.p.pid)
        # Ten streams stay open throughout; 190 come and go at random.
        for _ in range(10):
            streams.append(Stream(p.port))
        wait_for("ten streams to register", 10, lambda: active_sessions(p) == 10)
        long_lived = list(streams)
        churned = []
        lock = threading.Lock()

        def churn(n, seed):
            r = random.Random(seed)
            for _ in range(n):
                s = Stream(p.port)
                with lock:
                    churned.append(s)
                time.sleep(r.uniform(0.05, 2.5))
                s.close()
                time.sleep(r.uniform(0, 0.2))

        workers = [threading.Thread(target=churn, args=(19, rng.random())) for _ in range(10)]
        for w in workers:
            w.start()
        rebuilds = []  # (edit time, time the last long-lived stream got its event)
        for k in range(50):
            # Past the end of the last rebuild, so that the edit is not stale.
            time.sleep(rng.uniform(0.05, 0.3))
            t_edit = time.monotonic()
            edit(page, f"\nRebuild {k}.\n")
            wait_for(f"rebuild {k + 1} to reach every long-lived stream", 20,
                     lambda: all(len(s.events) >= k + 1 for s in long_lived))
            rebuilds.append((t_edit, time.monotonic()))
        for w in workers:
            w.join(60)
        time.sleep(0.5)
        counts = sorted({len(s.events) for s in long_lived})
        check("every long-lived stream got every one of 50 events", counts == [50], str(counts))
        with lock:
            short = list(churned)
        bad = [s.bad for s in streams + short if s.bad]
        check("every event reads \"data: go\" after a 200 event-stream head", not bad, str(bad[:3]))
        missing = 0
        extra = 0
        for s in short:
            # A margin for the registration and the hand-over order.
            spanned = sum(1 for (a, b) in rebuilds if s.opened < a - 0.25 and b + 0.25 < s.closed)
            overlapping = sum(1 for (a, b) in rebuilds if a - 0.25 < s.closed and b + 0.25 > s.opened)
            n = len(s.events)
            missing += n < spanned
            extra += n > overlapping
        check(f"each of {len(short)} short-lived streams got the events of the rebuilds it spanned",
              missing == 0 and extra == 0 and len(short) == 190,
              f"{missing} missed events, {extra} got more than they overlapped")
        for s in long_lived:
            s.close()
        wait_for("the streams to be removed", 10, lambda: active_sessions(p) == 0)
        try:
            after = wait_for("the thread count to return", 10,
                             lambda: threads_of(p.p.pid) <= base_threads and threads_of(p.p.pid))
        except TimeoutError:
            after = threads_of(p.p.pid)
        check("the thread count returns to its start", after <= base_threads,
              f"{base_threads} before, {after} after")
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        for s in streams:
            if s.closed is None:
                s.close()
        p.kill()


def start_blocked(env, repo, tmp):
    """The tool with standard output and error a pipe that nobody reads,
    once the pipe is full; gives (process, read end, port)."""
    r, w = os.pipe()
    # One page of pipe: the trace lines of the first watches fill it.
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
    port = free_port()
    p = subprocess.Popen([env.tool, "-input", repo, "-port", str(port), "-debug",
                          "-download-url", f"http://127.0.0.1:{env.server_port}"],
                         env=tool_env(tmp), stdin=subprocess.DEVNULL, stdout=w, stderr=w)
    os.close(w)
    seen = []

    def pipe_full():
        # FIONREAD; a line that does not fit waits whole, so the
        # pipe is full once what it holds stops growing.
        n = int.from_bytes(fcntl.ioctl(r, 0x541B, b"\0\0\0\0"), "little")
        seen.append(n)
        return (n >= 2048 and seen[-15:] == [n] * 15) or p.poll() is not None
    try:
        wait_for("standard output to fill", 60, pipe_full)
    except BaseException:
        p.kill()
        p.wait(5)
        os.close(r)
        raise
    return p, r, port


def fresh_gets(port, n, limit):
    """`n` GET / at once, each on a connection of its own; gives how many
    were answered within `limit` seconds and the slowest answer's time."""
    times = []
    lock = threading.Lock()

    def one():
        t0 = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
            c.request("GET", "/")
            ok = c.getresponse().status == 200
            c.close()
        except (OSError, http.client.HTTPException):
            ok = False
        took = time.monotonic() - t0
        if ok and took <= limit:
            with lock:
                times.append(took)
    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(limit + 5)
    return len(times), max(times, default=0.0)


def test_stdout(env):
    repo = env.repo("stdout", pages=2000)
    # Reload streams opened and closed while the console is blocked hold up
    # no thread of the server: fresh requests are still answered, and once
    # the console is read again the broker's lines arrive, in order.
    tmp = env.tmpdir("stdout/tmp-streams")
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
    port = free_port()
    p = subprocess.Popen([env.tool, "-input", repo, "-port", str(port),
                          "-download-url", f"http://127.0.0.1:{env.server_port}"],
                         env=tool_env(tmp), stdin=subprocess.DEVNULL, stdout=w, stderr=w)
    try:
        # The start-up's few lines fit in the pipe; once the site answers,
        # the pipe is filled up from here.
        wait_for("the site to answer", 60, lambda: answered(port) or p.poll() is not None)
        os.close(w)
        # Through a description of its own: the tool's stays blocking.
        w = os.open(f"/proc/self/fd/{r}", os.O_WRONLY | os.O_NONBLOCK)
        try:
            while os.write(w, b"j" * 512):
                pass
        except BlockingIOError:
            pass
        os.close(w)
        w = None
        running = p.poll() is None
        opened = 0
        for _ in range(40):
            try:
                s = Stream(port)
            except OSError:
                break
            opened += 1
            time.sleep(0.05)
            s.close()
        time.sleep(0.5)
        n, slowest = fresh_gets(port, 32, 3.0)
        check(f"{n} of 32 fresh GET / answered within 3 s after {opened} streams opened and closed "
              f"with output blocked (slowest {slowest:.2f}s)",
              running and opened == 40 and n == 32, f"running before {running}")
        printed = b""
        end = time.monotonic() + 20
        os.set_blocking(r, False)
        while time.monotonic() < end and printed.count(b"Removed client.") < opened:
            try:
                chunk = os.read(r, 65536)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not chunk:
                break
            printed += chunk
        text = printed.decode("utf-8", "replace")
        lines = re.findall(r"(Client added|Removed client)\. (\d+) active", text)
        dropped = sum(int(x) for x in re.findall(r"(\d+) console lines were dropped", text))
        # Printed in the broker's order: each count one more or one less
        # than the one before (unless lines were dropped between them).
        count, in_order = 0, True
        for what, n in lines:
            count += 1 if what == "Client added" else -1
            in_order = in_order and (dropped > 0 or int(n) == count)
        check(f"the broker's lines reach the console once it is read, in order "
              f"({len(lines)} lines, {dropped} dropped)",
              len(lines) + dropped >= 80 and in_order and lines[-1:] == [("Removed client", "0")],
              "" if in_order else text[-300:])
        p.send_signal(signal.SIGINT)
        try:
            status = p.wait(10)
        except subprocess.TimeoutExpired:
            status = None
        check("the run ends with status 0", status == 0 and not leftovers(tmp),
              f"status {status}, left {leftovers(tmp)}")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(5)
        os.close(r)
        if w is not None:
            os.close(w)
    for k, sig in enumerate([signal.SIGINT, signal.SIGTERM]):
        tmp = env.tmpdir(f"stdout/tmp-{k}")
        p, r, port = start_blocked(env, repo, tmp)
        try:
            running = p.poll() is None
            p.send_signal(sig)
            try:
                status = p.wait(10)
            except subprocess.TimeoutExpired:
                status = None
            check(f"{signal.Signals(sig).name} ends the run while standard output is blocked",
                  running and status == 0 and not leftovers(tmp),
                  f"status {status}, running before {running}, left {leftovers(tmp)}")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(5)
            os.close(r)


def range_list(ranges, size):
    """A Range header's value of one-byte ranges cycling through `ranges`
    distinct, spaced offsets, `size` bytes long or a little less."""
    parts, n, k = [], len("bytes="), 0
    while True:
        part = f"{2 * (k % ranges)}-{2 * (k % ranges)}"
        if n + len(part) + 1 > size:
            break
        parts.append(part)
        n += len(part) + 1
        k += 1
    return "bytes=" + ",".join(parts), len(parts)


def test_ranges(env):
    repo = env.repo("ranges")
    tmp = env.tmpdir("ranges")
    assets = os.path.join(repo, "assets")
    os.makedirs(assets, exist_ok=True)
    size = 3 << 20
    body = random.Random(SEED).randbytes(size)
    with open(os.path.join(assets, "big.bin"), "wb") as f:
        f.write(body)
    p = env.start(repo, tmp)
    port = p.port
    stuck = []
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        # 100,000 one-byte ranges: 500 distinct ones (past the bound on
        # parts), then 64 distinct ones (within it).
        for distinct, want in ((500, 200), (64, 206)):
            header = "bytes=" + ",".join(f"{2 * (k % distinct)}-{2 * (k % distinct)}"
                                         for k in range(100000))
            status, heads, got = raw_request(port, "/builds/assets/big.bin",
                                             headers=f"Range: {header}\r\n", limit=20)
            within = len(got) <= size + 64 * 1024
            if want == 200:
                right = got == body
            else:
                right = (any(h.lower().startswith("content-type: multipart/byteranges") for h in heads)
                         and got.count(b"Content-Range: ") == distinct)
            check(f"100,000 one-byte ranges, {distinct} distinct: status {status}, {len(got):,} bytes "
                  f"for a file of {size:,}", status == want and within and right)
        rss_before = rss_kib(p.p.pid)
        lists = [range_list(500, 1000000), range_list(64, 1000000)]
        for i in range(40):
            header, _ = lists[i % 2]
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(20)
            s.connect(("127.0.0.1", port))
            s.sendall(f"GET /builds/assets/big.bin HTTP/1.1\r\nHost: localhost\r\n"
                      f"Range: {header}\r\n\r\n".encode())
            stuck.append(s)
        peak, last = 0, None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            rss = rss_kib(p.p.pid)
            peak = max(peak, rss)
            if last is not None and abs(rss - last) < 256 and time.monotonic() > deadline - 7:
                break
            last = rss
            time.sleep(0.5)
        grown = (peak - rss_before) // 1024
        check(f"40 never-reading clients with 1 MB range lists add {grown} MiB to the tool's memory "
              f"(bound 64 MiB)", grown < 64, f"{lists[0][1]:,} and {lists[1][1]:,} ranges a list")
        status, _, got = raw_request(port, "/builds/assets/big.bin", limit=10)
        check("a fresh request is answered beside them", status == 200 and got == body,
              f"status {status}")
        for s in stuck:
            s.close()
        stuck = []
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        for s in stuck:
            s.close()
        p.kill()


def test_journal(env):
    """Standard output and error a socket (a service manager's journal): the
    interrupt's clean-up line still reaches it."""
    repo = env.repo("journal")
    tmp = env.tmpdir("journal")
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    port = free_port()
    p = subprocess.Popen([env.tool, "-input", repo, "-port", str(port),
                          "-download-url", f"http://127.0.0.1:{env.server_port}"],
                         env=tool_env(tmp), stdin=subprocess.DEVNULL, stdout=theirs, stderr=theirs)
    theirs.close()
    got = []

    def read():
        while True:
            try:
                chunk = ours.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            got.append(chunk)
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    text = lambda: b"".join(got).decode("utf-8", "replace")
    stuck = None
    mounted = False
    try:
        wait_for("the site to start", 60, lambda: STARTED in text() or p.poll() is not None)
        build = build_dir_of(tmp)
        # Something in the build folder that cannot be removed: a mount
        # point for root, a folder without write permission otherwise.
        stuck = os.path.join(build, "stuck")
        os.mkdir(stuck)
        if os.geteuid() == 0:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", stuck],
                                     capture_output=True).returncode == 0
            if not mounted:
                log("skip journal: cannot mount a tmpfs here")
                return
        else:
            with open(os.path.join(stuck, "kept"), "w") as f:
                f.write("kept")
            os.chmod(stuck, 0o500)
        p.send_signal(signal.SIGINT)
        try:
            status = p.wait(15)
        except subprocess.TimeoutExpired:
            status = None
        reader.join(5)
        line = f"Error cleaning temp directory. Please delete manually: [{build}]"
        check("the clean-up error line reaches a journal that is a socket",
              status == 0 and line in text(), f"status {status}, last output {text()[-300:]!r}")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(5)
        if mounted:
            subprocess.run(["umount", "-l", stuck], capture_output=True)
        if stuck and os.path.isdir(stuck):
            os.chmod(stuck, 0o755)
        ours.close()


def streams_held_open(port, limit):
    """Reload streams opened until the tool accepts no more (bounded)."""
    held = []
    for _ in range(limit):
        try:
            s = Stream(port)
        except OSError:
            break
        held.append(s)
    return held


def test_descriptors(env):
    repo = env.repo("descriptors")
    page = os.path.join(repo, "content", "setup", "index.md")
    for case in ("interrupt", "rebuild"):
        tmp = env.tmpdir(f"descriptors/{case}")
        lim = 48
        p = env.start(repo, tmp)
        held = []
        try:
            wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
            # Lowered for the running tool only, once it has started.
            subprocess.run(["prlimit", f"--pid={p.p.pid}", f"--nofile={lim}:{lim}"], check=True)
            held = streams_held_open(p.port, 80)
            wait_for("the descriptors to be used up", 20,
                     lambda: "too many open files" in p.output or
                     len(os.listdir(f"/proc/{p.p.pid}/fd")) >= lim or p.p.poll() is not None)
            time.sleep(0.3)
            if case == "interrupt":
                running = p.p.poll() is None
                status = p.stop(signal.SIGINT)
                check("an interrupt without descriptors removes both folders",
                      running and status == 0 and not leftovers(tmp),
                      f"status {status}, left {leftovers(tmp)}\n" + p.output[-1500:])
                continue
            # A rebuild that finds a descriptor freed by a closing connection
            # succeeds; save again (bounded) until one finds none.
            status = None
            for k in range(5):
                edit(page, f"\nNo descriptor left ({k}).\n")
                try:
                    status = p.p.wait(6)
                    break
                except subprocess.TimeoutExpired:
                    pass
            p.drain()
            lines = p.output.strip().splitlines()
            last = lines[-1] if lines else ""
            check("a rebuild without descriptors says so in the run's last line",
                  status == 0 and last.startswith("error reading outputDir: ") and
                  last.endswith(": too many open files"),
                  f"status {status}; last lines: {lines[-3:]}")
            check("a run ended without descriptors removes both folders", not leftovers(tmp),
                  str(leftovers(tmp)))
        finally:
            for s in held:
                s.close()
            p.kill()


BUILD_OUTCOMES = ("Build succeeded.", "Build complete with ", "Build failed to complete.")


def wait_quiet(p, calm=1.2, limit=120):
    """Waits until every rebuild begun has finished and none has begun for
    `calm` seconds (four ticks)."""
    end = time.monotonic() + limit
    last, since = None, time.monotonic()
    while True:
        if p.p.poll() is not None:
            raise RuntimeError("the tool ended:\n" + p.output[-2000:])
        out = p.output
        state = (out.count("File change detected"), sum(out.count(t) for t in BUILD_OUTCOMES))
        now = time.monotonic()
        if state != last:
            last, since = state, now
        elif state[1] == state[0] + 1 and now - since >= calm:
            return
        if now > end:
            raise TimeoutError(f"the tool was not quiet within {limit}s: {state}")
        time.sleep(0.05)


class Site:
    """GETs on one kept-alive connection, reconnecting when it drops."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def get(self, path):
        for _ in range(3):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                self.conn.request("GET", path)
                r = self.conn.getresponse()
                body = r.read()
                return r.status, body
            except (OSError, http.client.HTTPException):
                if self.conn is not None:
                    self.conn.close()
                self.conn = None
        return None, b""

    def mismatches(self, repo):
        """Pages and static files on disk that /builds/ does not serve as they are."""
        bad = []
        for top in ("content", "static"):
            for dirpath, _, files in os.walk(os.path.join(repo, top)):
                for f in sorted(files):
                    if top == "content" and not f.endswith(".md"):
                        continue
                    path = os.path.join(dirpath, f)
                    with open(path, "rb") as fh:
                        want = fh.read()
                    rel = os.path.relpath(path, repo)
                    status, body = self.get("/builds/" + urllib.parse.quote(rel))
                    if status != 200 or body != want:
                        bad.append(f"{rel} ({status})")
        return bad


def page_text(title, note=""):
    return f"---\ntitle: {title}\n---\n{note}\n"


def rebuilds(p):
    return p.output.count("File change detected")


def warm_up(p, path, text="\nWarm-up {}.\n"):
    """Saves `path` until a rebuild begins: the watches are up from then on."""
    for k in range(20):
        n = rebuilds(p)
        edit(path, text.format(k))
        try:
            wait_for("a first rebuild", 1, lambda: rebuilds(p) > n or p.p.poll() is not None)
            break
        except TimeoutError:
            pass
    wait_quiet(p)


def rebuilt_after(p, change, limit=10):
    """Makes the change and waits until a rebuild it caused has ended and the
    tool is quiet; false when no rebuild began within `limit` seconds."""
    n = rebuilds(p)
    change()
    try:
        wait_for("a rebuild to begin", limit, lambda: rebuilds(p) > n or p.p.poll() is not None)
    except TimeoutError:
        return False
    wait_quiet(p)
    return True


def still_served(site, repo, rels):
    """Those of `rels` (paths below the repository) that are gone from the disk
    but not answered with 404 under /builds/."""
    bad = []
    for rel in rels:
        if not os.path.lexists(os.path.join(repo, rel)):
            status, _ = site.get("/builds/" + urllib.parse.quote(rel))
            if status != 404:
                bad.append(f"{rel} ({status})")
    return bad


SAMPLE_PRODUCT = "Harborlight Sample Content Guide"


def test_soak(env):
    repo = env.repo("soak", pages=3000)
    tmp = env.tmpdir("soak")
    bulk = os.path.join(repo, "content", "bulk")
    spec = os.path.join(repo, "contentspec.yaml")
    spec_text = open(spec).read()
    check("the sample's content spec names its product", SAMPLE_PRODUCT in spec_text)
    p = env.start(repo, tmp)
    streams = []
    # Paths removed on the way, which /builds/ must no longer serve.
    gone = []
    backup = os.path.join(env.work, "soak", "backup")
    os.makedirs(backup)
    try:
        wait_for("the site to start", 120, lambda: STARTED in p.output or p.p.poll() is not None)
        site = Site(p.port)
        streams = [Stream(p.port) for _ in range(3)]
        wait_for("three streams to register", 10, lambda: active_sessions(p) == 3)
        warm = os.path.join(bulk, "index.md")
        warm_up(p, warm)

        def outcomes():
            return sum(p.output.count(t) for t in BUILD_OUTCOMES)

        def rebuild_started(n):
            wait_for("a rebuild to begin", 20,
                     lambda: p.output.count("File change detected") > n or p.p.poll() is not None)

        # How long a rebuild takes here, so that saves land inside one.
        n, done = p.output.count("File change detected"), outcomes()
        edit(warm, "\nTimed.\n")
        rebuild_started(n)
        t0 = time.monotonic()
        wait_for("the timed rebuild to end", 60, lambda: outcomes() > done)
        took = time.monotonic() - t0
        log(f"a rebuild of the soak repository takes about {took:.2f}s")
        wait_quiet(p)

        def saves_during_rebuilds():
            for k in range(3):
                n = p.output.count("File change detected")
                edit(os.path.join(bulk, "part-000", "page-0000.md"), f"\nBefore rebuild {k}.\n")
                rebuild_started(n)
                # Late in the build, after it has read the early pages.
                time.sleep(took * rng.uniform(0.4, 0.8))
                edit(os.path.join(bulk, "part-001", f"page-{20 + k:04d}.md"), f"\nDuring rebuild {k}.\n")
                with open(os.path.join(repo, "static", "notes.txt"), "a") as f:
                    f.write(f"During rebuild {k}.\n")
                wait_quiet(p)

        def renames():
            for k in (3, 4):
                old = os.path.join(bulk, f"part-{k:03d}")
                new = os.path.join(bulk, f"moved-{k:03d}")
                os.rename(old, new)
                os.makedirs(old)
                with open(os.path.join(old, "index.md"), "w") as f:
                    f.write(page_text(f"Part {k} again"))
                time.sleep(0.5)
                edit(os.path.join(new, f"page-{20 * k:04d}.md"), "\nEdited after the move.\n")
                with open(os.path.join(old, "page-new.md"), "w") as f:
                    f.write(page_text("New under the old name"))
            os.rename(os.path.join(repo, "static", "images"), os.path.join(repo, "static", "pictures"))
            os.makedirs(os.path.join(repo, "static", "images"))
            time.sleep(0.5)
            with open(os.path.join(repo, "static", "pictures", "late.svg"), "w") as f:
                f.write("<svg/>")

        def folders_made_and_removed():
            for k in range(30):
                d = os.path.join(bulk, f"flash-{k}")
                inner = os.path.join(d, "a", "b", "c")
                os.makedirs(inner)
                for folder in (d, os.path.join(d, "a"), os.path.join(d, "a", "b"), inner):
                    with open(os.path.join(folder, "index.md"), "w") as f:
                        f.write(page_text("Flash"))
                time.sleep(rng.uniform(0, 0.01))
                shutil.rmtree(d)
            kept = os.path.join(bulk, "kept", "a", "b")
            os.makedirs(kept)
            for folder in (os.path.dirname(os.path.dirname(kept)), os.path.dirname(kept), kept):
                with open(os.path.join(folder, "index.md"), "w") as f:
                    f.write(page_text("Kept"))

        def files_below(rel):
            return [os.path.relpath(os.path.join(d, f), repo)
                    for d, _, fs in os.walk(os.path.join(repo, rel)) for f in fs]

        def removals():
            # rm, mv, rm -rf (as git clean -fd does it), a folder moved out of
            # the repository and a deleted static file.
            part = os.path.join("content", "bulk", "part-030")
            os.remove(os.path.join(repo, part, "page-0600.md"))
            os.rename(os.path.join(repo, part, "page-0601.md"), os.path.join(repo, part, "renamed-0601.md"))
            gone.extend([os.path.join(part, "page-0600.md"), os.path.join(part, "page-0601.md")])
            cleaned = os.path.join("content", "bulk", "part-031")
            gone.extend(files_below(cleaned))
            shutil.rmtree(os.path.join(repo, cleaned))
            moved = os.path.join("content", "bulk", "part-033")
            gone.extend(files_below(moved))
            os.rename(os.path.join(repo, moved), os.path.join(backup, "part-033"))
            gone.append(os.path.join("static", "notes.txt"))
            os.remove(os.path.join(repo, "static", "notes.txt"))

        def copies_with_kept_times():
            # A page restored from a backup with cp -p, a tree copied in with
            # cp -a and the folder moved out before moved back in: all with
            # times older than the last build.
            day_ago = time.time() - 86400
            saved = os.path.join(backup, "page.md")
            with open(saved, "w") as f:
                f.write(page_text("Restored from a backup"))
            tree = os.path.join(backup, "tree")
            os.makedirs(os.path.join(tree, "deep"))
            for folder in (tree, os.path.join(tree, "deep")):
                with open(os.path.join(folder, "index.md"), "w") as f:
                    f.write(page_text("Copied in"))
            for path in (saved, os.path.join(tree, "index.md"), os.path.join(tree, "deep", "index.md"),
                         os.path.join(tree, "deep"), tree):
                os.utime(path, (day_ago, day_ago))
            subprocess.run(["cp", "-p", saved, os.path.join(bulk, "part-032", "page-0640.md")], check=True)
            subprocess.run(["cp", "-a", tree, os.path.join(bulk, "copied-in")], check=True)
            os.rename(os.path.join(backup, "part-033"), os.path.join(bulk, "part-033"))

        def replaced_content():
            # mv content content.old && cp -r content.old content
            content = os.path.join(repo, "content")
            old = content + ".old"
            os.rename(content, old)
            shutil.copytree(old, content, copy_function=shutil.copy)
            wait_quiet(p)
            n = rebuilds(p)
            edit(os.path.join(old, "bulk", "part-000", "page-0001.md"), "\nEdited in the old copy.\n")
            shutil.rmtree(old)
            time.sleep(1.2)
            check("soak: the old copy of a replaced content folder is no longer watched", rebuilds(p) == n,
                  f"{rebuilds(p) - n} rebuild(s)")
            edit(os.path.join(bulk, "part-000", "page-0001.md"), "\nEdited in the new copy.\n")

        def burst():
            # Stopped, the tool reads nothing while the branch switch happens.
            p.p.send_signal(signal.SIGSTOP)
            try:
                # In a watched folder: 24,000 events where the system keeps 16,384.
                d = os.path.join(repo, "static")
                for i in range(12000):
                    with open(os.path.join(d, f"burst-{i}"), "w"):
                        pass
                for k in range(5):
                    edit(os.path.join(bulk, f"part-{10 + k:03d}", f"page-{200 + 20 * k:04d}.md"),
                         "\nChanged in the burst.\n")
                for i in range(12000):
                    os.remove(os.path.join(d, f"burst-{i}"))
            finally:
                p.p.send_signal(signal.SIGCONT)

        def spec_deleted_and_written_anew():
            os.remove(spec)
            time.sleep(0.5)
            with open(spec, "w") as f:
                f.write(spec_text.replace(SAMPLE_PRODUCT, "Soak Content Guide"))
            wait_quiet(p)
            _, manifest = site.get("/builds/manifest.json")
            built = b"Soak Content Guide" in manifest
            check("a content spec written anew is built", built, "" if built else manifest[:300])
            counts = [len(s.events) for s in streams]
            edit(spec, "# edited once more\n")
            wait_quiet(p)
            check("a content spec written anew is still watched",
                  all(len(s.events) > c for s, c in zip(streams, counts)),
                  f"{counts} -> {[len(s.events) for s in streams]}")

        def atomic_saves():
            for k in range(5):
                path = os.path.join(bulk, f"part-{20 + k:03d}", f"page-{400 + 20 * k:04d}.md")
                with open(path + ".tmp~", "w") as f:
                    f.write(page_text(f"Saved atomically {k}", "Whole new text."))
                os.replace(path + ".tmp~", path)
            with open(spec + ".tmp~", "w") as f:
                f.write(spec_text + "# saved atomically\n")
            os.replace(spec + ".tmp~", spec)

        steps = [("saves during rebuilds", saves_during_rebuilds), ("renames", renames),
                 ("folders made and removed while walked", folders_made_and_removed),
                 ("removals", removals), ("copies with kept times", copies_with_kept_times),
                 ("a replaced content folder", replaced_content),
                 ("a burst that overflows the queue", burst),
                 ("contentspec.yaml deleted and written anew", spec_deleted_and_written_anew),
                 ("atomic editor saves", atomic_saves)]
        for name, step in steps:
            counts = [len(s.events) for s in streams]
            t0 = time.monotonic()
            step()
            wait_quiet(p)
            t1 = time.monotonic()
            bad = site.mismatches(repo)
            log(f"soak: {name}: {t1 - t0:.1f}s, comparing {time.monotonic() - t1:.1f}s")
            check(f"soak: after {name}, /builds/ serves what is on disk", not bad,
                  f"{len(bad)} differ: {bad[:5]}")
            left = still_served(site, repo, gone)
            check(f"soak: after {name}, removed paths are no longer served", not left,
                  f"{len(left)} still served: {left[:5]}")
            check(f"soak: after {name}, every reload stream got an event",
                  all(len(s.events) > c for s, c in zip(streams, counts)),
                  f"{counts} -> {[len(s.events) for s in streams]}")
        check("soak: the burst overflowed the watcher's queue", "File change events were lost" in p.output)
        status = p.stop(signal.SIGINT)
        check("soak: the run ends with status 0 and no folder left", status == 0 and not leftovers(tmp),
              f"status {status}, left {leftovers(tmp)}")
    finally:
        for s in streams:
            if s.closed is None:
                s.close()
        p.kill()


def served_as_on_disk(site, repo, rel):
    with open(os.path.join(repo, rel), "rb") as f:
        want = f.read()
    status, body = site.get("/builds/" + urllib.parse.quote(rel))
    return status == 200 and body == want


def watch_cases(p, cases):
    """Runs (name, change, holds) cases in turn on a running tool: each change
    must begin a rebuild within 10 s, after which holds(site) is true."""
    site = Site(p.port)
    for name, change, holds in cases:
        rebuilt = rebuilt_after(p, change)
        ok = rebuilt and p.p.poll() is None and holds(site)
        why = ("" if ok else "no rebuild began" if not rebuilt else
               "the tool ended:\n" + p.output[-1500:] if p.p.poll() is not None else "not as on disk")
        check(name, ok, why)


def test_removals(env):
    repo = env.repo("removals")
    tmp = env.tmpdir("removals")
    outside = os.path.join(env.work, "removals", "outside")
    os.makedirs(outside)
    extra = os.path.join(repo, "content", "extra")
    os.makedirs(os.path.join(extra, "deep"))
    for rel in ("index.md", "one.md", "two.md", os.path.join("deep", "index.md"), os.path.join("deep", "three.md")):
        with open(os.path.join(extra, rel), "w") as f:
            f.write(page_text(f"Extra {rel}"))
    # git clean -fd removes what git does not know: the extra pages.
    git = ["git", "-C", repo, "-c", "user.name=Author", "-c", "user.email=author@example.com"]
    use_git = shutil.which("git") is not None
    if use_git:
        with open(os.path.join(repo, ".gitignore"), "w") as f:
            f.write("")
        for args in (["init", "-q"], ["add", "contentspec.yaml", "content/index.md", "content/index.ja.md",
                                      "content/getting-started", "content/setup", "static", "assets"],
                     ["commit", "-q", "-m", "Sample content"]):
            subprocess.run(git + args, check=True, stdout=subprocess.DEVNULL)
    backup = os.path.join(env.work, "removals", "backup.md")
    with open(backup, "w") as f:
        f.write(page_text("Restored from a backup", "The text of the backup."))
    day_ago = time.time() - 86400
    os.utime(backup, (day_ago, day_ago))
    rel = os.path.join
    page = rel("content", "getting-started", "prerequisites.md")
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        warm_up(p, os.path.join(repo, "content", "setup", "index.md"))
        site = Site(p.port)
        check("removals: the page to remove is served first", served_as_on_disk(site, repo, page))
        spec = os.path.join(repo, "contentspec.yaml")
        spec_text = open(spec).read()

        def clean():
            if use_git:
                subprocess.run(git + ["clean", "-q", "-fd", "content"], check=True)
            else:
                shutil.rmtree(extra)

        extra_pages = [rel("content", "extra", r) for r in ("index.md", "one.md", "two.md",
                                                            rel("deep", "three.md"))]
        cases = [
            ("removals: a page removed with rm is gone", lambda: os.remove(os.path.join(repo, page)),
             lambda site: not still_served(site, repo, [page])),
            ("removals: a page renamed with mv is served under its new name",
             lambda: os.rename(os.path.join(repo, rel("content", "extra", "one.md")),
                               os.path.join(repo, rel("content", "extra", "first.md"))),
             lambda site: not still_served(site, repo, [rel("content", "extra", "one.md")]) and
             served_as_on_disk(site, repo, rel("content", "extra", "first.md"))),
            ("removals: a page copied over with cp -p is served as copied",
             lambda: subprocess.run(["cp", "-p", backup, os.path.join(repo, rel("content", "extra", "two.md"))],
                                    check=True),
             lambda site: served_as_on_disk(site, repo, rel("content", "extra", "two.md"))),
            ("removals: a folder moved out of the repository is gone",
             lambda: os.rename(os.path.join(repo, "content", "setup"), os.path.join(outside, "setup")),
             lambda site: not still_served(site, repo, [rel("content", "setup", "index.md")])),
            ("removals: the folder moved back, with its old times, is served again",
             lambda: os.rename(os.path.join(outside, "setup"), os.path.join(repo, "content", "setup")),
             lambda site: served_as_on_disk(site, repo, rel("content", "setup", "index.md"))),
            ("removals: a deleted static file is gone",
             lambda: os.remove(os.path.join(repo, "static", "notes.txt")),
             lambda site: not still_served(site, repo, [rel("static", "notes.txt")])),
            ("removals: folders removed with git clean -fd are gone" if use_git else
             "removals: a folder removed with rm -rf is gone", clean,
             lambda site: not os.path.exists(extra) and not still_served(site, repo, extra_pages)),
            ("removals: a deleted contentspec.yaml rebuilds", lambda: os.remove(spec),
             lambda site: "error reading contentspec.yaml file" in p.output),
            ("removals: contentspec.yaml written again rebuilds",
             lambda: open(spec, "w").write(spec_text),
             lambda site: served_as_on_disk(site, repo, rel("content", "index.md"))),
        ]
        watch_cases(p, cases)
        status = p.stop(signal.SIGINT)
        check("removals: the run ends with status 0 and no folder left", status == 0 and not leftovers(tmp),
              f"status {status}, left {leftovers(tmp)}")
    finally:
        p.kill()


def test_topfolders(env):
    # content and static missing at the start and made later, then content
    # replaced whole and static removed and made anew.
    repo = env.repo("topfolders")
    tmp = env.tmpdir("topfolders")
    side = os.path.join(env.work, "topfolders", "side")
    os.makedirs(side)
    content = os.path.join(repo, "content")
    for top in ("content", "static"):
        os.rename(os.path.join(repo, top), os.path.join(side, top))
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        # The watches, and this line, come after the start message.
        line = f"Expected directory [{content}] does not exist."
        try:
            reported = wait_for("the missing folder to be reported", 10, lambda: line in p.output)
        except TimeoutError:
            reported = False
        check("topfolders: a missing content folder is reported at the start", reported,
              "" if reported else p.output[-1500:])
        warm_up(p, os.path.join(repo, "contentspec.yaml"), "\n# Warm-up {}.\n")

        def replace():
            os.rename(content, content + ".old")
            subprocess.run(["cp", "-r", content + ".old", content], check=True)

        def remake_static():
            shutil.rmtree(os.path.join(repo, "static"))
            os.makedirs(os.path.join(repo, "static", "img"))
            with open(os.path.join(repo, "static", "img", "new.svg"), "w") as f:
                f.write("<svg/>")

        page = os.path.join("content", "getting-started", "prerequisites.md")
        svg = os.path.join("static", "images", "harbor.svg")
        cases = [
            ("topfolders: content made after the start is built",
             lambda: subprocess.run(["cp", "-r", os.path.join(side, "content"), content], check=True),
             lambda site: served_as_on_disk(site, repo, page)),
            ("topfolders: edits deep in content made after the start rebuild",
             lambda: edit(os.path.join(repo, page), "\nEdited after it was made.\n"),
             lambda site: served_as_on_disk(site, repo, page)),
            ("topfolders: static made after the start is built",
             lambda: subprocess.run(["cp", "-r", os.path.join(side, "static"), os.path.join(repo, "static")],
                                    check=True),
             lambda site: served_as_on_disk(site, repo, svg)),
            ("topfolders: a replaced content folder rebuilds", replace,
             lambda site: served_as_on_disk(site, repo, page)),
            ("topfolders: edits in the replacing content folder rebuild",
             lambda: edit(os.path.join(repo, page), "\nEdited in the new copy.\n"),
             lambda site: served_as_on_disk(site, repo, page)),
            ("topfolders: a static folder removed and made anew rebuilds", remake_static,
             lambda site: served_as_on_disk(site, repo, os.path.join("static", "img", "new.svg")) and
             not still_served(site, repo, [svg])),
            ("topfolders: edits in the new static folder rebuild",
             lambda: edit(os.path.join(repo, "static", "img", "new.svg"), "<!-- edited -->"),
             lambda site: served_as_on_disk(site, repo, os.path.join("static", "img", "new.svg"))),
        ]
        watch_cases(p, cases)
        n = rebuilds(p)
        edit(os.path.join(content + ".old", "getting-started", "prerequisites.md"), "\nIn the old copy.\n")
        time.sleep(1.5)
        check("topfolders: edits in the old copy of content rebuild nothing", rebuilds(p) == n,
              f"{rebuilds(p) - n} rebuild(s)")
        status = p.stop(signal.SIGINT)
        check("topfolders: the run ends with status 0 and no folder left", status == 0 and not leftovers(tmp),
              f"status {status}, left {leftovers(tmp)}")
    finally:
        p.kill()


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def test_unreadable(env):
    # Root reads every folder, so as root the tool runs as user nobody here,
    # from a copy of itself in a folder that user can reach.
    root = os.geteuid() == 0
    base = tempfile.mkdtemp(prefix="previews-unreadable-")
    try:
        os.chmod(base, 0o755)
        repo = os.path.join(base, "repo")
        tmp = os.path.join(base, "tmp")
        shutil.copytree(os.path.join(REPO, "testdata", "sample"), repo)
        os.makedirs(tmp)
        tool = os.path.join(base, "previews")
        shutil.copy(env.tool, tool)
        if root:
            for d, dirs, files in os.walk(base):
                for name in [d] + [os.path.join(d, n) for n in dirs + files]:
                    os.lchown(name, 65534, 65534)
        run_env = tool_env(tmp)
        run_env["HOME"] = base
        p = env.start(repo, tmp, tool=tool, preexec_fn=as_nobody if root else None, env=run_env)
        try:
            wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
            warm_up(p, os.path.join(repo, "content", "index.md"))
            closed = os.path.join(repo, "content", "setup")
            warning = f"Cannot read directory [{closed}]"
            os.chmod(closed, 0)
            wait_for("the warning", 10, lambda: warning in p.output or p.p.poll() is not None)
            time.sleep(1.2)
            ok = p.p.poll() is None and p.count(warning) == 1 and "Error watching new file" not in p.output
            check("unreadable: chmod 000 of a folder warns once, naming it, and the run goes on", ok,
                  "" if ok else p.output[-1500:])
            site = Site(p.port)
            index = os.path.join("content", "index.md")
            ok = rebuilt_after(p, lambda: edit(os.path.join(repo, index), "\nEdited while closed.\n"))
            status, _ = site.get("/builds/manifest.json")
            check("unreadable: an edit elsewhere still rebuilds, and the site still answers",
                  ok and p.p.poll() is None and status is not None)
            page = os.path.join("content", "setup", "index.md")
            check("unreadable: chmod 755 rebuilds", rebuilt_after(p, lambda: os.chmod(closed, 0o755)))
            check("unreadable: the folder is watched again once readable",
                  rebuilt_after(p, lambda: edit(os.path.join(repo, page), "\nEdited once open.\n")) and
                  served_as_on_disk(site, repo, page))
            check("unreadable: the warning was given once", p.count(warning) == 1, str(p.count(warning)))
            status = p.stop(signal.SIGINT)
            check("unreadable: the run ends with status 0 and no folder left",
                  status == 0 and not leftovers(tmp), f"status {status}, left {leftovers(tmp)}")
        finally:
            p.kill()
    finally:
        shutil.rmtree(base, ignore_errors=True)


def raw_request(port, target, host="127.0.0.1", family=socket.AF_INET, addr="127.0.0.1",
                headers="", limit=10):
    """One request on a connection of its own; gives (status, headers, body)."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(limit)
        s.connect((addr, port))
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n{headers}\r\n"
                  .encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    return status, lines[1:], body


def listening_addresses(port):
    """The local addresses of sockets listening on `port`, as /proc writes them."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                addr, _, p = fields[1].partition(":")
                if fields[3] == "0A" and int(p, 16) == port:
                    found.append(addr)
    return sorted(found)


LOOPBACK4 = "0100007F"
LOOPBACK6 = "00000000000000000000000001000000"


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def test_localonly(env):
    repo = env.repo("localonly")
    tmp = env.tmpdir("localonly")
    outside = os.path.join(env.work, "localonly", "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "private.txt"), "w") as f:
        f.write("PRIVATE-OUTSIDE")
    assets = os.path.join(repo, "assets")
    os.makedirs(assets, exist_ok=True)
    with open(os.path.join(assets, "logo.txt"), "w") as f:
        f.write("logo")
    os.symlink("/etc/passwd", os.path.join(assets, "passwd"))
    os.symlink("../contentspec.yaml", os.path.join(assets, "spec"))
    os.symlink(outside, os.path.join(assets, "linked"))
    os.symlink("logo.txt", os.path.join(assets, "same"))
    have6 = ipv6_loopback()
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        wait_for("the server to listen", 10, lambda: listening_addresses(p.port) or p.p.poll() is not None)
        want = sorted([LOOPBACK4] + ([LOOPBACK6] if have6 else []))
        check("listens on the loopback addresses only", listening_addresses(p.port) == want,
              str(listening_addresses(p.port)))
        if have6:
            status, _, body = raw_request(p.port, "/builds/manifest.json", host="[::1]",
                                          family=socket.AF_INET6, addr="::1")
            check("answers on ::1", status == 200, f"status {status}")
        status, _, body = raw_request(p.port, "/builds/manifest.json", host=f"evil.example:{p.port}")
        check("refuses a foreign Host with 403 and one line",
              status == 403 and body.count(b"\n") == 1 and b"localhost" in body, f"{status} {body!r}")
        status, _, _ = raw_request(p.port, "/builds/manifest.json", host=f"localhost:{p.port}")
        check("serves a request for localhost", status == 200, f"status {status}")
        results = {t: raw_request(p.port, "/builds/assets/" + t)[::2]
                   for t in ("logo.txt", "same", "passwd", "spec", "linked/private.txt", "linked/")}
        ok = (results["logo.txt"] == (200, b"logo") and results["same"] == (200, b"logo") and
              all(results[t][0] == 404 for t in ("passwd", "spec", "linked/private.txt", "linked/")))
        check("links in the assets folder that point outside are missing files", ok, str(results))
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        p.kill()
    if not have6:
        log("skip the busy ::1 port: no IPv6 loopback here")
        return
    port = free_port()
    with socket.socket(socket.AF_INET6) as taken:
        taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        taken.bind(("::1", port))
        taken.listen(1)
        tmp2 = env.tmpdir("localonly/busy")
        p = env.start(repo, tmp2, port=port)
        try:
            try:
                status = p.p.wait(60)
            except subprocess.TimeoutExpired:
                status = None
            want = f"listen tcp [::1]:{port}: bind: address already in use"
            check("a port taken on ::1 ends the run with the bind error",
                  status == 0 and want in p.output, f"status {status}; {p.output.strip().splitlines()[-1:]}")
        finally:
            p.kill()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


class Artifacts:
    """An artifact server of the test's own on 127.0.0.1: fixed bodies by
    path, paths whose body never ends, and the requests and bytes served."""

    def __init__(self):
        self.files = {}
        self.endless = set()
        self.held = set()  # paths whose first answer stops half-way until `release`
        self.release = threading.Event()
        self.hits = {}
        self.sent = 0
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits[self.path] = outer.hits.get(self.path, 0) + 1
                if self.path in outer.endless:
                    self.send_response(200)
                    self.end_headers()
                    piece = b"x" * 65536
                    try:
                        for _ in range(16384):  # at most 1 GiB
                            self.wfile.write(piece)
                            outer.sent += len(piece)
                    except OSError:
                        pass
                    return
                body = outer.files.get(self.path)
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"404 page not found\n"
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.path in outer.held and outer.hits[self.path] == 1:
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    outer.release.wait(10)  # within the tool's 15-second time-out
                    body = body[len(body) // 2:]
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def publish(self, archive):
        """Serves `archive` as the web application, named by the manifest."""
        self.files["/v2/webapp/previews.zip"] = archive
        self.files["/v2/manifest.json"] = json.dumps({
            "app": {"version": "1", "sha384sum": hashlib.sha384(archive).hexdigest(),
                    "path": "v2/webapp/previews.zip"}}).encode()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def webapp_archive(env):
    with open(os.path.join(env.build, "testdata", "artifacts", "v2", "webapp", "previews.zip"), "rb") as f:
        return f.read()


def snapshot(path):
    """Names, link targets and contents below `path`, for before and after."""
    out = []
    for root, dirs, files in os.walk(path):
        for n in sorted(dirs + files):
            full = os.path.join(root, n)
            if os.path.islink(full):
                out.append((full, "->", os.readlink(full)))
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    out.append((full, "=", f.read()))
    st = os.lstat(path)
    return st.st_uid, st.st_mode, sorted(out)


def cache_is_intact(cache):
    names = sorted(os.listdir(cache))
    if names != ["manifest.json", "previews.zip"]:
        return False, f"cache holds {names}"
    with open(os.path.join(cache, "manifest.json")) as f:
        want = json.load(f)["app"]["sha384sum"]
    with open(os.path.join(cache, "previews.zip"), "rb") as f:
        got = hashlib.sha384(f.read()).hexdigest()
    return got == want, f"archive digest {got[:12]}..., manifest {want[:12]}..."


def test_cachedir(env):
    repo = env.repo("cachedir")
    tmp = env.tmpdir("cachedir")
    victim = os.path.join(env.work, "cachedir", "victim.txt")
    with open(victim, "w") as f:
        f.write("the author's file")
    planted = os.path.join(tmp, CACHE_NAME)
    os.mkdir(planted)
    for name in ("manifest.json", "previews.zip"):
        os.symlink(victim, os.path.join(planted, name))
    if os.geteuid() == 0:
        for name in ("manifest.json", "previews.zip"):
            os.lchown(os.path.join(planted, name), 65534, 65534)
        os.chown(planted, 65534, 65534)
        os.chmod(planted, 0o755)
        how = "owned by uid 65534"
    else:
        os.chmod(planted, 0o777)
        how = "writable by all"
    before = snapshot(planted)
    own = f"{planted}-{os.geteuid()}"
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        out = p.output
        check(f"a cache folder {how} is not used, and the warning names it",
              f"WRN Not using cache directory [{planted}], using [{own}] instead" in out and STARTED in out,
              out[-1500:])
        check("the tool's own cache folder has mode 0700 and an intact cache",
              os.path.isdir(own) and os.lstat(own).st_mode & 0o7777 == 0o700 and cache_is_intact(own)[0],
              f"{oct(os.lstat(own).st_mode) if os.path.exists(own) else 'missing'}")
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
        with open(victim) as f:
            check("the planted links' target is unchanged", f.read() == "the author's file")
        check("the planted folder is unchanged", snapshot(planted) == before)
    finally:
        p.kill()


def test_twoinstances(env):
    repo = env.repo("twoinstances")
    for round_ in range(3):
        tmp = env.tmpdir(f"twoinstances/{round_}")
        ps = [env.start(repo, tmp) for _ in range(2)]
        try:
            for p in ps:
                wait_for("both runs to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
            started = all(STARTED in p.output for p in ps)
            statuses = [p.stop(signal.SIGINT) for p in ps]
            ok, detail = cache_is_intact(os.path.join(tmp, CACHE_NAME))
            check(f"two runs started together ({round_ + 1}/3) both start and end with status 0",
                  started and statuses == [0, 0],
                  f"statuses {statuses}" + ("" if started else ":\n" + ps[0].output[-800:] + ps[1].output[-800:]))
            check(f"the cache of two runs started together ({round_ + 1}/3) is intact", ok, detail)
        finally:
            for p in ps:
                p.kill()


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return line.split()[3:5]
    return []


def test_exhaustion(env):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        log("skip exhaustion: the descriptor limit is too low to hold 1,100 sockets here")
        return
    # This process holds the idle sockets.
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
    repo = env.repo("exhaustion")
    tmp = env.tmpdir("exhaustion")
    assets = os.path.join(repo, "assets")
    os.makedirs(assets, exist_ok=True)
    big = os.path.join(assets, "big.bin")
    with open(big, "wb") as f:
        f.truncate(300 * 1024 * 1024)  # sparse: no disk is used
    page = os.path.join(repo, "content", "setup", "index.md")

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 4096))

    p = env.start(repo, tmp, preexec_fn=limited)
    port = p.port
    idle = []
    readers = []
    stream = None
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        check("the soft descriptor limit is raised to the hard one",
              open_files_limit(p.p.pid) == ["4096", "4096"], str(open_files_limit(p.p.pid)))
        stream = Stream(port)
        wait_for("the stream to register", 10, lambda: active_sessions(p) == 1)
        rss_before = rss_kib(p.p.pid)
        # Four clients ask for two 128 MiB ranges each and never read.
        for _ in range(4):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /builds/assets/big.bin HTTP/1.1\r\nHost: localhost\r\n"
                      b"Range: bytes=0-134217727,134217728-268435455\r\n\r\n")
            readers.append(s)
        time.sleep(1.0)
        grown = (rss_kib(p.p.pid) - rss_before) // 1024
        check("memory stays flat with four clients not reading two 128 MiB ranges",
              grown < 32, f"{grown} MiB more")
        t_idle = time.monotonic()
        for _ in range(1100):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        t0 = time.monotonic()
        status, _, _ = raw_request(port, "/builds/manifest.json", limit=10)
        check("a page is answered with 1,100 idle sockets open", status == 200,
              f"status {status} after {time.monotonic() - t0:.1f}s")
        builds = p.count("Build succeeded.")
        time.sleep(0.05)
        edit(page, "\nMore while crowded.\n")
        wait_for("a rebuild", 20, lambda: p.count("Build succeeded.") > builds or p.p.poll() is not None)
        wait_for("the reload event", 10, lambda: len(stream.events) >= 1)
        check("the tool still rebuilds and announces it", len(stream.events) == 1, str(len(stream.events)))
        # Past the head time-out, the idle sockets have been closed.
        time.sleep(max(0, t_idle + 12 - time.monotonic()))
        closed = 0
        for s in idle:
            s.setblocking(False)
            try:
                closed += s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        check("idle sockets are closed after ten seconds", closed == len(idle), f"{closed} of {len(idle)}")
        time.sleep(0.05)
        edit(page, "\nAnd once more.\n")
        wait_for("the second reload event", 20, lambda: len(stream.events) >= 2 or p.p.poll() is not None)
        check("the established reload stream stays open", len(stream.events) == 2 and not stream.bad,
              f"{len(stream.events)} events, {stream.bad[:2]}")
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        for s in idle + readers:
            s.close()
        if stream is not None:
            stream.close()
        p.kill()


def test_pipeliners(env):
    clients, asked = 1000, 4
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 8192:
        log("skip pipeliners: the descriptor limit is too low to hold 1,000 clients on both sides")
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
    repo = env.repo("pipeliners")
    tmp = env.tmpdir("pipeliners")
    assets = os.path.join(repo, "assets")
    os.makedirs(assets, exist_ok=True)
    body = random.Random(SEED).randbytes(1 << 20)
    with open(os.path.join(assets, "big.bin"), "wb") as f:
        f.write(body)

    def limited():
        # Room for the clients beside the tool's own descriptors.
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 8192))

    p = env.start(repo, tmp, preexec_fn=limited)
    port = p.port
    stuck = []
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        status, _, got = raw_request(port, "/builds/assets/big.bin", limit=10)
        check("the 1 MiB file is served whole", status == 200 and got == body,
              f"status {status}, {len(got)} bytes")
        time.sleep(0.3)
        rss_before = rss_kib(p.p.pid)
        ask = (b"GET /builds/assets/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n") * asked
        for _ in range(clients):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            s.sendall(ask)
            stuck.append(s)
        # Every client's answer has begun once the tool's memory and threads
        # settle; the highest seen meanwhile count.
        peak_rss, peak_threads, last = 0, 0, None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            rss, threads = rss_kib(p.p.pid), threads_of(p.p.pid)
            peak_rss, peak_threads = max(peak_rss, rss), max(peak_threads, threads)
            if last is not None and abs(rss - last) < 256 and time.monotonic() > deadline - 7:
                break
            last = rss
            time.sleep(0.5)
        grown = (peak_rss - rss_before) // 1024
        check("memory stays within 64 MiB with 1,000 never-reading pipeliners of a 1 MiB file",
              grown < 64, f"{grown} MiB more")
        check("the threads stay few with 1,000 never-reading pipeliners", peak_threads < 30,
              f"{peak_threads} threads")
        t0 = time.monotonic()
        status, _, got = raw_request(port, "/builds/assets/big.bin", limit=10)
        took = time.monotonic() - t0
        check("a fresh request is answered promptly beside them",
              status == 200 and got == body and took < 2, f"status {status} after {took:.2f}s")
        alive = p.p.poll() is None
        check("the tool keeps running", alive, f"status {p.p.poll()}")
        for s in stuck:
            s.close()
        stuck = []
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        for s in stuck:
            s.close()
        p.kill()


def test_manifest(env):
    art = Artifacts()
    art.endless.add("/v2/manifest.json")
    repo = env.repo("manifest")
    tmp = env.tmpdir("manifest")
    cache = os.path.join(tmp, CACHE_NAME)
    os.mkdir(cache, 0o700)
    shutil.copy(os.path.join(env.build, "testdata", "artifacts", "v2", "manifest.json"),
                os.path.join(cache, "manifest.json"))
    with open(os.path.join(cache, "previews.zip"), "wb") as f:
        f.write(webapp_archive(env))
    before = snapshot(cache)
    p = env.start(repo, tmp, download_url=art.url)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        hwm = vm_hwm_kib(p.p.pid)
        out = p.output
        check("an endless manifest is refused with a clear error and the run goes on",
              "the manifest is larger than 1 MiB" in out and STARTED in out, out[-1500:])
        check("memory stays small while refusing an endless manifest", 0 < hwm < 100 * 1024,
              f"peak {hwm} KiB, {art.sent >> 20} MiB sent")
        check("the cached manifest and archive are kept, and no temporary file is left",
              snapshot(cache) == before, str(sorted(os.listdir(cache))))
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        p.kill()
        art.close()


def zip_of_zeros(mib):
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("zeros.bin", "w") as f:
            piece = bytes(1 << 20)
            for _ in range(mib):
                f.write(piece)
    return buf.getvalue()


def claiming(archive, size):
    """`archive` (one entry) with the entry's recorded size set to `size`."""
    data = bytearray(archive)
    for sig, offset in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        at = data.find(sig)
        data[at + offset:at + offset + 4] = size.to_bytes(4, "little")
    return bytes(data)


def run_to_end(env, repo, tmp, url, limit=60):
    p = env.start(repo, tmp, download_url=url)
    try:
        status = p.p.wait(limit)
    except subprocess.TimeoutExpired:
        status = None
    p.kill()
    return status, p.output


def test_zipbomb(env):
    repo = env.repo("zipbomb")
    art = Artifacts()
    try:
        # Entries that claim more than 1 GiB: refused, and removed from the
        # cache so that the next start downloads again.
        tmp = env.tmpdir("zipbomb/claims")
        art.publish(claiming(zip_of_zeros(1), 0xC0000000))
        status, out = run_to_end(env, repo, tmp, art.url)
        cached = os.path.join(tmp, CACHE_NAME, "previews.zip")
        check("an archive whose entries claim more than 1 GiB is refused",
              status == 0 and "entries expand to more than the limit of 1073741824 bytes" in out,
              f"status {status}: {out[-800:]}")
        check("the refused archive is removed from the cache", not os.path.exists(cached))
        hits = art.hits.get("/v2/webapp/previews.zip", 0)
        run_to_end(env, repo, tmp, art.url)
        check("the next start downloads the archive again",
              art.hits.get("/v2/webapp/previews.zip", 0) == hits + 1, str(art.hits))
        check("runs with a refused archive leave no temporary folder", not leftovers(tmp), str(leftovers(tmp)))

        # A real bomb into a small file system.
        tmp = env.tmpdir("zipbomb/small")
        if os.geteuid() != 0 or shutil.which("mount") is None:
            log("skip zipbomb into a tmpfs: needs root to mount one")
            return
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", tmp],
                          capture_output=True).returncode != 0:
            log("skip zipbomb into a tmpfs: cannot mount one here")
            return
        try:
            bomb = zip_of_zeros(256)
            art.publish(bomb)
            status, out = run_to_end(env, repo, tmp, art.url)
            lines = [ln for ln in out.splitlines() if "entries need" in ln]
            check("a zip bomb into a small file system stops with a clear error",
                  status == 0 and bool(lines) and "bytes free" in lines[0],
                  f"{len(bomb) >> 10} KiB archive; status {status}: {out[-800:]}")
            check("the sound archive stays cached when the disk is too small",
                  os.path.exists(os.path.join(tmp, CACHE_NAME, "previews.zip")))
            check("a stopped zip bomb leaves no temporary folder", not leftovers(tmp), str(leftovers(tmp)))
        finally:
            subprocess.run(["umount", "-l", tmp], capture_output=True)
    finally:
        art.close()


def raw_get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        head = b""
        while b"\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                break
            head += chunk
        return head.split(b"\r\n", 1)[0]


def test_escapes(env):
    repo = env.repo("escapes")
    # A page named with an escape sequence, and without front matter.
    with open(os.path.join(repo, "content", "setup", "x\x1b]0;T\x07.md"), "w") as f:
        f.write("no front matter\n")
    tmp = env.tmpdir("escapes")
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        bd = build_dir_of(tmp)
        statuses = [raw_get(p.port, b"/builds/x%1b]0;T%07"),
                    raw_get(p.port, b"/builds/y%0a1:00PM%20INF%20forged")]
        missing = b"Missing file at path. If using Windows, is filename case incorrect?: ["
        wait_for("both requests to be logged", 10, lambda: p.buf.count(missing) >= 2)
        with p.lock:
            raw = p.buf
        lines = raw.split(b"\n")
        want = [re.escape(missing + os.path.join(bd, name).encode() + b"]")
                for name in ("x\\x1b]0;T\\x07", "y\\n1:00PM INF forged")]
        found = [any(re.fullmatch(rb"\d{1,2}:\d\d[AP]M ERR " + w, ln) for ln in lines) for w in want]
        check("request paths with control characters get 404", all(s.endswith(b" 404 Not Found") for s in statuses),
              str(statuses))
        check("an escape sequence and a line feed in a request path are logged escaped, byte for byte",
              all(found), str([ln for ln in lines if missing in ln]))
        check("a file name with an escape sequence is logged escaped",
              b"setup/x\\x1b]0;T\\x07.md" in raw, str([ln for ln in lines if b"setup/x" in ln]))
        check("no raw control character reaches the console",
              not any(c in raw for c in (b"\x1b", b"\x07", b"\r")) and
              not any(ln.startswith(b"1:00PM INF forged") for ln in lines))
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        p.kill()


def conditional_get(conn, path, held_date):
    headers = {"If-Modified-Since": held_date} if held_date else {}
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    return r.status, r.getheader("Last-Modified"), r.read()


def test_saveloop(env):
    repo = env.repo("saveloop")
    tmp = env.tmpdir("saveloop")
    photo = os.path.join(repo, "static", "photo.jpg")
    versions = set()
    lock = threading.Lock()

    def save(data):
        # Saved as editors do: a new file renamed over the old one, so that
        # the disk always holds a whole version.
        with lock:
            versions.add(hashlib.sha256(data).hexdigest())
        part = photo + ".part"
        with open(part, "wb") as f:
            f.write(data)
        os.replace(part, photo)

    save(os.urandom(3 << 20))
    with open(os.path.join(repo, "static", "notes.txt"), "rb") as f:
        notes = f.read()
    p = env.start(repo, tmp)
    stop = threading.Event()
    bad = []
    counts = {"200": 0, "304": 0, "notes": 0}
    # Every Last-Modified sent, with the one body it was sent with: a date
    # that went with two different bodies could confirm the wrong one.
    dated = {}

    def reader(conditional):
        conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=40)
        held, held_date = None, None
        while not stop.is_set():
            try:
                status, date, body = conditional_get(conn, "/builds/static/photo.jpg", held_date)
                nstatus, _, nbody = conditional_get(conn, "/builds/static/notes.txt", None)
            except (OSError, http.client.HTTPException) as e:
                bad.append(f"request failed: {e}")
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=40)
                continue
            with lock:
                if nstatus != 200 or nbody != notes:
                    bad.append(f"notes.txt: {nstatus}, {len(nbody)} bytes")
                counts["notes"] += 1
                if status == 200:
                    counts["200"] += 1
                    digest = hashlib.sha256(body).hexdigest()
                    if digest not in versions:
                        bad.append(f"200 with {len(body)} bytes that were never the file")
                    if date and dated.setdefault(date, digest) != digest:
                        bad.append(f"Last-Modified {date} sent with two different bodies")
                    held, held_date = body, date if conditional else None
                elif status == 304:
                    counts["304"] += 1
                    if held is None or hashlib.sha256(held).hexdigest() not in versions:
                        bad.append(f"304 confirmed a copy of {len(held or b'')} bytes that was never the file")
                else:
                    bad.append(f"status {status}")
        return held, held_date

    results = []
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        # One reader asks with the date of its copy, the other always for the
        # whole file, so that every version the build held is seen with its date.
        readers = [threading.Thread(target=lambda c=c: results.append(reader(c))) for c in (True, False)]
        for t in readers:
            t.start()
        end = time.monotonic() + 20
        saves = 0
        while time.monotonic() < end and p.p.poll() is None:
            save(os.urandom(3 << 20))
            saves += 1
            time.sleep(rng.uniform(0.05, 0.6))
        stop.set()
        for t in readers:
            t.join(60)
        wait_quiet(p)
        with open(photo, "rb") as f:
            final = f.read()
        conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=40)
        stale = []
        for held, held_date in results:
            status, _, body = conditional_get(conn, "/builds/static/photo.jpg", held_date)
            if not ((status == 304 and held == final) or (status == 200 and body == final)):
                stale.append(f"{status} for a copy that is {'' if held == final else 'not '}the disk's")
        conn.close()
        check("every 200 and 304 of a file saved in a loop is a whole version with a date of its own", not bad,
              f"{len(bad)} bad of {counts}; first: {bad[:5]}")
        check("the readers saw the saves", counts["200"] > saves // 2 and saves >= 10,
              f"{saves} saves, {counts}")
        check("after the saves a held copy is confirmed only when it is the disk's", not stale, str(stale))
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        stop.set()
        p.kill()


def test_toplinks(env):
    # Links leading out of the repository.
    repo = env.repo("toplinks/out")
    tmp = env.tmpdir("toplinks/out")
    outside = os.path.join(env.work, "toplinks", "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "private.txt"), "w") as f:
        f.write("PRIVATE-OUTSIDE")
    shutil.rmtree(os.path.join(repo, "assets"))
    shutil.rmtree(os.path.join(repo, "static"))
    os.symlink("/", os.path.join(repo, "assets"))
    os.symlink(outside, os.path.join(repo, "static"))
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        got = {t: raw_request(p.port, t)[0] for t in
               ("/builds/assets/etc/passwd", "/builds/assets/", "/builds/static/private.txt",
                "/builds/manifest.json")}
        check("folders linked outside the repository are not served",
              got == {"/builds/assets/etc/passwd": 404, "/builds/assets/": 404,
                      "/builds/static/private.txt": 404, "/builds/manifest.json": 200}, str(got))
        bd = build_dir_of(tmp)
        check("a static folder linked outside is not copied",
              bd is not None and not os.path.exists(os.path.join(bd, "static")), str(bd))
        out = p.output
        want = [f"Expected directory [{repo}/static] does not exist.",
                f"Directory [{repo}/static] is a symbolic link leading outside the repository",
                "directory 'static' is a symbolic link leading outside the repository",
                f"Folder [{repo}/assets] is a symbolic link leading outside [{repo}]"]
        missing = [w for w in want if w not in out]
        check("the tool says why the linked folders are missing", not missing,
              f"missing {missing}; output: {out.strip().splitlines()[-12:]}")
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        p.kill()

    # Links to folders inside the repository.
    repo = env.repo("toplinks/in")
    tmp = env.tmpdir("toplinks/in")
    os.rename(os.path.join(repo, "content"), os.path.join(repo, "pages"))
    os.rename(os.path.join(repo, "static"), os.path.join(repo, "media"))
    shutil.rmtree(os.path.join(repo, "assets"))
    os.symlink("pages", os.path.join(repo, "content"))
    os.symlink(os.path.join(repo, "media"), os.path.join(repo, "static"))
    os.symlink("media/images", os.path.join(repo, "assets"))
    with open(os.path.join(repo, "media", "notes.txt"), "rb") as f:
        notes = f.read()
    with open(os.path.join(repo, "media", "images", "harbor.svg"), "rb") as f:
        svg = f.read()
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        got = {t: raw_request(p.port, t)[::2] for t in
               ("/builds/static/notes.txt", "/builds/assets/harbor.svg", "/builds/manifest.json")}
        ok = (got["/builds/static/notes.txt"] == (200, notes) and
              got["/builds/assets/harbor.svg"] == (200, svg) and
              got["/builds/manifest.json"][0] == 200 and b"setup" in got["/builds/manifest.json"][1])
        check("folders linked inside the repository are built and served", ok,
              str({k: (v[0], len(v[1])) for k, v in got.items()}))
        check("no warning for links inside", "leading outside" not in p.output,
              p.output.strip().splitlines()[-5:])
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        p.kill()
BIG_PAGES = 19000  # with the folders' index pages, about 20,000 files


def big_repo(env):
    """The repository of about 20,000 small files, made once per fault run."""
    if getattr(env, "big", None) is None:
        t0 = time.monotonic()
        env.big = env.repo("big", pages=BIG_PAGES)
        log(f"made a repository of {BIG_PAGES} pages in {time.monotonic() - t0:.1f}s")
    return env.big


def removal_seconds(env, tree):
    """How long removing a copy of `tree` takes on this machine."""
    copy = os.path.join(env.work, "removal-probe")
    shutil.copytree(tree, copy)
    t0 = time.monotonic()
    shutil.rmtree(copy)
    return time.monotonic() - t0


def answered(port):
    """True when the tool answers a request on `port`."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=0.5)
        c.request("GET", "/")
        c.getresponse()
        c.close()
        return True
    except (OSError, http.client.HTTPException):
        return False


def end_and_watch(p, sig, limit):
    """Sends `sig`, then probes the port until the run ends (bounded); gives
    (status, seconds to the end, answered after the signal, output after it)."""
    before = len(p.output)
    t0 = time.monotonic()
    p.p.send_signal(sig)
    # The interrupt task needs a moment to be scheduled on a busy machine;
    # a request sent in the same instant as the signal may still be answered.
    time.sleep(0.1)
    answers = False
    while p.p.poll() is None and time.monotonic() - t0 < limit:
        answers = answered(p.port) or answers
        time.sleep(0.05)
    took = time.monotonic() - t0
    status = p.stop(sig, 5)
    return status, took, answers, p.output[before:]


def printed_after_signal(text):
    return [ln for ln in text.splitlines() if ln.strip() and "Error cleaning temp directory" not in ln]


def test_firstbuild(env):
    repo = big_repo(env)
    removal = removal_seconds(env, os.path.join(repo, "content"))
    # The build folder's copy and the web application's folder go; the bound
    # leaves room for a loaded machine.
    bound = 5 + 4 * removal
    log(f"removing {BIG_PAGES} pages takes {removal:.2f}s here; bound {bound:.1f}s")
    for i, sig in enumerate([signal.SIGINT, signal.SIGTERM, signal.SIGHUP]):
        tmp = env.tmpdir(f"firstbuild/{i}")
        p = env.start(repo, tmp)
        try:
            # Into the build: its pages are being copied.
            wait_for("the first build to copy pages", 60, lambda: p.p.poll() is not None or (
                build_dir_of(tmp) is not None and os.path.isdir(os.path.join(build_dir_of(tmp), "content"))))
            time.sleep(rng.uniform(0.2, 0.5))
            running = p.p.poll() is None and STARTED not in p.output
            status, took, answers, after = end_and_watch(p, sig, 60)
            extra = printed_after_signal(after)
            left = leftovers(tmp)
            name = signal.Signals(sig).name
            check(f"{name} during a first build of {BIG_PAGES} pages ends the run in {took:.1f}s (bound {bound:.1f}s)",
                  running and status == 0 and took <= bound, f"status {status}" +
                  ("" if running else ", the build had already ended"))
            check(f"{name} during a first build: nothing printed after it, no request answered, nothing left",
                  not extra and not answers and not left,
                  f"printed {extra[:5]}, answered {answers}, left {left}")
        finally:
            p.kill()


def rebuild_and_stop(env, repo, i, sig, delay):
    """One run ended by `sig` `delay` seconds after a save; gives the end's
    seconds and what went wrong (empty when nothing)."""
    page = os.path.join(repo, "content", "setup", "index.md")
    tmp = env.tmpdir(f"rebuildstop/{i}")
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 120, lambda: STARTED in p.output or p.p.poll() is not None)
        edit(page, f"\nSaved {i}.\n")
        wait_for("a rebuild to begin", 10,
                 lambda: "File change detected" in p.output or p.p.poll() is not None)
        time.sleep(delay)
        running = p.p.poll() is None
        status, took, answers, after = end_and_watch(p, sig, 60)
        left = leftovers(tmp)
        extra = printed_after_signal(after)
        if running and status == 0 and not left and not extra and not answers:
            return took, ""
        return took, (f"run {i + 1} ({signal.Signals(sig).name}): status {status}, left {left}, "
                      f"printed {extra[:3]}, answered {answers}" + ("" if running else ", had already ended"))
    finally:
        p.kill()


def test_rebuildstop(env):
    runs, lanes = 20, 4
    # Lanes of runs at once, each on a repository of its own, so that one
    # lane's saves start no rebuild in another's run.
    repos = [big_repo(env)] + [env.work + f"/rebuildstop/lane-{n}" for n in range(1, lanes)]
    for r in repos[1:]:
        shutil.copytree(repos[0], r)
    sigs = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
    delays = [rng.uniform(0.8, 1.2) for _ in range(runs)]
    outcomes = [None] * runs

    def lane(n):
        for i in range(n, runs, lanes):
            try:
                outcomes[i] = rebuild_and_stop(env, repos[n], i, sigs[i % 3], delays[i])
            except Exception as e:  # a stuck run fails, the lane goes on
                outcomes[i] = (0.0, f"run {i + 1}: {type(e).__name__}: {e}")

    threads = [threading.Thread(target=lane, args=(n,)) for n in range(lanes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failures = [o[1] for o in outcomes if o is None or o[1]]
    slowest = max(o[0] for o in outcomes if o)
    check(f"a signal about 1s into a rebuild of {BIG_PAGES} pages leaves nothing ({runs} runs, "
          f"slowest end {slowest:.1f}s)", not failures, "\n    ".join(failures))


def test_staledownloads(env):
    repo = env.repo("staledownloads")
    tmp = env.tmpdir("staledownloads")
    cache = os.path.join(tmp, CACHE_NAME)
    os.mkdir(cache, 0o700)
    stale = ["previews.zip.download.0123456789abcdef", "manifest.json.download.fedcba9876543210"]
    for name in stale:
        with open(os.path.join(cache, name), "wb") as f:
            f.write(b"the start of a download" * 1000)
    art = Artifacts()
    art.publish(webapp_archive(env))
    art.held.add("/v2/webapp/previews.zip")
    writer = env.start(repo, tmp, download_url=art.url)
    second = None
    try:
        def downloading():
            return [n for n in os.listdir(cache) if n.startswith("previews.zip.download.") and n not in stale]
        wait_for("the first run's download", 20,
                 lambda: (art.hits.get("/v2/webapp/previews.zip") and downloading()) or writer.p.poll() is not None)
        in_progress = downloading()
        second = env.start(repo, tmp, download_url=art.url)
        wait_for("the second run to start", 30, lambda: STARTED in second.output or second.p.poll() is not None)
        names = os.listdir(cache)
        check("download files left by ended runs are removed at the next start",
              STARTED in second.output and not any(n in names for n in stale), f"cache holds {sorted(names)}")
        check("another run's download in progress stays",
              len(in_progress) == 1 and in_progress[0] in names, f"{in_progress} in {sorted(names)}")
        art.release.set()
        wait_for("the first run to start", 30, lambda: STARTED in writer.output or writer.p.poll() is not None)
        statuses = [writer.stop(signal.SIGINT), second.stop(signal.SIGINT)]
        ok, detail = cache_is_intact(cache)
        check("the first run's download completes, both runs end with status 0 and the cache is intact",
              STARTED in writer.output and statuses == [0, 0] and ok,
              f"statuses {statuses}, {detail}" + ("" if STARTED in writer.output else ":\n" + writer.output[-800:]))
    finally:
        art.release.set()
        writer.kill()
        if second:
            second.kill()
        art.close()


def fusepy_python():
    """A Python that can import fusepy (Debian names its module fusepy)."""
    for exe in (sys.executable, "/usr/bin/python3"):
        if exe and os.access(exe, os.X_OK) and subprocess.run(
                [exe, "-c", "import fusepy"], capture_output=True).returncode == 0:
            return exe
    return None


def unmount(path):
    for argv in (["umount", path], ["fusermount3", "-u", path], ["umount", "-l", path]):
        if subprocess.run(argv, capture_output=True).returncode == 0:
            return


class LoopExt4:
    """An ext4 with 128-byte inodes, whose times have 1-second steps, on a loop
    device mounted at `mount`; `reason` says why not where it cannot be."""

    def __init__(self, env, name):
        self.mount = os.path.join(env.work, name)
        self.image = os.path.join(env.work, name + ".img")
        self.device = None
        self.mounted = False
        self.reason = None
        if os.geteuid() != 0 or not all(shutil.which(t) for t in ("mkfs.ext4", "losetup", "mount")):
            self.reason = "needs root, mkfs.ext4, losetup and mount"
            return
        os.makedirs(self.mount)
        with open(self.image, "wb") as f:
            f.truncate(512 << 20)
        r = subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", "-N", "65536", self.image],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.reason = "mkfs.ext4 failed: " + r.stderr.strip()[-200:]
            return
        r = subprocess.run(["losetup", "--find", "--show", self.image], capture_output=True, text=True)
        if r.returncode != 0:
            self.reason = "cannot attach a loop device: " + r.stderr.strip()[-200:]
            return
        self.device = r.stdout.strip()
        r = subprocess.run(["mount", self.device, self.mount], capture_output=True, text=True)
        if r.returncode != 0:
            self.reason = "cannot mount the loop device: " + r.stderr.strip()[-200:]
            return
        self.mounted = True

    def close(self):
        if self.mounted:
            unmount(self.mount)
        if self.device:
            subprocess.run(["losetup", "-d", self.device], capture_output=True)
        if os.path.exists(self.image):
            os.remove(self.image)


class ShiftedFS:
    """tests/fault/shifted_fs.py mounted at `mount` over a folder of its own,
    its clock moved by `offset` seconds and rounded down to `granule`."""

    def __init__(self, env, name, offset, granule=0.0):
        self.mount = os.path.join(env.work, name)
        self.source = os.path.join(env.work, name + ".source")
        self.proc = None
        self.mounted = False
        self.reason = None
        python = fusepy_python()
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse") or python is None:
            self.reason = "needs root, /dev/fuse and python3-fusepy"
            return
        os.makedirs(self.mount)
        os.makedirs(self.source)
        script = os.path.join(REPO, "tests", "fault", "shifted_fs.py")
        self.proc = Proc([python, script, self.source, self.mount, "--offset", str(offset),
                          "--granule", str(granule)], os.environ.copy())
        try:
            wait_for("the FUSE mount", 10, lambda: os.path.ismount(self.mount) or self.proc.p.poll() is not None)
        except TimeoutError:
            pass
        if not os.path.ismount(self.mount):
            self.reason = "cannot mount a FUSE file system here: " + self.proc.output[-300:]
            return
        self.mounted = True

    def close(self):
        if self.mounted:
            unmount(self.mount)
        if self.proc:
            self.proc.stop(signal.SIGTERM, 5)
        shutil.rmtree(self.source, ignore_errors=True)


def same_size_save(path, k):
    """Changes one character of the file's save mark: the size stays."""
    with open(path, "rb") as f:
        data = f.read()
    mark = data.rindex(b"Save mark ") + len(b"Save mark ")
    data = data[:mark] + bytes([ord("A") + k % 26]) + data[mark + 1:]
    with open(path, "r+b") as f:
        f.write(data)


class OpenWatch:
    """Reports when a file is next opened (inotify's IN_OPEN), so that a test
    can save it again only once a build has read it."""

    IN_OPEN = 0x20

    def __init__(self, path):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def opened(self, limit):
        """True once an open was reported within `limit` seconds."""
        import select
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if select.select([self.fd], [], [], max(0.0, end - time.monotonic()))[0]:
                try:
                    return bool(os.read(self.fd, 4096))
                except BlockingIOError:
                    continue
        return False

    def close(self):
        os.close(self.fd)


def shown(site, spec):
    """True when the built manifest names the product as the spec now does."""
    with open(spec, "rb") as f:
        product = re.search(rb"product: (Save mark .)", f.read()).group(1)
    status, manifest = site.get("/builds/manifest.json")
    return status == 200 and product in manifest


def saves_reach_preview(env, name, where, pages=3000):
    """Same-size saves of contentspec.yaml on the file system mounted at
    `where`: three to an idle preview, ten 0.3 to 0.75 s into a rebuild that
    an earlier save began, after that rebuild has read it; every save must
    reach the preview, none may give more than two rebuilds."""
    repo = env.repo(name, pages=pages)
    assert repo.startswith(where + os.sep)
    page = os.path.join(repo, "contentspec.yaml")
    with open(page) as f:
        text = f.read()
    assert SAMPLE_PRODUCT in text
    with open(page, "w") as f:
        f.write(text.replace(SAMPLE_PRODUCT, "Save mark A"))
    tmp = env.tmpdir(name + "-tmp")
    p = env.start(repo, tmp)
    site = Site(p.port)
    k = 0
    try:
        wait_for("the site to start", 120, lambda: STARTED in p.output or p.p.poll() is not None)
        warm_up(p, os.path.join(repo, "content", "bulk", "part-001", "page-0020.md"))
        idle_lost, idle_most = 0, 0
        for _ in range(3):
            n = rebuilds(p)
            k += 1
            same_size_save(page, k)
            try:
                wait_for("a rebuild", 5, lambda: rebuilds(p) > n)
            except TimeoutError:
                pass
            wait_quiet(p)
            idle_most = max(idle_most, rebuilds(p) - n)
            idle_lost += not shown(site, page)
        busy_lost, busy_most, busy_short, longest = 0, 0, 0, 0.0
        for _ in range(10):
            n, built = rebuilds(p), sum(p.output.count(t) for t in BUILD_OUTCOMES)
            k += 1
            same_size_save(page, k)
            reads = OpenWatch(page)
            try:
                wait_for("a rebuild to begin", 5, lambda: rebuilds(p) > n or p.p.poll() is not None)
                began = time.monotonic()
                # The second save comes once the rebuild has read the spec,
                # so that it needs a rebuild of its own.
                if not reads.opened(30):
                    raise TimeoutError("the rebuild did not read contentspec.yaml")
            except TimeoutError:
                busy_lost += 1  # the save that was to begin the rebuild is lost already
                continue
            finally:
                reads.close()
            time.sleep(max(0.05, began + rng.uniform(0.3, 0.75) - time.monotonic()))
            k += 1
            same_size_save(page, k)
            if sum(p.output.count(t) for t in BUILD_OUTCOMES) > built:
                busy_short += 1  # the rebuild had ended before the save
            wait_for("the rebuild to end", 60, lambda: sum(p.output.count(t) for t in BUILD_OUTCOMES) > built)
            longest = max(longest, time.monotonic() - began)
            wait_quiet(p)
            # Two saves: the first's rebuild and at most one more for the second.
            busy_most = max(busy_most, rebuilds(p) - n)
            busy_lost += not shown(site, page)
        log(f"{name}: saves to an idle preview: {3 - idle_lost} of 3 shown (at most {idle_most} "
            f"rebuilds each); saves 0.3-0.75 s into a rebuild: {10 - busy_lost} of 10 shown "
            f"(at most {busy_most} rebuilds for two saves; {busy_short} rebuilds ended before the save; "
            f"longest {longest:.2f}s)")
        check(f"{name}: every save to an idle preview is shown", idle_lost == 0, f"{idle_lost} of 3 lost")
        check(f"{name}: every save made during a rebuild is shown", busy_lost == 0, f"{busy_lost} of 10 lost")
        check(f"{name}: no save gives more than two rebuilds", idle_most <= 2 and busy_most <= 3,
              f"idle {idle_most}, during a rebuild {busy_most} for two saves")
        check(f"{name}: the rebuilds lasted past the saves made during them", busy_short <= 2,
              f"{busy_short} of 10 ended first")
        status = p.stop(signal.SIGINT)
        check(f"{name}: the run ends with status 0", status == 0, f"status {status}")
    except Exception:
        log(f"{name}: the tool's last output:\n" + p.output[-1500:])
        raise
    finally:
        p.kill()


def test_coarsetimes(env):
    fs_ = LoopExt4(env, "coarsetimes")
    try:
        if fs_.reason:
            log(f"skip coarsetimes: {fs_.reason}")
            return
        saves_reach_preview(env, "coarsetimes", fs_.mount, pages=3000)
    finally:
        fs_.close()


def shifted_row(env, name, offset, granule=0.0):
    fs_ = ShiftedFS(env, name, offset, granule)
    try:
        if fs_.reason:
            log(f"skip {name}: {fs_.reason}")
            return
        # Small enough that a rebuild through the FUSE file system lasts
        # well under the clock's offset, and long enough to save during it.
        saves_reach_preview(env, name, fs_.mount, pages=300)
    finally:
        fs_.close()


def test_skewedclock(env):
    shifted_row(env, "skewedclock", -10)


def test_skewedahead(env):
    shifted_row(env, "skewedahead", 300)


def test_fatlike(env):
    shifted_row(env, "fatlike", -1, 2)




def collect_answers(socks, limit, sample=None):
    """Reads every socket to its end (bounded by `limit` seconds); gives for
    each the bytes it got and when its first byte came (None: none)."""
    import selectors
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    got = {s: b"" for s in socks}
    first = {s: None for s in socks}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    open_ = len(socks)
    next_sample = 0
    while open_ and time.monotonic() - t0 < limit:
        if sample and time.monotonic() >= next_sample:
            sample()
            next_sample = time.monotonic() + 0.1
        for key, _ in sel.select(0.05):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if chunk:
                if first[s] is None:
                    first[s] = time.monotonic() - t0
                got[s] += chunk
            else:
                sel.unregister(s)
                open_ -= 1
    sel.close()
    return got, first


def status_of(data):
    line = data.split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 and line[1].isdigit() else 0


def raise_own_files_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    return True


def test_heldrequests(env):
    clients = 1000
    if not raise_own_files_limit(8192):
        log("skip heldrequests: the descriptor limit is too low to hold 1,000 clients on both sides")
        return
    repo = big_repo(env)
    tmp = env.tmpdir("heldrequests")

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))

    p = env.start(repo, tmp, preexec_fn=limited)
    socks = []
    try:
        wait_for("the site to start", 120, lambda: STARTED in p.output or p.p.poll() is not None)
        target = "/builds/manifest.json"
        status, _, _ = raw_request(p.port, target, limit=10)
        check("the build is served before the rebuild", status == 200, f"status {status}")
        threads_before = threads_of(p.p.pid)
        files_before = len(os.listdir(f"/proc/{p.p.pid}/fd"))
        edit(os.path.join(repo, "content", "bulk", "part-000", "page-0000.md"), "\nSaved again.\n")
        # The gate is closed once a request for the build waits.
        closed_at = None
        deadline = time.monotonic() + 20
        while closed_at is None and time.monotonic() < deadline:
            s = socket.create_connection(("127.0.0.1", p.port), timeout=5)
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                      .encode())
            s.settimeout(0.3)
            try:
                s.recv(1)
                s.close()
            except socket.timeout:
                closed_at = time.monotonic()
                socks.append(s)
        if closed_at is None:
            log("skip heldrequests: no request was seen waiting for the rebuild")
            return
        for _ in range(clients - 1):
            s = socket.create_connection(("127.0.0.1", p.port), timeout=5)
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
                      .encode())
            socks.append(s)
        sent_at = time.monotonic()
        # Clients that go away while held.
        for s in socks[-100:]:
            s.close()
        socks = socks[:-100]
        peak = {"threads": 0}
        fresh = []

        def sample():
            peak["threads"] = max(peak["threads"], threads_of(p.p.pid))
            if len(fresh) < 20:
                t = time.monotonic()
                st, _, _ = raw_request(p.port, "/", limit=5)
                fresh.append((st, time.monotonic() - t))

        got, first = collect_answers(socks, 45, sample)
        statuses = [status_of(got[s]) for s in socks]
        zero = sum(1 for s in socks if not got[s])
        held = sum(1 for s in socks if first[s] is not None and first[s] > 0.5)
        late503 = [first[s] for s in socks if status_of(got[s]) == 503]
        log(f"heldrequests: {len(socks)} requests sent {sent_at - closed_at:.1f}s after the gate "
            f"closed, {held} answered after more than 0.5 s, "
            f"{statuses.count(200)} got 200, {statuses.count(503)} got 503, {zero} got nothing; "
            f"threads {threads_before} before, {peak['threads']} at most")
        check("every request held at the rebuild gate is answered (200 or 503)",
              all(st in (200, 503) for st in statuses),
              f"statuses {sorted(set(statuses))}, {zero} closed with zero bytes")
        check("the threads stay below 64 with 1,000 requests waiting for a rebuild",
              0 < peak["threads"] < 64, f"{peak['threads']} threads")
        if late503:
            # Counted from the first waiting request: 30 s, within a second.
            check("a 503 comes at the 30 s limit", all(28.5 <= t + (sent_at - closed_at) <= 31.5
                                                      for t in late503),
                  f"503s after {min(late503):.1f}-{max(late503):.1f}s")
        else:
            log("heldrequests: the rebuild opened the gate within 30 s, so no 503 was due")
        slow = [f"{st} in {t:.2f}s" for st, t in fresh if st != 200 or t > 1]
        check("fresh requests are answered beside the held ones", bool(fresh) and not slow,
              ", ".join(slow) or f"{len(fresh)} asked, the slowest in "
              f"{max((t for _, t in fresh), default=0):.3f}s")
        for s in socks:
            s.close()
        socks = []
        status, _, _ = raw_request(p.port, target, limit=10)
        check("the build is served after the rebuild", status == 200, f"status {status}")
        deadline = time.monotonic() + 10
        while (files := len(os.listdir(f"/proc/{p.p.pid}/fd"))) > files_before + 4 \
                and time.monotonic() < deadline:
            time.sleep(0.2)
        check("the connections of clients gone while held are closed", files <= files_before + 4,
              f"{files} descriptors, {files_before} before")
        status = p.stop(signal.SIGINT, 30)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        for s in socks:
            s.close()
        p.kill()


def tiny_fields_head(fields=262000):
    return b"GET /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\n" + b"a:\r\n" * fields


def test_tinyheads(env):
    clients = 100
    if not raise_own_files_limit(1024):
        log("skip tinyheads: the descriptor limit is too low")
        return
    repo = env.repo("tinyheads")
    tmp = env.tmpdir("tinyheads")
    p = env.start(repo, tmp)
    socks = []
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        status, _, _ = raw_request(p.port, "/builds/manifest.json", limit=10)
        check("a page is served first", status == 200, f"status {status}")
        time.sleep(0.5)
        rss_before = rss_kib(p.p.pid)
        head = tiny_fields_head()
        peak = rss_before
        for _ in range(clients):
            s = socket.create_connection(("127.0.0.1", p.port), timeout=10)
            try:
                s.sendall(head)
            except OSError:
                pass  # refused with 431 while it was still being sent
            socks.append(s)
            peak = max(peak, rss_kib(p.p.pid))
        got, _ = collect_answers(socks, 3, lambda: None)
        peak = max(peak, rss_kib(p.p.pid))
        refused = sum(1 for s in socks if status_of(got[s]) == 431)
        for s in socks:
            s.close()
        socks = []
        time.sleep(10)
        after = rss_kib(p.p.pid)
        log(f"tinyheads: {clients} heads of 262,000 empty fields, {refused} refused with 431; "
            f"RSS {rss_before // 1024} MiB before, {peak // 1024} MiB at most, "
            f"{after // 1024} MiB 10 s after they left")
        check("heads of tiny fields stay within the heads' bound",
              (peak - rss_before) // 1024 < 128, f"{(peak - rss_before) // 1024} MiB more")
        check("their memory goes back once they are gone", (after - rss_before) // 1024 < 128,
              f"{(after - rss_before) // 1024} MiB more 10 s later")
        check("heads past the bound get 431", refused >= clients - 4, f"{refused} refused")
        status, _, _ = raw_request(p.port, "/builds/manifest.json", limit=10)
        check("a page is served after them", status == 200, f"status {status}")
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        for s in socks:
            s.close()
        p.kill()


def test_streamheads(env):
    streams = 72
    repo = env.repo("streamheads")
    tmp = env.tmpdir("streamheads")
    p = env.start(repo, tmp)
    socks = []
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        long_field = b"X-Long: " + b"l" * (1000 << 10) + b"\r\n"
        for _ in range(streams):
            s = socket.create_connection(("127.0.0.1", p.port), timeout=10)
            s.sendall(b"GET /file-change-stream HTTP/1.1\r\nHost: localhost\r\n" + long_field
                      + b"\r\n")
            socks.append(s)
        wait_for("the streams to be added", 20, lambda: active_sessions(p) >= streams)
        cookie = "Cookie: c=" + "c" * (40 << 10) + "\r\n"
        status, _, _ = raw_request(p.port, "/builds/manifest.json", headers=cookie, limit=10)
        log(f"streamheads: {active_sessions(p)} streams open with 1 MB heads; a request with a "
            f"40 KB cookie got {status}")
        check("streams opened with long heads leave the heads' bound to later requests",
              status == 200, f"status {status}")
        for s in socks:
            s.close()
        socks = []
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        for s in socks:
            s.close()
        p.kill()


def test_clientforms(env):
    repo = env.repo("clientforms")
    tmp = env.tmpdir("clientforms")
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        _, _, page = raw_request(p.port, "/builds/manifest.json", limit=10)
        cases = [
            ("a chunked body with trailer fields",
             b"POST /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
             b"chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 5\r\n"
             b"Host: evil.example\r\n\r\n"),
            ("an absolute-form target",
             f"GET http://localhost:{p.port}/builds/manifest.json?x=1 HTTP/1.1\r\n"
             f"Host: localhost:{p.port}\r\nConnection: close\r\n\r\n".encode()),
        ]
        for name, request in cases:
            with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
                s.sendall(request)
                got, _ = collect_answers([s], 10)
                data = got[s]
            status = status_of(data)
            body = data.partition(b"\r\n\r\n")[2]
            log(f"clientforms: {name}: {status}, {len(body)} bytes")
            check(f"{name} is served", status == 200 and body == page, f"status {status}")
        status = p.stop(signal.SIGINT)
        check("the run ends with status 0", status == 0, f"status {status}")
    finally:
        p.kill()


TESTS = {"interrupts": test_interrupts, "outputdir": test_outputdir,
         "fulldisk": test_fulldisk, "streams": test_streams, "signals": test_signals,
         "stdout": test_stdout, "descriptors": test_descriptors, "soak": test_soak,
         "localonly": test_localonly, "exhaustion": test_exhaustion, "pipeliners": test_pipeliners,
         "cachedir": test_cachedir, "twoinstances": test_twoinstances,
         "manifest": test_manifest, "zipbomb": test_zipbomb, "escapes": test_escapes,
         "removals": test_removals, "topfolders": test_topfolders, "unreadable": test_unreadable,
         "saveloop": test_saveloop, "toplinks": test_toplinks,
         "firstbuild": test_firstbuild, "rebuildstop": test_rebuildstop,
         "staledownloads": test_staledownloads, "coarsetimes": test_coarsetimes,
         "skewedclock": test_skewedclock, "skewedahead": test_skewedahead, "fatlike": test_fatlike,
         "heldrequests": test_heldrequests, "tinyheads": test_tinyheads,
         "streamheads": test_streamheads, "clientforms": test_clientforms,
         "journal": test_journal, "ranges": test_ranges}


def main():
    args = sys.argv[1:]
    only = None
    if "-k" in args:
        i = args.index("-k")
        only = set(args[i + 1].split(","))
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else os.path.join(REPO, "build"))
    log(f"seed {SEED} (set FAULT_SEED to repeat)")
    env = Env(build)
    try:
        for name, fn in TESTS.items():
            if only and name not in only:
                continue
            t0 = time.monotonic()
            try:
                fn(env)
            except Exception as e:  # a stuck or broken run fails its test, not the others
                check(name, False, f"{type(e).__name__}: {e}")
            log(f"{name} took {time.monotonic() - t0:.1f}s")
    finally:
        env.close()
    print(f"fault: {passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
