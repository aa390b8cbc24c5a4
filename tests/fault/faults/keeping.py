"""Rebuilds that keep what is unchanged, on the real tool with its watcher.

keptcopies: random changes of every kind (pages added, edited with and
without a change of size, their modification time put back, removed,
renamed and moved; folders moved out and back in; a page replaced by a
folder; static files added, edited, replaced by folders, their permissions
changed; links), each followed by a save of content/index.md and the
rebuild it begins. After each, the running tool's build folder must hold,
entry by entry and byte by byte (node ids of manifest.json aside), what a
second run of the tool builds from the same repository into its own empty
folder.

Then the rows of ROWS, each on the file system it needs and checked the same
way once the reload stream said "go" and the tool is quiet:
- a chmod 600 in the time step of the write before it, while that write's
  rebuild runs (on one-second times: a loop-mounted ext4 with 128-byte
  inodes, and shifted_fs.py with --granule 1);
- a page written A, then B of the same size once its rebuild began and
  before it read the page, then A again once read, all in one time step;
- a file written X, then Y through one shared map whose page stays dirty, so
  that its times do not move for Y (on this machine's file system; found by
  the idle check);
- a same-size edit whose times are put back, where the change time follows
  the modification time (shifted_fs.py --ctime-follows-mtime);
- a double save (the page emptied, 30 ms later its text again) while a
  rebuild runs, on one-second times;
- the ENTER mode (-disable-refresh) on the file system whose change time
  follows the modification time: a same-size edit, times put back, ENTER;
- a static folder replaced by a file while the tool runs.
Where a file system cannot be mounted here, its rows are skipped and say why.
"""

import contextlib
import mmap
import os
import random
import re
import shutil
import stat
import time

from .harness import BUILD_OUTCOMES, SEED, STARTED, Stream, check, log, rebuilds, wait_for, wait_quiet
from .watching import LoopExt4, OpenWatch, ShiftedFS, page_text, rebuilt_after, tool_run, warm_up

IDS = re.compile(rb'"id": *"[0-9a-f-]{36}"')


def same_size_edit(path, at):
    """Flips the byte `at` from the end between x and y, and puts the file's
    times back as they were."""
    st = os.stat(path)
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        data[at] = ord("x") if data[at] != ord("x") else ord("y")
        f.seek(0)
        f.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return st


def tree_of(top):
    """Every entry below `top`: kind and mode, and a file's bytes."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, top)
            if rel == "metadata.json":
                continue
            st = os.lstat(path)
            what = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
                if rel == "manifest.json":
                    data = IDS.sub(b'"id": ""', data)
                what += (data,)
            tree[rel] = what
    return tree


def difference(got, want):
    for rel in sorted(want):
        if rel not in got:
            return f"missing {rel}"
        if got[rel] != want[rel]:
            return f"differs {rel}: {got[rel][:2]} against {want[rel][:2]}"
    for rel in sorted(got):
        if rel not in want:
            return f"left over {rel}"
    return ""


def build_folder(tmp):
    """The run's build folder (not the trash beside it)."""
    dirs = [n for n in os.listdir(tmp) if n.startswith("buildassets") and "-old-" not in n]
    return os.path.join(tmp, dirs[0]) if len(dirs) == 1 else None


