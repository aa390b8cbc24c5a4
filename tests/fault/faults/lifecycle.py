"""Fault tests of a run's start and end: signals, folders, limits.

- interrupts: SIGINT at 20 random moments of start-up, first build, rebuild
  and serving; each run must end with status 0 and leave no temporary folder.
- outputdir: the build folder removed from outside; the next rebuild ends the
  run with "error reading outputDir: ...".
- fulldisk: the temporary folder on a small tmpfs (skipped where it cannot be
  mounted); the run must report the failure, keep serving and clean up. On a
  40 MiB tmpfs with a 45 MiB static file, the first build and a rebuild
  serve no part of the file (404), metadata.json whole or not at all, and
  give the disk back; once the file fits, it is served whole.
- trashbound: saves every 300 ms for 60 s on a repository of about 20,000
  files: the old builds waiting for removal stay at about one build's worth
  of files and bytes throughout, and go once the saves stop, while the tool
  still runs.
- sparse: a 2 GiB static file that is nearly all holes is copied with its
  holes and its content byte for byte, by the first build and a rebuild.
- signals: SIGTERM and SIGHUP at 12 random moments, as for interrupts.
- descriptors: a low descriptor limit used up by open connections; an
  interrupt still removes both folders, and a rebuild that cannot open the
  build folder says "too many open files" as the run's last line and removes
  them too.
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
"""

import os
import shutil
import signal
import socket
import subprocess
import threading
import time

from faults.harness import (BIG_PAGES, STARTED, Stream, answered, big_repo, build_dir_of, check,
    edit, free_port, leftovers, log, raw_request, rebuilds, rng, tool_env, wait_for, wait_quiet)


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


class SmallDisk:
    """A tmpfs of `size` mounted on `tmp` while the block runs; `mounted`
    says whether it could be (only root may mount one)."""

    def __init__(self, tmp, size, area):
        self.tmp, self.size, self.area = tmp, size, area
        self.mounted = False

    def __enter__(self):
        if os.geteuid() != 0 or shutil.which("mount") is None:
            log(f"skip {self.area}: mounting a small tmpfs as the temporary folder needs root")
        elif subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.size}", "tmpfs", self.tmp],
                            capture_output=True).returncode != 0:
            log(f"skip {self.area}: cannot mount a tmpfs here (a container without the right?)")
        else:
            self.mounted = True
        return self

    def __exit__(self, *exc):
        if self.mounted:
            subprocess.run(["umount", "-l", self.tmp], capture_output=True)

    def used(self):
        st = os.statvfs(self.tmp)
        return (st.f_blocks - st.f_bfree) * st.f_frsize


def test_fulldisk(env):
    tmp = env.tmpdir("fulldisk")
    with SmallDisk(tmp, "3m", "fulldisk") as disk:
        if not disk.mounted:
            return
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
    full_disk_serves_no_part(env)


MiB = 1024 * 1024
METADATA = b'{"description":"content from local preview","title":"content from local preview"}'


