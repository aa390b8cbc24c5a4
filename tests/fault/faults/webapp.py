"""Fault tests of the web-application cache and its downloads.

- cachedir: a cache folder made first by another user (or writable by all,
  without root) with links to the author's files planted in it; the tool
  warns, uses a folder of its own, and the planted links and their targets
  stay unchanged; with both names taken so, the run starts all the same,
  says so in one line, serves from a folder it made for that run only and
  removes it at its end.
- twoinstances: two runs started together on an empty cache both start, and
  the cache ends intact (archive matching the manifest, no temporary files).
- manifest: an artifact server whose manifest never ends; the download is
  refused, the cached manifest stays, memory stays small and the run goes on.
- zipbomb: a small archive expanding far beyond a small tmpfs stops before a
  byte is written (skipped where no tmpfs can be mounted); an archive whose
  entries claim more than 1 GiB is refused and removed from the cache, so
  the next start downloads it again.
- staledownloads: download files left in the cache folder by ended runs are
  removed at the next start, while another instance's download in progress
  stays and completes.
"""

import os
import shutil
import signal
import subprocess
import threading
import hashlib
import http.server
import json
import zipfile

from faults.harness import (CACHE_NAME, STARTED, check, leftovers, log, raw_request, wait_for)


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
    with env.run(repo, tmp) as p:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        out = p.output
        check(f"a cache folder {how} is not used, and the warning names it",
              f"WRN Not using cache directory [{planted}], using [{own}] instead" in out and STARTED in out,
              out[-1500:])
        check("the tool's own cache folder has mode 0700 and an intact cache",
              os.path.isdir(own) and os.lstat(own).st_mode & 0o7777 == 0o700 and cache_is_intact(own)[0],
              f"{oct(os.lstat(own).st_mode) if os.path.exists(own) else 'missing'}")
    with open(victim) as f:
        check("the planted links' target is unchanged", f.read() == "the author's file")
    check("the planted folder is unchanged", snapshot(planted) == before)
    both_names_taken(env, repo, victim)


def plant_taken(path, victim):
    """A cache folder of another user (writable by all, without root) with a
    link to the author's file in it; gives how it is taken."""
    os.mkdir(path)
    os.symlink(victim, os.path.join(path, "previews.zip"))
    if os.geteuid() == 0:
        os.lchown(os.path.join(path, "previews.zip"), 65534, 65534)
        os.chown(path, 65534, 65534)
        os.chmod(path, 0o755)
        return "owned by uid 65534"
    os.chmod(path, 0o777)
    return "writable by all"


def both_names_taken(env, repo, victim):
    """Both names of the cache folder taken: the run starts and serves from a
    folder it made itself, says so in one line, and removes that folder at
    its end."""
    tmp = env.tmpdir("cachedir-both")
    planted = os.path.join(tmp, CACHE_NAME)
    own = f"{planted}-{os.geteuid()}"
    how = plant_taken(planted, victim)
    plant_taken(own, victim)
    before = (snapshot(planted), snapshot(own))
    with env.run(repo, tmp, what="a run without a cache folder of its own") as p:
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        out = p.output
        lines = [l for l in out.splitlines() if "Not using cache director" in l]
        made = [n for n in os.listdir(tmp) if n.startswith(os.path.basename(own) + "-")]
        mine = os.path.join(tmp, made[0]) if len(made) == 1 else None
        want = (f"WRN Not using cache directories [{planted}] and [{own}], using [{mine}] for this "
                "run only: the web app is downloaded at every start until one of them can be used")
        check(f"both cache names {how}: the run starts and says so in one line naming its own folder",
              STARTED in out and len(lines) == 1 and want in lines[0], "\n".join(lines) or out[-1500:])
        check("the run's own cache folder has mode 0700 and an intact cache",
              mine is not None and os.lstat(mine).st_mode & 0o7777 == 0o700 and cache_is_intact(mine)[0],
              f"made {made}")
        status, _, body = raw_request(p.port, "/")
        check("both cache names taken: the web application is served",
              status == 200 and b"<html" in body.lower(), f"GET / {status}")
    with open(victim) as f:
        check("both cache names taken: the planted links' target is unchanged",
              f.read() == "the author's file")
    check("both cache names taken: the planted folders are unchanged",
          (snapshot(planted), snapshot(own)) == before)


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
    with env.run(repo, tmp, download_url=art.url) as p:
        p.at_end(art.close)
        wait_for("the site to start", 60, lambda: STARTED in p.output or p.p.poll() is not None)
        hwm = vm_hwm_kib(p.p.pid)
        out = p.output
        check("an endless manifest is refused with a clear error and the run goes on",
              "the manifest is larger than 1 MiB" in out and STARTED in out, out[-1500:])
        check("memory stays small while refusing an endless manifest", 0 < hwm < 100 * 1024,
              f"peak {hwm} KiB, {art.sent >> 20} MiB sent")
        check("the cached manifest and archive are kept, and no temporary file is left",
              snapshot(cache) == before, str(sorted(os.listdir(cache))))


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


TESTS = {"cachedir": test_cachedir, "twoinstances": test_twoinstances, "manifest": test_manifest, "zipbomb": test_zipbomb, "staledownloads": test_staledownloads}
