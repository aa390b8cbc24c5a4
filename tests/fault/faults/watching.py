"""Fault tests of change watching: editors, git, renames, file systems.

- soak: a scripted editing session on a repository of 3,000 pages: saves
  during rebuilds, renamed folders and re-created old names, folders made and
  removed while being walked, pages removed and renamed, folders removed and
  moved out, copies and moves with kept times, the content folder replaced
  whole, a burst that overflows the watcher's queue, contentspec.yaml deleted
  and written anew, atomic editor saves. After each step, once the tool is
  quiet, every page and static file on disk is served under /builds/ as it is
  on disk, none that was removed is served, and every open reload stream got
  an event.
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
- toplinks: a repository whose `assets` links to "/" and whose `static`
  links to a folder outside serves and copies neither, and says why; one
  whose `content`, `static` and `assets` link to folders inside it works.
- coarsetimes: a repository on an ext4 with 1-second times (128-byte inodes
  on a loop device; as root, skipped where it cannot be mounted): saves of
  the same size to an idle preview and 0.01 to 0.06 s after a rebuild read
  the content spec all reach the preview, and no save gives more than two
  rebuilds.
- skewedclock: the same on a pass-through FUSE file system whose clock is
  10 s behind this machine's (skipped without FUSE).
- skewedahead: the same with that clock five minutes ahead.
- fatlike: the same on that file system with 2-second times 1 s behind.
- freshclone: a repository of 3,000 pages cloned with git just before the
  start, on this machine's file system and on the ext4 with 1-second times:
  one build and no change detected in the seconds after it; then a same-size
  save of contentspec.yaml during the rebuild of another is shown.
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import http.client

from faults.harness import (BUILD_OUTCOMES, Proc, REPO, STARTED, Stream, active_sessions,
    build_dir_of, close_all, check, edit, leftovers, log, raw_request, rebuilds, rng, tool_env, wait_for,
    wait_quiet)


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
    streams = []
    # Paths removed on the way, which /builds/ must no longer serve.
    gone = []
    backup = os.path.join(env.work, "soak", "backup")
    os.makedirs(backup)
    with env.run(repo, tmp, what="soak: the run") as p:
        p.at_end(lambda: close_all(streams))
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
    with env.run(repo, tmp, what="removals: the run") as p:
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
    with env.run(repo, tmp, what="topfolders: the run") as p:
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
    with env.run(repo, tmp) as p:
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
    with env.run(repo, tmp) as p:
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
    """tests/fault/shifted_fs.py mounted at `mount` over a folder of its own
    (`source`), its clock moved by `offset` seconds and rounded down to
    `granule`; with `ctime_follows_mtime` it shows the modification time as
    the change time; `extra` are further options of the file system."""

    def __init__(self, env, name, offset, granule=0.0, ctime_follows_mtime=False, extra=()):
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
                          "--granule", str(granule)]
                         + (["--ctime-follows-mtime"] if ctime_follows_mtime else []) + list(extra),
                         os.environ.copy())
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
    """True when the built manifest names the product as the content spec now does."""
    with open(spec, "rb") as f:
        product = re.search(rb"product: (Save mark .)", f.read()).group(1)
    status, manifest = site.get("/builds/manifest.json")
    return status == 200 and product in manifest


@contextlib.contextmanager
def tool_run(p, name):
    """The body of a test on the running tool `p`: then the run must end with
    status 0 at an interrupt; the tool's last output is shown when the body
    fails, and the tool never outlives the test."""
    try:
        yield
        status = p.stop(signal.SIGINT)
        check(f"{name}: the run ends with status 0", status == 0, f"status {status}")
    except Exception:
        log(f"{name}: the tool's last output:\n" + p.output[-1500:])
        raise
    finally:
        p.kill()


def on_coarse_ext4(env, name, row):
    """Runs `row(env, name, mount)` on an ext4 with 1-second times, or says
    why it is skipped."""
    fs_ = LoopExt4(env, name)
    try:
        if fs_.reason:
            log(f"skip {name}: {fs_.reason}")
            return
        row(env, name, fs_.mount)
    finally:
        fs_.close()


def saves_reach_preview(env, name, where, pages=3000):
    """Same-size saves of contentspec.yaml on the file system mounted at
    `where`: three to an idle preview, ten 0.01 to 0.06 s after a rebuild that
    an earlier save began has read it; every save must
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
    with tool_run(p, name):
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
            # A rebuild keeps the copies of unchanged pages and would end
            # before the second save; with every page's times new it copies
            # them all, as after a checkout.
            for dirpath, _, files in os.walk(os.path.join(repo, "content", "bulk")):
                for f in files:
                    os.utime(os.path.join(dirpath, f))
            k += 1
            same_size_save(page, k)
            reads = OpenWatch(page)
            try:
                wait_for("a rebuild to begin", 5, lambda: rebuilds(p) > n or p.p.poll() is not None)
                began = time.monotonic()
                # The second save comes once the rebuild has read the content spec,
                # so that it needs a rebuild of its own.
                if not reads.opened(30):
                    raise TimeoutError("the rebuild did not read contentspec.yaml")
            except TimeoutError:
                busy_lost += 1  # the save that was to begin the rebuild is lost already
                continue
            finally:
                reads.close()
            # A full rebuild of these pages ends some 0.1 s after the read.
            time.sleep(rng.uniform(0.01, 0.06))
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
            f"rebuilds each); saves 0.01-0.06 s after a rebuild read it: {10 - busy_lost} of 10 shown "
            f"(at most {busy_most} rebuilds for two saves; {busy_short} rebuilds ended before the save; "
            f"longest {longest:.2f}s)")
        check(f"{name}: every save to an idle preview is shown", idle_lost == 0, f"{idle_lost} of 3 lost")
        check(f"{name}: every save made during a rebuild is shown", busy_lost == 0, f"{busy_lost} of 10 lost")
        check(f"{name}: no save gives more than two rebuilds", idle_most <= 2 and busy_most <= 3,
              f"idle {idle_most}, during a rebuild {busy_most} for two saves")
        # Kept copies make rebuilds short: half the rounds saving into a
        # running rebuild still try the case.
        check(f"{name}: the rebuilds lasted past the saves made during them", busy_short <= 5,
              f"{busy_short} of 10 ended first")


