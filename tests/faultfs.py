#!/usr/bin/python3
"""A file system with faults, for the tests: it passes everything through to a backing folder
and then misbehaves as a failing medium or a slow share does.

  faultfs.py BACKING MOUNTPOINT [options]

  --read-error-from N   a read that touches byte N or later of any file fails with EIO, as a
                        medium with a bad area does
  --read-delay-ms MS    every read takes MS milliseconds
  --short-reads N       every read gives at most N bytes, as some network file systems do
                        (with --direct-io the reader sees each short read)
  --write-delay-ms MS   every write takes MS milliseconds, as over a slow link
  --zero-writes         every write reports 0 bytes written
  --lock-delay-ms MS    the file system answers record locks itself, as NFS's lock manager
                        or a cluster file system does, and each request for a lock is answered
                        (granted) only MS milliseconds later; a release is answered at once
  --progress FILE       a line is appended to FILE (outside the mount) as each read, write or
                        lock request begins: "read OFFSET SIZE PATH", "write OFFSET SIZE PATH"
                        or "lock START LENGTH PATH"
  --direct-io           no page cache: each write and read reaches this process as made

Runs in the foreground until unmounted. Needs python3-fusepy and /dev/fuse.
"""
import argparse
import ctypes
import errno
import fcntl
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class Flock(ctypes.Structure):
    """struct flock as Linux lays it out."""
    _fields_ = [("l_type", ctypes.c_short), ("l_whence", ctypes.c_short),
                ("l_start", ctypes.c_int64), ("l_len", ctypes.c_int64),
                ("l_pid", ctypes.c_int)]


class FaultFS(Operations):
    use_ns = True

    def __init__(self, backing, options):
        self.backing = os.path.realpath(backing)
        self.options = options
        self.progress_lock = threading.Lock()
        # Without a lock operation the kernel keeps record locks itself.
        if options.lock_delay_ms:
            self.lock = self._late_lock

    def _real(self, path):
        return self.backing + path

    def getattr(self, path, fh=None):
        st = os.lstat(self._real(path)) if fh is None else os.fstat(fh)
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime_ns",
                "st_mtime_ns", "st_ctime_ns")
        attrs = {key: getattr(st, key) for key in keys}
        for ns_key in ("st_atime_ns", "st_mtime_ns", "st_ctime_ns"):
            attrs[ns_key[:-3]] = attrs.pop(ns_key)
        return attrs

    def access(self, path, amode):
        if not os.access(self._real(path), amode):
            raise FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path))

    def readlink(self, path):
        return os.readlink(self._real(path))

    def mkdir(self, path, mode):
        os.mkdir(self._real(path), mode)

    def rmdir(self, path):
        os.rmdir(self._real(path))

    def unlink(self, path):
        os.unlink(self._real(path))

    def symlink(self, target, source):
        os.symlink(source, self._real(target))

    def rename(self, old, new):
        os.rename(self._real(old), self._real(new))

    def chmod(self, path, mode):
        os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._real(path), ns=times)

    def statfs(self, path):
        st = os.statvfs(self._real(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
                "f_flag", "f_frsize", "f_namemax")
        return {key: getattr(st, key) for key in keys}

    def open(self, path, flags):
        return os.open(self._real(path), flags & ~os.O_APPEND)

    def create(self, path, mode, fi=None):
        return os.open(self._real(path), os.O_RDWR | os.O_CREAT, mode)

    def _report(self, what, path, offset, size):
        if self.options.progress:
            with self.progress_lock, open(self.options.progress, "a") as progress:
                progress.write("%s %d %d %s\n" % (what, offset, size, path))

    def read(self, path, size, offset, fh):
        self._report("read", path, offset, size)
        if self.options.read_delay_ms:
            time.sleep(self.options.read_delay_ms / 1000)
        limit = self.options.read_error_from
        if limit is not None and offset + size > limit:
            raise FuseOSError(errno.EIO)
        if self.options.short_reads:
            size = min(size, self.options.short_reads)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self._report("write", path, offset, len(data))
        if self.options.write_delay_ms:
            time.sleep(self.options.write_delay_ms / 1000)
        if self.options.zero_writes:
            return 0
        return os.pwrite(fh, data, offset)

    def _late_lock(self, path, fh, cmd, lock):
        request = Flock.from_address(lock)
        if cmd == fcntl.F_GETLK:
            request.l_type = fcntl.F_UNLCK
            return 0
        if request.l_type != fcntl.F_UNLCK:
            self._report("lock", path, request.l_start, request.l_len)
            time.sleep(self.options.lock_delay_ms / 1000)
        return 0

    def truncate(self, path, length, fh=None):
        if fh is None:
            os.truncate(self._real(path), length)
        else:
            os.ftruncate(fh, length)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)

    def fsync(self, path, datasync, fh):
        os.fsync(fh)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    parser.add_argument("--read-error-from", type=int)
    parser.add_argument("--read-delay-ms", type=int, default=0)
    parser.add_argument("--short-reads", type=int, default=0)
    parser.add_argument("--write-delay-ms", type=int, default=0)
    parser.add_argument("--zero-writes", action="store_true")
    parser.add_argument("--lock-delay-ms", type=int, default=0)
    parser.add_argument("--progress")
    parser.add_argument("--direct-io", action="store_true")
    options = parser.parse_args()
    FUSE(FaultFS(options.backing, options), options.mountpoint, foreground=True,
         direct_io=options.direct_io, attr_timeout=0, entry_timeout=0, negative_timeout=0,
         default_permissions=True, fsname="faultfs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
