"""Fault tests of the HTTP server, its streams and its console.

- streams: 200 reload streams opened and closed at random during 50
  rebuilds; every stream gets every event of the rebuilds it spans, and the
  tool's thread count returns to where it started.
- stdout: standard output and error a pipe that nobody reads: 40 reload
  streams opened and closed, then 32 fresh requests are all answered within
  3 s, and the broker's lines arrive in order once the pipe is read; SIGINT
  and SIGTERM still end the run at once, with status 0 and no folder left.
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
- escapes: an escape sequence and a line feed in a request path reach the
  console escaped, byte for byte, with no raw control character anywhere.
- saveloop: a 3 MB static file saved again and again while two readers ask
  for it, one with the date of its last copy: every 200 is a whole version
  that was on disk, no date goes with two different versions, every 304
  confirms a whole version, an unchanged file is
  always served whole, and once the tool is quiet the copy a reader holds is
  the disk's or is replaced.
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
- ranges: 100,000 one-byte ranges of a 3 MiB file get an answer no larger
  than the file and a little more; 40 clients that send a 1 MB list of
  ranges and never read leave the tool's memory small.
- stalledreads: -assets on a FUSE file system whose reads stall until
  released (as root, skipped without FUSE): 12 requests for one asset and 2
  for a 1 MiB one wait, while "/", a build page, "/builds/metadata.json" and
  the reload stream are answered within 3 s and a save still rebuilds and
  reaches the stream; released, the waiting requests get their whole files;
  with reads stalled again, SIGINT removes the run's folders, and the run
  ends with status 0 once the reads are let go.
"""

import os
import random
import re
import resource
import signal
import socket
import subprocess
import threading
import time
import fcntl
import http.client
import hashlib

from faults.harness import (SEED, STARTED, Stream, active_sessions, answered, big_repo, close_all,
    build_dir_of, check, edit, fill_pipe, free_port, leftovers, log, raw_request, rng, tool_env,
    wait_for, wait_quiet)
from faults.watching import ShiftedFS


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
    streams = []
    with env.run(repo, tmp) as p:
        p.at_end(lambda: close_all(streams))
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
        w = None
        fill_pipe(r)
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
    stuck = []
    with env.run(repo, tmp) as p:
        port = p.port
        p.at_end(lambda: close_all(stuck))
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
    with env.run(repo, tmp) as p:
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

    idle = []
    readers = []
    stream = None
    with env.run(repo, tmp, preexec_fn=limited) as p:
        port = p.port
        p.at_end(lambda: close_all(idle, readers, stream))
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

    stuck = []
    with env.run(repo, tmp, preexec_fn=limited) as p:
        port = p.port
        p.at_end(lambda: close_all(stuck))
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
    with env.run(repo, tmp) as p:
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
    with env.run(repo, tmp) as p:
        p.at_end(stop.set)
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


def collect_answers(socks, limit, sample=None):
    """Reads every socket to its end (bounded by `limit` seconds); gives for
    each the bytes it got and when its first byte came (None: none).
    `sample`, called every 0.1 s, is given whether any socket got a byte."""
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
            sample(open_ < len(socks) or any(v is not None for v in first.values()))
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

    socks = []
    with env.run(repo, tmp, preexec_fn=limited, stop_limit=30) as p:
        p.at_end(lambda: close_all(socks))
        wait_for("the site to start", 120, lambda: STARTED in p.output or p.p.poll() is not None)
        target = "/builds/manifest.json"
        status, _, _ = raw_request(p.port, target, limit=10)
        check("the build is served before the rebuild", status == 200, f"status {status}")
        threads_before = threads_of(p.p.pid)
        files_before = len(os.listdir(f"/proc/{p.p.pid}/fd"))
        # A rebuild keeps the copies of unchanged pages and would open the
        # gate before the fresh requests are timed; with every page's times
        # new it copies them all, as after a checkout, and holds the
        # requests meanwhile.
        for dirpath, _, files in os.walk(os.path.join(repo, "content", "bulk")):
            for f in files:
                os.utime(os.path.join(dirpath, f))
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

        def sample(answered):
            peak["threads"] = max(peak["threads"], threads_of(p.p.pid))
            # While held: once the gate opens, the fresh requests meet the
            # burst of held answers, which is another matter.
            if len(fresh) < 20 and not answered:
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


def tiny_fields_head(fields=262000):
    return b"GET /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\n" + b"a:\r\n" * fields


def test_tinyheads(env):
    clients = 100
    if not raise_own_files_limit(1024):
        log("skip tinyheads: the descriptor limit is too low")
        return
    repo = env.repo("tinyheads")
    tmp = env.tmpdir("tinyheads")
    socks = []
    with env.run(repo, tmp) as p:
        p.at_end(lambda: close_all(socks))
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
        got, _ = collect_answers(socks, 3, lambda answered: None)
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


def test_streamheads(env):
    streams = 72
    repo = env.repo("streamheads")
    tmp = env.tmpdir("streamheads")
    socks = []
    with env.run(repo, tmp) as p:
        p.at_end(lambda: close_all(socks))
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


def test_clientforms(env):
    repo = env.repo("clientforms")
    tmp = env.tmpdir("clientforms")
    with env.run(repo, tmp) as p:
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