def full_build(env, repo, name):
    """The tree of a build of `repo` into an empty folder, by another run."""
    tmp = env.tmpdir(name)
    p = env.start(repo, tmp, extra=("-disable-refresh",))
    try:
        wait_for("the second run to start", 120,
                 lambda: STARTED in p.output or p.p.poll() is not None)
        d = build_folder(tmp)
        return tree_of(d) if d else {}
    finally:
        p.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def changes(repo, rng):
    content, static = os.path.join(repo, "content"), os.path.join(repo, "static")
    away = os.path.join(os.path.dirname(repo), "away")
    count = [0]

    def pages():
        out = []
        for dirpath, _, files in os.walk(os.path.join(content, "bulk")):
            out += [os.path.join(dirpath, f) for f in files
                    if f.endswith(".md") and not f.startswith("index")]
        return sorted(out)

    def folders():
        return sorted(d for d, _, _ in os.walk(os.path.join(content, "bulk")))

    def fresh():
        count[0] += 1
        return count[0]

    def add():
        d = rng.choice(folders())
        with open(os.path.join(d, f"new-{fresh()}.md"), "w") as f:
            f.write(page_text(f"New {count[0]}"))

    def same_size():
        same_size_edit(rng.choice(pages()), -2)

    def edit():
        with open(rng.choice(pages()), "w") as f:
            f.write(page_text(f"Edited {fresh()}", "Longer than before.\n" * 3))

    def remove():
        os.remove(rng.choice(pages()))

    def move():
        p = rng.choice(pages())
        os.rename(p, os.path.join(rng.choice(folders()), f"moved-{fresh()}.md"))

    def move_folder():
        if os.path.exists(away):
            os.rename(away, os.path.join(content, "bulk", f"back-{fresh()}"))
        else:
            os.rename(rng.choice(folders()[1:]), away)

    def page_to_folder():
        p = rng.choice(pages())
        os.remove(p)
        os.makedirs(p)
        with open(os.path.join(p, "index.md"), "w") as f:
            f.write(page_text("A folder now"))

    def static_file():
        path = os.path.join(static, f"s{rng.randrange(3)}", f"f{rng.randrange(3)}.txt")
        if os.path.isdir(path):
            shutil.rmtree(path)
        # The folder may be a file since static_to_folder.
        if os.path.isfile(os.path.dirname(path)):
            os.remove(os.path.dirname(path))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("s" * rng.randrange(4000))

    def static_to_folder():
        path = os.path.join(static, "s0")
        if os.path.isdir(path):
            shutil.rmtree(path)
            with open(path, "w") as f:
                f.write("a file now\n")
        else:
            if os.path.exists(path):
                os.remove(path)
            os.makedirs(os.path.join(path, "inner"))
            with open(os.path.join(path, "inner", "x.txt"), "w") as f:
                f.write("inside\n")

    def permissions():
        for dirpath, _, files in os.walk(static):
            for f in files:
                os.chmod(os.path.join(dirpath, f), rng.choice((0o600, 0o644, 0o640)))

    def link():
        target = rng.choice(pages())
        path = os.path.join(rng.choice(folders()), f"linked-{fresh()}.md")
        os.symlink(target, path)

    return [add, same_size, edit, remove, move, move_folder, page_to_folder, static_file,
            static_to_folder, permissions, link]


def test_keptcopies(env):
    rng = random.Random(SEED)
    repo = env.repo("keptcopies", pages=200)
    os.makedirs(os.path.join(repo, "static", "s1"), exist_ok=True)
    tmp = env.tmpdir("keptcopies")
    p = env.start(repo, tmp)
    try:
        wait_for("the site to start", 120, lambda: STARTED in p.output or p.p.poll() is not None)
        index = os.path.join(repo, "content", "index.md")
        warm_up(p, index)
        kinds = changes(repo, rng)
        problems = []
        for step in range(14):
            did = []
            for change in rng.sample(kinds, rng.choice((1, 1, 2))):
                change()
                did.append(change.__name__)
            rebuilt = rebuilt_after(p, lambda: open(index, "a").write(f"\nSaved {step}.\n"))
            wait_quiet(p)
            if not rebuilt or p.p.poll() is not None:
                problems.append(f"step {step} ({', '.join(did)}): no rebuild")
                break
            got = tree_of(build_folder(tmp))
            diff = difference(got, full_build(env, repo, f"keptfull{step}"))
            if diff:
                problems.append(f"step {step} ({', '.join(did)}): {diff}")
                break
            log(f"keptcopies: step {step} ({', '.join(did)}) as built anew")
        check("keptcopies: every rebuild as a build into an empty folder", not problems,
              "; ".join(problems))
    finally:
        p.stop()