def test_coarsetimes(env):
    on_coarse_ext4(env, "coarsetimes", saves_reach_preview)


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


def checkout(env, name, where, pages):
    """A repository of `pages` generated pages cloned with git into `where`
    (copied where git is missing): every file is written just now."""
    source = env.repo(name + "-source", pages=pages)
    spec = os.path.join(source, "contentspec.yaml")
    with open(spec) as f:
        text = f.read()
    with open(spec, "w") as f:
        f.write(text.replace(SAMPLE_PRODUCT, "Save mark A"))
    repo = os.path.join(where, name, "repo")
    if shutil.which("git") is None:
        log(f"{name}: no git here; the repository is copied instead")
        shutil.copytree(source, repo)
        return repo
    git = ["git", "-c", "user.name=Fault Test", "-c", "user.email=fault@example.com",
           "-c", "init.defaultBranch=main"]
    for argv in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "pages"]):
        subprocess.run(git + argv, cwd=source, check=True, capture_output=True)
    subprocess.run(git + ["clone", "-q", source, repo], check=True, capture_output=True)
    return repo


def fresh_clone_row(env, name, where, pages=3000):
    """Starts the tool on a repository cloned just before: one build and no
    change detected for a few seconds; then same-size saves of
    contentspec.yaml, the second once the rebuild of the first has read it,
    reach the preview."""
    repo = checkout(env, name, where, pages)
    spec = os.path.join(repo, "contentspec.yaml")
    tmp = env.tmpdir(name + "-tmp")
    p = env.start(repo, tmp)
    with tool_run(p, name):
        wait_for("the site to start", 120, lambda: STARTED in p.output or p.p.poll() is not None)
        # Ten ticks; the walk that sets up the watches meets every file.
        time.sleep(3)
        outcomes = sum(p.output.count(t) for t in BUILD_OUTCOMES)
        detected = re.findall(r"File change detected in \d+ file\(s\)", p.output)
        check(f"{name}: a fresh clone is built once", outcomes == 1 and not detected,
              f"{outcomes} builds; {detected[:3]}")
        site = Site(p.port)
        n, built = rebuilds(p), outcomes
        same_size_save(spec, 1)
        reads = OpenWatch(spec)
        try:
            wait_for("a rebuild to begin", 10, lambda: rebuilds(p) > n or p.p.poll() is not None)
            read = reads.opened(30)
        finally:
            reads.close()
        was = os.stat(spec)
        same_size_save(spec, 2)
        now = os.stat(spec)
        kept = (was.st_mtime_ns, was.st_ctime_ns) == (now.st_mtime_ns, now.st_ctime_ns)
        wait_for("the rebuild to end", 60, lambda: sum(p.output.count(t) for t in BUILD_OUTCOMES) > built)
        wait_quiet(p)
        check(f"{name}: a same-size save during the rebuild of another is shown",
              read and shown(site, spec),
              f"read {read}; times {'kept' if kept else 'moved'}; {rebuilds(p) - n} rebuilds")
        # As in saves_reach_preview: the first's rebuild and at most two more.
        check(f"{name}: two saves give at most three rebuilds", 1 <= rebuilds(p) - n <= 3,
              f"{rebuilds(p) - n} rebuilds")


def test_freshclone(env):
    fresh_clone_row(env, "freshclone", env.work)
    # One-second times: everything the clone wrote in its last two seconds
    # may change again without its times moving.
    on_coarse_ext4(env, "freshclone-coarse", fresh_clone_row)


TESTS = {"soak": test_soak, "removals": test_removals, "topfolders": test_topfolders, "unreadable": test_unreadable, "toplinks": test_toplinks, "coarsetimes": test_coarsetimes, "skewedclock": test_skewedclock, "skewedahead": test_skewedahead, "fatlike": test_fatlike, "freshclone": test_freshclone}
