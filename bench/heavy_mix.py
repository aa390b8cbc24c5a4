#!/usr/bin/env python3
"""The server under the heaviest mix of clients, run against the built tool.

    python3 bench/heavy_mix.py [BUILD_DIR]

On a repository of about 20,000 files, with 3,000 reload streams open, 100
heads of 262,000 empty fields each being sent, and 40 clients that sent a
1 MB Range list and never read, a page is saved and 1,000 requests for the
build are sent while the rebuild keeps them waiting. Meanwhile a fresh
request (a new connection asking for the site's index) goes out every 20 ms.
Prints the tool's highest thread count and resident memory, the fresh
requests' latency (median, p99, max), how the held requests were answered,
and the first build's and the rebuild's times as the console shows them.
Goals: under 64 threads and 256 MiB, p99 within 50 ms, the rebuild within
1.2x the first build.
"""

import multiprocessing
import os
import resource
import socket
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "fault"))
from faults import harness as ft, serving  # noqa: E402  (the tool's runner, its repository and clients)

STREAMS, TINY_HEADS, RANGE_CLIENTS, HELD = 3000, 100, 40, 1000
# Parts of the mix left out, to tell what costs what: HEAVY_MIX_SKIP=ranges,tiny,streams,held
SKIP = set(filter(None, os.environ.get("HEAVY_MIX_SKIP", "").split(",")))


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return s


def send_all(socks, port, data, count):
    for _ in range(count):
        s = connect(port)
        try:
            s.sendall(data)
        except OSError:
            pass  # refused while still sending
        socks.append(s)


def range_list(size):
    parts, n, length = [], 0, 0
    while length < (1000 << 10):
        part = f"{n}-{n}"
        parts.append(part)
        length += len(part) + 1
        n = (n + 2) % size
    return "bytes=" + ",".join(parts)