def send_get(port, target):
    """A request sent on a connection of its own, its answer left to read."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
    return s


def answer_of(s, limit):
    """What arrives on `s` within `limit` seconds, up to its close."""
    data = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        data += chunk
    return data


def timed_request(port, target):
    t = time.monotonic()
    try:
        status, _, _ = raw_request(port, target, limit=3)
    except OSError:
        status = 0
    return status, time.monotonic() - t


def test_stalledreads(env):
    flag = os.path.join(env.work, "stalledreads.stall")
    # The share holds the assets alone: the repository and the run's
    # temporary folder are on this machine's own disk.
    fs_ = ShiftedFS(env, "stalledreads-share", 0, extra=("--stall-reads", flag))
    waiting = []
    try:
        if fs_.reason:
            log(f"skip stalledreads: {fs_.reason}")
            return
        small = random.Random(SEED).randbytes(10_000)
        big = random.Random(SEED + 1).randbytes(1 << 20)
        for name, body in (("logo.png", small), ("later.png", small), ("big.bin", big)):
            with open(os.path.join(fs_.source, name), "wb") as f:
                f.write(body)
        repo = env.repo("stalledreads")
        tmp = env.tmpdir("stalledreads")
        stalled = lambda n: fs_.proc.count("stalled read") >= n
        with env.run(repo, tmp, what="an interrupt with reads stalled",
                     extra=("-assets", fs_.mount)) as p:
            # Let go before a failed run is killed: a read that waits cannot be
            # ended.
            p.at_end(lambda: os.path.exists(flag) and os.remove(flag))
            wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
            build = build_dir_of(tmp)
            page = sorted(os.path.relpath(os.path.join(d, f), build)
                          for d, _, fs in os.walk(os.path.join(build, "content")) for f in fs)[0]
            fresh = ["/", "/builds/" + page, "/builds/metadata.json"]
            open(flag, "w").close()
            # The large file first: the small one's requests take every
            # thread of the pool and more.
            waiting = [send_get(p.port, "/builds/assets/big.bin") for _ in range(2)]
            wait_for("the large file's reads to stall", 10, lambda: stalled(1))
            waiting += [send_get(p.port, "/builds/assets/logo.png") for _ in range(12)]
            wait_for("the small file's reads to stall", 10, lambda: stalled(2))
            time.sleep(0.5)  # the rest of the requests reach the file system too
            early = sum(1 for s in waiting if answer_of(s, 0.05))
            check("stalledreads: the requests for the stalled files wait", early == 0,
                  f"{early} of {len(waiting)} answered")
            times = [timed_request(p.port, t) for t in fresh * 3]
            slow = [(t, st, round(d, 2)) for t, (st, d) in zip(fresh * 3, times)
                    if st != 200 or d > 3]
            check("stalledreads: the other routes answer with reads stalled", not slow,
                  f"{slow}; slowest {max(d for _, d in times):.2f}s")
            sessions = active_sessions(p)
            stream = Stream(p.port)
            try:
                try:
                    wait_for("the reload stream", 3, lambda: active_sessions(p) > sessions)
                    opened = True
                except TimeoutError:
                    opened = False
                check("stalledreads: the reload stream opens with reads stalled", opened)
                edit(os.path.join(repo, "content", "index.md"), "\nSaved with reads stalled.\n")
                try:
                    wait_for("data: go", 60, lambda: stream.events)
                except TimeoutError:
                    pass
                check("stalledreads: a save rebuilds and reaches the stream with reads stalled",
                      bool(stream.events) and not stream.bad, f"bad {stream.bad[:2]}")
            finally:
                stream.close()
            status, d = timed_request(p.port, "/builds/" + page)
            check("stalledreads: the build is served after the rebuild", status == 200 and d < 3,
                  f"status {status} in {d:.2f}s")
            os.remove(flag)
            got = [answer_of(s, 20) for s in waiting]
            whole = sum(1 for g, body in zip(got, [big] * 2 + [small] * 12)
                        if g.startswith(b"HTTP/1.1 200") and g.partition(b"\r\n\r\n")[2] == body)
            check("stalledreads: released, every waiting request gets its whole file",
                  whole == len(waiting), f"{whole} of {len(waiting)}")
            close_all(waiting)
            # Stalled again for the interrupt.
            open(flag, "w").close()
            before = fs_.proc.count("stalled read")
            waiting = [send_get(p.port, "/builds/assets/later.png") for _ in range(12)]
            wait_for("the reads to stall again", 10, lambda: stalled(before + 1))
            time.sleep(0.3)
            p.p.send_signal(signal.SIGINT)
            try:
                wait_for("the folders to go", 15, lambda: not leftovers(tmp))
            except TimeoutError:
                pass
            left = leftovers(tmp)
            check("stalledreads: an interrupt with reads stalled removes the run's folders", not left,
                  f"left {left}")
            # A thread in an open that waits on the stalled read cannot be
            # ended by the kernel until the file system answers; once it
            # does, the run ends.
            os.remove(flag)
            try:
                status = p.p.wait(15)
            except subprocess.TimeoutExpired:
                status = None
            check("stalledreads: the interrupted run ends with status 0 once the reads are let go",
                  status == 0, f"status {status}")
    finally:
        if os.path.exists(flag):
            os.remove(flag)
        close_all(waiting)
        fs_.close()


TESTS = {"streams": test_streams, "stdout": test_stdout, "localonly": test_localonly, "exhaustion": test_exhaustion, "pipeliners": test_pipeliners, "escapes": test_escapes, "saveloop": test_saveloop, "heldrequests": test_heldrequests, "tinyheads": test_tinyheads, "streamheads": test_streamheads, "clientforms": test_clientforms, "ranges": test_ranges, "stalledreads": test_stalledreads}