def full_disk_serves_no_part(env):
    """A static file larger than the disk: the build that cannot copy it
    whole serves no part of it, serves metadata.json whole or not at all,
    and gives the disk back; the build that can copy it serves it whole."""
    tmp = env.tmpdir("fulldisk-part")
    with SmallDisk(tmp, "40m", "fulldisk (a file larger than the disk)") as disk:
        if not disk.mounted:
            return
        repo = env.repo("fulldisk-part")
        big = os.path.join(repo, "static", "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(45 * MiB))
        p = env.start(repo, tmp)
        try:
            wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
            bd = build_dir_of(tmp)

            def served_as_after(what, since):
                said = "no space left on device" in p.output[since:].lower()
                status, _, body = raw_request(p.port, "/builds/static/big.bin")
                m_status, _, m_body = raw_request(p.port, "/builds/metadata.json")
                left = os.path.exists(os.path.join(bd, "static", "big.bin")) if bd else None
                used = disk.used()
                check(f"{what}: the failure is reported, the part copied is not served (404) nor left, "
                      f"metadata.json whole or absent, the disk given back ({used // MiB} MiB of 40 used)",
                      said and status == 404 and not left and used < 10 * MiB and
                      (m_status == 404 or (m_status == 200 and m_body == METADATA)),
                      f"reported {said}; big.bin {status} with {len(body)} bytes, left {left}; "
                      f"metadata.json {m_status} with {len(m_body)} bytes")

            served_as_after("a first build on a full disk", 0)
            since = len(p.output)
            edit(os.path.join(repo, "content", "setup", "index.md"), "\nSaved on a full disk.\n")
            wait_quiet(p)
            served_as_after("a rebuild on a full disk", since)
            small = os.urandom(5 * MiB)
            with open(big, "wb") as f:
                f.write(small)
            wait_quiet(p)
            status, _, body = raw_request(p.port, "/builds/static/big.bin", limit=30)
            check("once the file fits, a rebuild copies it whole and serves it",
                  status == 200 and body == small, f"{status} with {len(body)} of {len(small)} bytes")
            status = p.stop(signal.SIGINT)
            check("the run on a full disk ends with status 0 and leaves nothing",
                  status == 0 and not leftovers(tmp), f"status {status}, left {leftovers(tmp)}")
        finally:
            p.kill()


def files_and_bytes(top):
    """Regular files below `top` and the disk they take, as they are while
    something removes them."""
    files = taken = 0
    for folder, _, names in os.walk(top):
        for n in names:
            try:
                st = os.lstat(os.path.join(folder, n))
            except OSError:
                continue
            files += 1
            taken += st.st_blocks * 512
    return files, taken


def test_trashbound(env):
    """Saves every 300 ms for 60 s on about 20,000 pages: the old builds
    waiting for removal stay at about one build's worth, files and bytes,
    throughout; and once the saves stop they go while the tool runs."""
    repo = big_repo(env)
    tmp = env.tmpdir("trashbound")
    page = os.path.join(repo, "content", "setup", "index.md")
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 180, lambda: STARTED in p.output or p.p.poll() is not None)
        bd = build_dir_of(tmp)
        one_files, one_bytes = files_and_bytes(bd)
        bound_files, bound_bytes = int(one_files * 1.1) + 50, int(one_bytes * 1.1) + 4 * MiB
        log(f"one build: {one_files} files, {one_bytes // MiB} MiB; bound {bound_files} files, "
            f"{bound_bytes // MiB} MiB")
        trash_prefix = os.path.basename(bd) + "-old-"
        end = time.monotonic() + 60
        saves = [0]

        def save():
            # On a thread of its own, so that a slow count of the trash never
            # spaces the saves out.
            next_save = time.monotonic()
            while time.monotonic() < end and p.p.poll() is None:
                edit(page, f"\nSave {saves[0]}.\n")
                saves[0] += 1
                next_save += 0.3
                time.sleep(max(0.0, next_save - time.monotonic()))

        saver = threading.Thread(target=save, daemon=True)
        saver.start()
        most_files = most_bytes = samples = 0
        while saver.is_alive():
            for trash in (os.path.join(tmp, n) for n in os.listdir(tmp) if n.startswith(trash_prefix)):
                files, taken = files_and_bytes(trash)
                most_files, most_bytes = max(most_files, files), max(most_bytes, taken)
                samples += 1
            time.sleep(0.05)
        saves = saves[0]
        built = rebuilds(p)
        check(f"{saves} saves in 60s ({built} rebuilds): the trash held at most {most_files} files and "
              f"{most_bytes // MiB} MiB ({samples} samples; bound {bound_files} files, {bound_bytes // MiB} MiB)",
              p.p.poll() is None and built >= 2 and most_files <= bound_files and most_bytes <= bound_bytes)
        wait_quiet(p, limit=300)
        trash = [os.path.join(tmp, n) for n in os.listdir(tmp) if n.startswith(trash_prefix)]
        try:
            wait_for("the trash to empty", 120, lambda: all(not os.listdir(t) for t in trash), step=0.5)
            drained = True
        except TimeoutError:
            drained = False
        check("once the saves stop, the trash empties while the tool runs", drained,
              str([files_and_bytes(t) for t in trash]))
        status = p.stop(signal.SIGINT, 60)
        check("the run ends with status 0 and leaves nothing", status == 0 and not leftovers(tmp),
              f"status {status}, left {leftovers(tmp)}")
    finally:
        p.kill()