# A rebuild that copies them all lasts long enough to save during it; through
# FUSE each copy costs more.
ROW_PAGES = {"own": 300, "ext4": 300, "second": 150, "ctime": 150}


def outcomes(p):
    return sum(p.output.count(t) for t in BUILD_OUTCOMES)


def step_begun():
    """Waits until a second has just begun: what follows within a few hundred
    milliseconds falls in one time step of a file system with one-second
    times. Gives that second."""
    wait_for("a new second", 2, lambda: 0.01 < time.time() % 1 < 0.08, step=0.002)
    return int(time.time())


def write(path, data, mode="w"):
    with open(path, mode) as f:
        f.write(data)


def same_length_text(mark):
    """A page whose title differs by `mark` (always 3 characters) only."""
    return page_text(f"Mark {mark}", "Some text. " * 100)


class Rows:
    """The running tool on one file system's repository, as the rows see it."""

    def __init__(self, env, name, p, repo, tmp, watching=True):
        self.env, self.name, self.p, self.repo, self.tmp = env, name, p, repo, tmp
        self.watching = watching
        self.saves = 0
        self.compared = 0

    def path(self, rel):
        return os.path.join(self.repo, rel)

    def pages(self):
        out = []
        for dirpath, _, files in os.walk(self.path("content/bulk")):
            out += [os.path.join(dirpath, f) for f in files if f.startswith("page-")]
        return sorted(out)

    def unrelated(self):
        """A save of content/index.md and the rebuild it begins."""
        self.saves += 1
        return rebuilt_after(self.p, lambda: write(self.path("content/index.md"),
                                                   f"\nSaved {self.saves}.\n", "a"))

    def touch_all(self):
        """New times on every page: the next rebuild copies them all."""
        for page in self.pages():
            os.utime(page)

    def begun(self, n, limit=5):
        try:
            wait_for("a rebuild to begin", limit, lambda: rebuilds(self.p) > n or self.p.p.poll() is not None)
            return True
        except TimeoutError:
            return False

    def as_built_anew(self):
        """What differs between the build folder and a build of the repository
        into an empty folder by another run; empty when nothing does."""
        if self.watching:
            wait_quiet(self.p)
        if self.p.p.poll() is not None:
            return "the tool ended"
        self.compared += 1
        got = tree_of(build_folder(self.tmp))
        return difference(got, full_build(self.env, self.repo, f"{self.name}-full{self.compared}"))


def copy_in_build(rows, rel):
    path = os.path.join(build_folder(rows.tmp) or "", rel)
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def chmod_in_step(rows):
    """static/blob.dat written and, once its rebuild began, made 600 in the
    same time step; then another change."""
    blob = rows.path("static/blob.dat")
    second = step_begun()
    n = rows.p.output.count("File change detected")
    write(blob, "blob " * 300)
    os.chmod(blob, 0o644)
    reads = OpenWatch(blob)
    try:
        began = rows.begun(n)
        # Once the build has read it, so that its copy has the old bits.
        read = reads.opened(1)
    finally:
        reads.close()
    os.chmod(blob, 0o600)
    same = int(time.time()) == second
    wait_quiet(rows.p)
    rows.unrelated()
    return f"rebuild began {began}, read before the chmod {read}, chmod in the write's second {same}"


def aba_in_step(rows, tries=2):
    """A, then B once the rebuild began, then A once the build read it."""
    page = rows.pages()[-1]
    hits = 0
    for t in range(tries):
        a, b = f"A{t:02d}", f"B{t:02d}"
        reads = None
        try:
            second = step_begun()
            n, built = rebuilds(rows.p), outcomes(rows.p)
            rows.touch_all()
            write(page, same_length_text(a))
            reads = OpenWatch(page)
            began = rows.begun(n)
            write(page, same_length_text(b))
            read = reads.opened(5)
            time.sleep(0.01)
            write(page, same_length_text(a))
            # Hit when the rebuild still ran and all three writes fell in one second.
            hit = began and read and outcomes(rows.p) == built and int(time.time()) == second
        finally:
            if reads is not None:
                reads.close()
        hits += bool(hit)
        diff = rows.as_built_anew()
        if diff:
            return f"try {t}: {diff}", False
    return f"{hits} of {tries} tries read B between the two A in one time step", True


