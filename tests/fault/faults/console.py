"""Fault tests of the tool's console: one that is paused, one that closes.

- pausedconsole: standard output and error a full pipe that nobody reads,
  in the watch mode and in the ENTER mode, on a repository whose builds
  write metric lines too: every save (every ENTER) still
  reaches a reload stream as "data: go", requests that flood the console
  with lines are answered, and once the pipe is read it shows, with no
  later line to carry it, the count of the lines dropped and after it the
  newest build's outcome whole; SIGINT then ends the run with status 0 and
  no folder left.
- closedconsole: standard output a pipe into `head -3`, which closes it, on
  a repository whose builds write metric lines too: the run goes on serving
  and rebuilding, uses next to no processor time while it waits (no write
  is retried), and SIGINT removes its folders
  with status 0. Standard output, and standard input with it, closed at
  the start: they are /dev/null in the run, which serves and rebuilds.
"""

import contextlib
import fcntl
import json
import os
import re
import signal
import subprocess
import time

from faults.harness import (Stream, answered, check, edit, fill_pipe, free_port, leftovers,
    raw_request, tool_env, wait_for)


# The findings of the last save: pages whose names are no page names.
FINAL_PAGES = ("+final one.md", "+final two.md", "+final three.md")


# An event parameter, so that every build writes metric lines on standard
# output too.
EVENT_PARAMETER = ("eventParameters:\n  greeting:\n    label: Greeting\n"
                   "    description: Said first\n    type: string\n    defaultValue: hello\n")


@contextlib.contextmanager
def run_of(env, name, extra=(), stdin=subprocess.DEVNULL, stdout=None, preexec_fn=None,
           spec_extra=""):
    """A run of the tool on a copy of the sample (with `spec_extra` at the
    end of its content spec), with standard output and error `stdout`;
    gives (process, repository, temporary folder, port) and kills what is
    left of it at the end."""
    repo = env.repo(name)
    edit(os.path.join(repo, "contentspec.yaml"), spec_extra)
    tmp = env.tmpdir(name)
    port = free_port()
    p = subprocess.Popen([env.tool, "-input", repo, "-port", str(port),
                          "-download-url", f"http://127.0.0.1:{env.server_port}", *extra],
                         env=tool_env(tmp), stdin=stdin, stdout=stdout, stderr=stdout,
                         preexec_fn=preexec_fn)
    try:
        wait_for("the site to answer", 60, lambda: answered(port) or p.poll() is not None)
        yield p, repo, tmp, port
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(5)


def interrupt_cleanly(name, p, tmp):
    """SIGINT ends the run with status 0 and no folder left."""
    p.send_signal(signal.SIGINT)
    try:
        status = p.wait(10)
    except subprocess.TimeoutExpired:
        status = None
    check(f"{name}: SIGINT ends the run with status 0 and removes its folders",
          status == 0 and not leftovers(tmp), f"status {status}, left {leftovers(tmp)}")


def reloads(stream, save, n, what):
    """`n` saves, each of which must reach the stream; gives how many did."""
    got = 0
    for k in range(n):
        before = len(stream.events)
        save(k)
        try:
            wait_for(f"{what} {k + 1} to reach the stream", 15,
                     lambda: len(stream.events) > before)
        except TimeoutError:
            break
        got += 1
        time.sleep(0.2)
    return got


def flood(port):
    """Requests whose lines fill the console backlog: 64 with lines of 8 KB,
    then 200 with short ones for the room that is left; gives how many were
    answered of how many."""
    targets = [f"/builds/{i:03d}" + "x" * 8000 for i in range(64)]
    targets += [f"/builds/s{i:03d}" for i in range(200)]
    answered_ = 0
    for target in targets:
        try:
            status, _, _ = raw_request(port, target, limit=5)
        except OSError:
            break  # a server held up by its console: the rest would be too
        answered_ += status == 404
    return answered_, len(targets)


def messages(r, done, limit=20):
    """Reads the pipe until `done(messages)` holds (bounded); gives the
    messages of the JSON lines read, in order."""
    os.set_blocking(r, False)
    buf = b""
    end = time.monotonic() + limit
    out = []
    while time.monotonic() < end:
        try:
            chunk = os.read(r, 65536)
        except BlockingIOError:
            chunk = None
        if chunk == b"":
            break
        if chunk:
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for line in lines:
                try:
                    out.append(json.loads(line.lstrip(b"j"))["message"])
                except (ValueError, KeyError, TypeError):
                    pass
            if done(out):
                break
        else:
            time.sleep(0.02)
    return out


OUTCOME = re.compile(r"Build complete with (\d+) errors/warnings/tip\(s\) below:")


def final_outcome_at(msgs):
    """Where the newest outcome begins, and how many findings it has
    ((-1, 0) when there is none)."""
    for i in range(len(msgs) - 1, -1, -1):
        m = OUTCOME.fullmatch(msgs[i])
        if m:
            return i, int(m.group(1))
    return -1, 0


def shown_whole(msgs):
    """Whether the newest outcome is there with every finding of the last
    save."""
    at, n = final_outcome_at(msgs)
    findings = msgs[at + 1:at + 1 + n]
    return at >= 0 and len(findings) == n and all(
        any(page in f for f in findings) for page in FINAL_PAGES)