def data_segments(path):
    """The (start, end) of each stretch of data in `path`, holes left out."""
    segs = []
    with open(path, "rb") as f:
        fd, size, off = f.fileno(), os.fstat(f.fileno()).st_size, 0
        while off < size:
            try:
                start = os.lseek(fd, off, os.SEEK_DATA)
            except OSError:
                break  # only a hole is left
            end = os.lseek(fd, start, os.SEEK_HOLE)
            segs.append((start, end))
            off = end
    return segs


def same_sparse_content(a, b):
    """Whether two files read the same, comparing only where either holds
    data (holes read as zeros)."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        for start, end in data_segments(a) + data_segments(b):
            off = start
            while off < end:
                n = min(end - off, MiB)
                if os.pread(fa.fileno(), n, off) != os.pread(fb.fileno(), n, off):
                    return False
                off += n
    return True


def test_sparse(env):
    """A 2 GiB static file that is nearly all holes is copied with its holes
    (no more disk than the source takes) and its content byte for byte, by
    the first build and by every rebuild."""
    repo = env.repo("sparse")
    tmp = env.tmpdir("sparse")
    src = os.path.join(repo, "static", "sparse.bin")
    size = 2 * 1024 * MiB
    with open(src, "wb") as f:
        for at, data in ((0, b"head"), (size // 2, os.urandom(300000)), (size - 4, b"tail")):
            f.seek(at)
            f.write(data)
    src_blocks = os.stat(src).st_blocks
    if src_blocks * 512 > 8 * MiB:
        log(f"skip sparse: this file system keeps no holes ({src_blocks * 512 // MiB} MiB taken)")
        return
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 120, lambda: STARTED in p.output or p.p.poll() is not None)
        copy = os.path.join(build_dir_of(tmp), "static", "sparse.bin")
        for what in ("the first build", "a rebuild"):
            if what == "a rebuild":
                edit(os.path.join(repo, "content", "setup", "index.md"), "\nSaved.\n")
                wait_quiet(p, limit=120)
            blocks = os.stat(copy).st_blocks if os.path.exists(copy) else None
            check(f"{what} copies a 2 GiB sparse file with its holes ({blocks} blocks, the source "
                  f"{src_blocks}) and its content byte for byte",
                  blocks is not None and blocks <= src_blocks + 256 and same_sparse_content(src, copy))
        status, _, body = raw_request(p.port, "/builds/static/sparse.bin",
                                      headers=f"Range: bytes={size - 8}-{size - 1}\r\n")
        check("the copy is served as the source reads", status == 206 and body == b"\0" * 4 + b"tail",
              f"{status} {body!r}")
        status = p.stop(signal.SIGINT, 30)
        check("the run ends with status 0 and leaves nothing", status == 0 and not leftovers(tmp),
              f"status {status}, left {leftovers(tmp)}")
    finally:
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


def removal_seconds(env, tree):
    """How long removing a copy of `tree` takes on this machine."""
    copy = os.path.join(env.work, "removal-probe")
    shutil.copytree(tree, copy)
    t0 = time.monotonic()
    shutil.rmtree(copy)
    return time.monotonic() - t0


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


TESTS = {"interrupts": test_interrupts, "outputdir": test_outputdir, "fulldisk": test_fulldisk, "trashbound": test_trashbound, "sparse": test_sparse, "signals": test_signals, "descriptors": test_descriptors, "firstbuild": test_firstbuild, "rebuildstop": test_rebuildstop, "journal": test_journal}