def double_save(rows, tries=2):
    """A page emptied and 30 ms later given its text again while a rebuild runs."""
    page = rows.pages()[len(rows.pages()) // 2]
    with open(page) as f:
        text = f.read()
    during = 0
    for t in range(tries):
        step_begun()
        n, built = rebuilds(rows.p), outcomes(rows.p)
        rows.touch_all()
        write(rows.path("content/index.md"), f"\nDouble {t}.\n", "a")
        rows.begun(n)
        write(page, "")
        time.sleep(0.03)
        write(page, text)
        during += outcomes(rows.p) == built
        diff = rows.as_built_anew()
        if diff:
            return f"try {t}: {diff}", False
    return f"{during} of {tries} double saves during a rebuild", True


def mapped_writes(rows):
    """X, then Y written through one shared map of static/mm.dat."""
    mm = rows.path("static/mm.dat")
    rebuilt_after(rows.p, lambda: write(mm, b"." * mmap.PAGESIZE, "wb"))
    fd = os.open(mm, os.O_RDWR)
    try:
        m = mmap.mmap(fd, mmap.PAGESIZE, mmap.MAP_SHARED)
    finally:
        os.close(fd)
    wait_quiet(rows.p)
    try:
        m[0:1] = b"X"
        rows.unrelated()
        copied_x = (copy_in_build(rows, "static/mm.dat") or b"")[:2]
        # The page is still dirty: this write moves no time.
        was = os.stat(mm)
        m[1:2] = b"Y"
    finally:
        m.close()
    os.sync()
    now = os.stat(mm)
    moved = (was.st_mtime_ns, was.st_ctime_ns) != (now.st_mtime_ns, now.st_ctime_ns)
    # The idle check compares kept copies with their sources every few seconds.
    try:
        wait_for("the copy to hold XY", 10,
                 lambda: (copy_in_build(rows, "static/mm.dat") or b"")[:2] == b"XY", step=0.2)
    except TimeoutError:
        pass
    return f"copied after X {copied_x!r}; times moved for Y {moved}"


def times_put_back(rows):
    """A same-size edit of a page whose times are put back at once."""
    page = rows.pages()[3]
    st = os.stat(page)
    rebuilt = rebuilt_after(rows.p, lambda: same_size_edit(page, -3))
    now = os.stat(page)
    same = (st.st_mtime_ns, st.st_ctime_ns, st.st_size) == (now.st_mtime_ns, now.st_ctime_ns, now.st_size)
    return f"rebuilt {rebuilt}, every time as before {same}"


def folder_to_file(rows):
    """rm -rf static/s0 && echo x > static/s0"""
    s0 = rows.path("static/s0")

    def replace():
        shutil.rmtree(s0)
        write(s0, "x\n")
    rebuilt = rebuilt_after(rows.p, replace)
    alive = rows.p.p.poll() is None
    return f"rebuilt {rebuilt}, still running {alive}"


def enter_same_size(rows):
    """The ENTER mode: a same-size edit with its times put back, then ENTER."""
    page = rows.pages()[5]
    st = same_size_edit(page, -3)
    now = os.stat(page)
    same = (st.st_mtime_ns, st.st_ctime_ns) == (now.st_mtime_ns, now.st_ctime_ns)
    built = outcomes(rows.p)
    rows.p.p.stdin.write(b"\n")
    rows.p.p.stdin.flush()
    wait_for("the refresh", 60, lambda: outcomes(rows.p) > built or rows.p.p.poll() is not None)
    return f"every time as before {same}"


# (name, file systems, mode, action): the action gives a note for the log,
# or (note, ok) when it compared the build itself.
ROWS = [
    ("chmod in the write's time step", ("ext4", "second"), "watch", chmod_in_step),
    ("A, B, A in one time step during a rebuild", ("ext4", "second"), "watch", aba_in_step),
    ("writes through a shared map", ("own",), "watch", mapped_writes),
    ("same-size edit with its times put back", ("ctime",), "watch", times_put_back),
    ("a double save during a rebuild", ("ext4", "second"), "watch", double_save),
    ("ENTER mode, a same-size edit with its times put back", ("ctime",), "enter", enter_same_size),
    ("a static folder replaced by a file", ("own",), "watch", folder_to_file),
]


FILE_SYSTEMS = {
    "own": "this machine's file system",
    "ext4": "an ext4 with 128-byte inodes on a loop device",
    "second": "shifted_fs.py with one-second times",
    "ctime": "shifted_fs.py with the change time following the modification time",
}


class Streams:
    """The reload stream of a run, closed with it."""

    def __init__(self):
        self.stream = None

    def open(self, port):
        self.stream = Stream(port)
        return self.stream

    def close(self):
        if self.stream is not None:
            self.stream.close()


class OwnFS:
    def __init__(self, env, name):
        self.mount = os.path.join(env.work, name)
        self.reason = None

    def close(self):
        pass


def mounted(env, kind, name):
    if kind == "ext4":
        return LoopExt4(env, name)
    if kind == "second":
        return ShiftedFS(env, name, 0, 1)
    if kind == "ctime":
        return ShiftedFS(env, name, 0, ctime_follows_mtime=True)
    return OwnFS(env, name)


def run_rows(env, kind, mode, rows):
    name = f"kept-{kind}-{mode}"
    fs_ = mounted(env, kind, name)
    try:
        if fs_.reason:
            for row in rows:
                log(f"skip keptcopies: {row[0]} on {FILE_SYSTEMS[kind]}: {fs_.reason}")
            return
        repo = env.repo(name, pages=ROW_PAGES[kind])
        assert repo.startswith(fs_.mount + os.sep)
        for f in ("a.txt", "inner/b.txt"):
            os.makedirs(os.path.dirname(os.path.join(repo, "static", "s0", f)), exist_ok=True)
            write(os.path.join(repo, "static", "s0", f), f"in s0: {f}\n")
        tmp = env.tmpdir(name + "-tmp")
        p = env.start(repo, tmp, extra=("-disable-refresh",) if mode == "enter" else ())
        stream = None
        with tool_run(p, f"keptcopies on {FILE_SYSTEMS[kind]}, {mode} mode"), \
                contextlib.closing(Streams()) as streams:
            wait_for("the site to start", 120, lambda: STARTED in p.output or p.p.poll() is not None)
            stream = streams.open(p.port)
            if mode == "watch":
                warm_up(p, os.path.join(repo, "content", "index.md"))
            state = Rows(env, name, p, repo, tmp, watching=mode == "watch")
            for what, _, _, action in rows:
                label = f"keptcopies: {what} on {FILE_SYSTEMS[kind]}"
                events = len(stream.events)
                got = action(state)
                note, diff = (got[0], "" if got[1] else got[0]) if isinstance(got, tuple) else (got, None)
                if diff is None:
                    wait_for("data: go", 30, lambda: len(stream.events) > events, step=0.05)
                    diff = state.as_built_anew()
                check(f"{label}: the build as built anew", not diff, f"{note}; {diff}" if diff else note)
    finally:
        fs_.close()


def test_keptcopies_rows(env):
    groups = {}
    for row in ROWS:
        for kind in row[1]:
            groups.setdefault((kind, row[2]), []).append(row)
    for (kind, mode), rows in groups.items():
        t0 = time.monotonic()
        run_rows(env, kind, mode, rows)
        log(f"keptcopies on {FILE_SYSTEMS[kind]}, {mode} mode: {time.monotonic() - t0:.1f}s")


def test_keptcopies_all(env):
    test_keptcopies(env)
    test_keptcopies_rows(env)


TESTS = {"keptcopies": test_keptcopies_all}