def fresh_requests(port, stop, out):
    """Times a fresh request every 20 ms until `stop`; in a process of its
    own, so that the clients of the mix cannot delay its clock."""
    latencies, failures = [], []
    while not stop.is_set():
        t = time.monotonic()
        try:
            status, _, _ = ft.raw_request(port, "/", limit=5)
        except OSError as e:
            status = str(e)
        latencies.append(time.monotonic() - t)
        if status != 200:
            failures.append(status)
        time.sleep(0.02)
    out.put((latencies, failures))


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build"))
    need = STREAMS + TINY_HEADS + RANGE_CLIENTS + HELD + 500
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4 * need + 256:
        sys.exit(f"the descriptor limit ({hard}) is too low: {4 * need + 256} needed")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    env = ft.Env(build)
    socks, p = [], None
    try:
        repo = env.repo("heavymix", pages=ft.BIG_PAGES)
        assets = os.path.join(repo, "assets")
        os.makedirs(assets, exist_ok=True)
        with open(os.path.join(assets, "big.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        tmp = env.tmpdir("heavymix")
        t0 = time.monotonic()
        p = env.start(repo, tmp)
        port = p.port
        ft.wait_for("the site to start", 180,
                    lambda: ft.STARTED in p.output or p.p.poll() is not None)
        first_build = time.monotonic() - t0
        pid = p.p.pid
        time.sleep(0.5)
        base = {"threads": serving.threads_of(pid), "rss": serving.rss_kib(pid)}
        peak = dict(base)
        stop = threading.Event()
        fresh_stop, fresh_out = multiprocessing.Event(), multiprocessing.Queue()
        fresh = multiprocessing.Process(target=fresh_requests, args=(port, fresh_stop, fresh_out))

        def sampler():
            while not stop.is_set() and p.p.poll() is None:
                try:
                    peak["threads"] = max(peak["threads"], serving.threads_of(pid))
                    peak["rss"] = max(peak["rss"], serving.rss_kib(pid))
                except OSError:
                    return
                time.sleep(0.02)

        threads = [threading.Thread(target=sampler, daemon=True)]
        threads[0].start()
        for _ in range(0 if "streams" in SKIP else STREAMS):
            s = connect(port)
            s.sendall(b"GET /file-change-stream HTTP/1.1\r\nHost: localhost\r\n\r\n")
            socks.append(s)
        ft.wait_for("the streams", 60,
                    lambda: "streams" in SKIP or ft.active_sessions(p) >= STREAMS, step=0.1)
        fresh.start()
        ranges = (f"GET /builds/assets/big.bin HTTP/1.1\r\nHost: localhost\r\n"
                  f"Range: {range_list(4 << 20)}\r\n\r\n").encode()
        send_all(socks, port, ranges, 0 if "ranges" in SKIP else RANGE_CLIENTS)
        tiny = serving.tiny_fields_head()
        tiny_thread = threading.Thread(
            target=send_all, args=(socks, port, tiny, 0 if "tiny" in SKIP else TINY_HEADS))
        tiny_thread.start()
        # The save, then the requests that wait for its rebuild.
        def builds_done():
            return p.count("Build succeeded.") + p.count("Build complete with")

        builds = builds_done()
        saved = time.monotonic()
        ft.edit(os.path.join(repo, "content", "bulk", "part-000", "page-0000.md"), "\nSaved.\n")
        held = []
        deadline = time.monotonic() + 20
        while "held" not in SKIP and time.monotonic() < deadline:
            s = connect(port)
            s.sendall(b"GET /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\n"
                      b"Connection: close\r\n\r\n")
            s.settimeout(0.2)
            try:
                s.recv(1)
                s.close()
            except socket.timeout:
                held.append(s)
                break
        send_all(held, port, b"GET /builds/manifest.json HTTP/1.1\r\nHost: localhost\r\n"
                 b"Connection: close\r\n\r\n", 0 if "held" in SKIP else HELD - len(held))
        answers = {}
        collecting = time.monotonic()

        def collect():
            answers["got"], answers["first"] = serving.collect_answers(held, 150)

        collector = threading.Thread(target=collect, daemon=True)
        collector.start()
        ft.wait_for("the rebuild", 120, lambda: builds_done() > builds, step=0.05)
        rebuild = time.monotonic() - saved
        collector.join(150)
        got = answers["got"]
        first = answers["first"]  # from the end of their sending
        statuses = [serving.status_of(got[s]) for s in held]
        tiny_thread.join(60)
        time.sleep(1)
        stop.set()
        fresh_stop.set()
        latencies, failures = fresh_out.get(timeout=30)
        fresh.join(10)
        for t in threads:
            t.join(10)
        print(f"tool: {base['threads']} threads, {base['rss'] // 1024} MiB before the mix")
        print(f"max threads {peak['threads']}, max RSS {peak['rss'] // 1024} MiB")
        print(f"fresh requests: {len(latencies)}, median {percentile(latencies, 0.5) * 1000:.1f} ms, "
              f"p99 {percentile(latencies, 0.99) * 1000:.1f} ms, "
              f"max {max(latencies, default=0) * 1000:.1f} ms, {len(failures)} failed {failures[:5]}")
        print(f"held requests: {len(held)}: {statuses.count(200)} got 200, "
              f"{statuses.count(503)} got 503, {sum(1 for s in held if not got[s])} got nothing, "
              f"answered {min((v for v in first.values() if v), default=0):.1f}-"
              f"{max((v for v in first.values() if v), default=0):.1f} s after they were sent, "
              f"{collecting - saved:.1f} s after the save")
        print(f"first build (start to served): {first_build:.1f} s, "
              f"rebuild (save to built): {rebuild:.1f} s, ratio {rebuild / first_build:.2f}")
        for s in held:
            s.close()
    except Exception:
        if p:
            print(f"the tool (status {p.p.poll()}) printed, last:\n{p.output[-3000:]}")
        raise
    finally:
        for s in socks:
            s.close()
        if p:
            p.stop()
        env.close()


if __name__ == "__main__":
    main()