def clipped(msgs):
    return [m[:100] for m in msgs]


def paused_console(env, mode):
    """One run with its console a full pipe, in the watch mode or the ENTER
    mode."""
    enter = mode == "ENTER mode"
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
    extra = ("-debug", "-disable-refresh") if enter else ("-debug",)
    name = f"paused-{'enter' if enter else 'watch'}"
    stream = None
    try:
        with run_of(env, name, extra=extra, stdin=subprocess.PIPE if enter else subprocess.DEVNULL,
                    stdout=w, spec_extra=EVENT_PARAMETER) as (p, repo, tmp, port):
            os.close(w)
            w = None
            fill_pipe(r)
            stream = Stream(port)
            time.sleep(1.0)  # registered with the broker
            page = os.path.join(repo, "content", "setup", "index.md")

            def save(k):
                edit(page, f"\nSaved {k}.\n")
                if enter:
                    p.stdin.write(b"\n")
                    p.stdin.flush()
            saved = reloads(stream, save, 4, "save")
            flooded, asked = flood(port)

            def final(_):
                for f in FINAL_PAGES:
                    edit(os.path.join(repo, "content", f), "---\ntitle: Final\n---\n")
                save(99)
            last = reloads(stream, final, 1, "the last save")
            check(f"paused console, {mode}: saves reach the reload stream and requests are "
                  f"answered while nobody reads the console",
                  saved == 4 and last == 1 and flooded == asked and p.poll() is None,
                  f"{saved} of 4 saves and {last} of 1 last save reloaded, {flooded} of {asked} "
                  f"requests answered")
            time.sleep(1.0)  # whatever the last rebuild logs is in
            msgs = messages(r, lambda m: shown_whole(m) and any(" console lines were dropped" in x
                                                                 for x in m))
            counts = [i for i, m in enumerate(msgs) if " console lines were dropped" in m]
            at, _ = final_outcome_at(msgs)
            check(f"paused console, {mode}: once read, the console shows the count of dropped "
                  f"lines and after it the newest outcome whole",
                  counts and 0 <= counts[-1] < at and shown_whole(msgs),
                  f"counts at {counts}, newest outcome at {at}, last lines {clipped(msgs[-6:])}")
            interrupt_cleanly(f"paused console, {mode}", p, tmp)
    finally:
        if stream is not None:
            stream.close()
        os.close(r)
        if w is not None:
            os.close(w)


def test_pausedconsole(env):
    paused_console(env, "watch mode")
    paused_console(env, "ENTER mode")


def serves_and_rebuilds(what, port, repo):
    """A save reaches a reload stream and the site still answers."""
    stream = Stream(port)
    try:
        time.sleep(1.0)
        page = os.path.join(repo, "content", "setup", "index.md")
        got = reloads(stream, lambda k: edit(page, f"\nAgain {k}.\n"), 2, "save")
    finally:
        stream.close()
    status, _, body = raw_request(port, "/")
    check(f"{what}: the run goes on serving and rebuilding",
          got == 2 and status == 200 and b"<html" in body.lower(),
          f"{got} of 2 saves reloaded, GET / {status}")


def cpu_seconds(pid):
    """The processor time a process has used so far (user and system)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu(pid, seconds=2.0):
    """The processor time a waiting run uses in `seconds`: next to nothing,
    unless a write to its console is retried in a loop."""
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return cpu_seconds(pid) - before


def test_closedconsole(env):
    r, w = os.pipe()
    head = subprocess.Popen(["head", "-3"], stdin=r, stdout=subprocess.DEVNULL)
    os.close(r)
    try:
        # Event parameters, so that every rebuild writes metric lines into
        # the closed console too.
        with run_of(env, "closed-head", stdout=w, spec_extra=EVENT_PARAMETER) as (p, repo, tmp, port):
            os.close(w)
            w = None
            head.wait(10)
            serves_and_rebuilds("| head -3", port, repo)
            check("| head -3: the run is still going", p.poll() is None, f"status {p.poll()}")
            used = idle_cpu(p.pid)
            check("| head -3: once the console has closed, a waiting run writes nothing in a loop",
                  used < 0.5, f"{used:.2f}s of processor time in 2s")
            interrupt_cleanly("| head -3", p, tmp)
    finally:
        if head.poll() is None:
            head.kill()
            head.wait(5)
        if w is not None:
            os.close(w)
    for closed in ((1,), (0, 1)):
        shell = " ".join(f"{fd}<&-" if fd == 0 else f"{fd}>&-" for fd in closed)

        def close_them():
            for fd in closed:
                os.close(fd)
        with run_of(env, f"closed-{len(closed)}", stdout=subprocess.DEVNULL,
                    preexec_fn=close_them) as (p, repo, tmp, port):
            fds = {fd: os.readlink(f"/proc/{p.pid}/fd/{fd}") for fd in closed}
            check(f"{shell}: each closed standard descriptor is /dev/null in the run",
                  all(t == "/dev/null" for t in fds.values()), str(fds))
            serves_and_rebuilds(shell, port, repo)
            interrupt_cleanly(shell, p, tmp)


TESTS = {"pausedconsole": test_pausedconsole, "closedconsole": test_closedconsole}
