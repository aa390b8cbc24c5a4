"""The harness of the fault tests: the tool's runs, its folders, waits and checks."""

import contextlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
import http.client


REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))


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


    @contextlib.contextmanager
    def run(self, repo, tmp, what="the run", stop_limit=15, **start):
        """One run of the tool, as most tests use it: started on entry and,
        when the body ends normally, stopped by SIGINT, which must end it
        with status 0 and no temporary folder left (checked as `what`).
        Whatever the body ends with, what it gave to `p.at_end` runs first
        (last given, first run) and a run still going is killed."""
        p = self.start(repo, tmp, **start)
        ends = []
        p.at_end = ends.append
        try:
            yield p
            while ends:
                ends.pop()()
            status = p.stop(signal.SIGINT, stop_limit)
            left = leftovers(tmp)
            check(f"{what} ends with status 0 and no folder left", status == 0 and not left,
                  f"status {status}, left {left}")
        finally:
            while ends:
                ends.pop()()
            p.kill()


def close_all(*things):
    """Closes each thing given, or each one in a list given; None is passed over."""
    for t in things:
        for one in (t if isinstance(t, (list, tuple)) else [t]):
            if one is not None:
                one.close()


def fill_pipe(r):
    """Fills the pipe whose read end is `r` (a console nobody reads), through
    a description of its own, so that the tool's stays blocking."""
    w = os.open(f"/proc/self/fd/{r}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        while os.write(w, b"j" * 512):
            pass
    except BlockingIOError:
        pass
    finally:
        os.close(w)


def leftovers(tmp):
    """What a run left in its temporary folder besides the cache (also the
    cache a user gets when the shared one is not safe, named with the uid)."""
    return sorted(n for n in os.listdir(tmp) if not re.fullmatch(re.escape(CACHE_NAME) + r"(-\d+)?", n))


def build_dir_of(tmp):
    dirs = [os.path.join(tmp, n) for n in os.listdir(tmp) if n.startswith("buildassets")]
    return dirs[0] if len(dirs) == 1 else None


STARTED = "Started local preview site."


def edit(path, text):
    with open(path, "a") as f:
        f.write(text)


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


def rebuilds(p):
    return p.output.count("File change detected")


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


BIG_PAGES = 19000  # with the folders' index pages, about 20,000 files


def big_repo(env):
    """The repository of about 20,000 small files, made once per fault run."""
    if getattr(env, "big", None) is None:
        t0 = time.monotonic()
        env.big = env.repo("big", pages=BIG_PAGES)
        log(f"made a repository of {BIG_PAGES} pages in {time.monotonic() - t0:.1f}s")
    return env.big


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
