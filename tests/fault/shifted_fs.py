#!/usr/bin/env python3
"""A pass-through file system whose clock is its own: every time it hands out
is moved by --offset seconds and rounded down to --granule seconds, as on a
share whose server's clock differs from this machine's, or on FAT. With
--ctime-follows-mtime the change time shown is the modification time, as on
shares that keep no change time of their own: a write whose modification
time is put back leaves every time as it was. With --stall-reads FLAG, a
read of a file waits for as long as the file FLAG (outside the mount)
exists, as on a share that stops answering; each read that waits says
"stalled read PATH" on standard output.

    shifted_fs.py SOURCE MOUNTPOINT [--offset SECONDS] [--granule SECONDS]
                  [--ctime-follows-mtime] [--stall-reads FLAG]

Runs in the foreground until unmounted (fusermount3 -u MOUNTPOINT)."""
import argparse
import errno
import math
import os
import time

try:
    from fuse import FUSE, FuseOSError, Operations
except ImportError:  # Debian names the module after its package
    from fusepy import FUSE, FuseOSError, Operations


class Shifted(Operations):
    def __init__(self, root, offset, granule, ctime_follows_mtime=False, stall_flag=None):
        self.root = root
        self.offset = offset
        self.granule = granule
        self.ctime_follows_mtime = ctime_follows_mtime
        self.stall_flag = stall_flag

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def _shown(self, t):
        t += self.offset
        return math.floor(t / self.granule) * self.granule if self.granule > 0 else t

    def __call__(self, op, *args):
        try:
            return super().__call__(op, *args)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO)

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        attrs = {k: getattr(st, k) for k in ("st_mode", "st_ino", "st_nlink", "st_uid", "st_gid",
                                             "st_size", "st_blocks")}
        for k in ("st_atime", "st_mtime", "st_ctime"):
            attrs[k] = self._shown(getattr(st, k + "_ns") / 1e9)
        if self.ctime_follows_mtime:
            attrs["st_ctime"] = attrs["st_mtime"]
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def readlink(self, path):
        return os.readlink(self._path(path))

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        # Times given in the shown clock are kept in the source's.
        if times is not None:
            times = tuple(t - self.offset for t in times)
        os.utime(self._path(path), times, follow_symlinks=False)

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        os.unlink(self._path(path))

    def symlink(self, target, source):
        os.symlink(source, self._path(target))

    def link(self, target, source):
        os.link(self._path(source), self._path(target))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {k: getattr(st, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                             "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        if self.stall_flag and os.path.exists(self.stall_flag):
            print(f"stalled read {path}", flush=True)
            while os.path.exists(self.stall_flag):
                time.sleep(0.05)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._path(path), length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        os.fsync(fh)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("mountpoint")
    ap.add_argument("--offset", type=float, default=0.0)
    ap.add_argument("--granule", type=float, default=0.0)
    ap.add_argument("--ctime-follows-mtime", action="store_true")
    ap.add_argument("--stall-reads", default=None)
    a = ap.parse_args()
    FUSE(Shifted(os.path.abspath(a.source), a.offset, a.granule, a.ctime_follows_mtime,
                 a.stall_reads),
         a.mountpoint, foreground=True,
         nothreads=False, default_permissions=True)


if __name__ == "__main__":
    main()
