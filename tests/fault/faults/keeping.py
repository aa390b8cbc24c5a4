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
"""

import os
import random
import re
import shutil
import stat

from .harness import SEED, STARTED, check, log, wait_for, wait_quiet
from .watching import page_text, rebuilt_after, warm_up

IDS = re.compile(rb'"id": *"[0-9a-f-]{36}"')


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
        p = rng.choice(pages())
        st = os.stat(p)
        with open(p, "r+b") as f:
            data = bytearray(f.read())
            data[-2] = ord("x") if data[-2] != ord("x") else ord("y")
            f.seek(0)
            f.write(data)
        os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))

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


TESTS = {"keptcopies": test_keptcopies}
