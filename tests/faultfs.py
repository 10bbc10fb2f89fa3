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
  --server-locks        the file system answers record locks itself and keeps them on the
                        backing files, as a share's server keeps them for all its clients: a
                        process on the backing folder (another machine) and the mount's users
                        take turns
  --pause-at-write N    the Nth write through the mount (counted from 1) takes --pause-ms
                        milliseconds, as an append does when a share's server pauses or a
                        disk spins up
  --pause-ms MS         how long that pause lasts
  --pause-all           during that pause every request of any kind waits too, as when a
                        share goes away for a while
  --flush-delay-ms MS   every flush (each close of a file) is answered MS milliseconds late,
                        interrupted or not, as a share's server on a busy machine answers
  --frozen-times        every file's times never move: only its size shows a change
  --attr-lag-ms MS      the attributes of --lagging are reported as they were up to MS
                        milliseconds ago, as a network file system's attribute cache does;
                        appends still land at the file's real end, as the server keeps it
  --lagging PATH        the file whose attributes lag, from the mount's root ("/tolmarik.txt")
  --attr-cache-s S      the kernel keeps each file's attributes for S seconds, as a network
                        file system's client does (NFS's actimeo): a look at a file sees what
                        another machine wrote only after that, unless it asks for fresh ones
                        (statx with AT_STATX_FORCE_SYNC); appends still land at the file's real
                        end, as the server keeps it
  --progress FILE       a line is appended to FILE (outside the mount) as each read, write or
                        lock request begins: "read OFFSET SIZE PATH", "write OFFSET SIZE PATH"
                        or "lock START LENGTH PATH"
  --direct-io           no page cache: each write and read reaches this process as made
  --allow-other         users other than the one that mounted it may use it

A request that waits here (a pause, a late lock, a lock held by another) ends with EINTR when
the kernel says its caller was interrupted, as a share's client lets a killed process go.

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

import fusepy
from fusepy import FUSE, FuseOSError, Operations

LIBC = ctypes.CDLL(None, use_errno=True)
F_OFD_GETLK, F_OFD_SETLK = 36, 37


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
        self.writes = 0
        self.paused_until = 0.0
        self.pause_lock = threading.Lock()
        self.appending = set()
        self.snapshots = {}
        # Without a lock operation the kernel keeps record locks itself.
        if options.lock_delay_ms:
            self.lock = self._late_lock
        elif options.server_locks:
            self.lock = self._server_lock

    def _real(self, path):
        return self.backing + path

    @staticmethod
    def _sleep(seconds):
        """Sleeps, unless the request's caller is interrupted meanwhile: then EINTR."""
        until = time.monotonic() + seconds
        while True:
            if fusepy._libfuse.fuse_interrupted():
                raise FuseOSError(errno.EINTR)
            left = until - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 0.05))

    def _wait_out_pause(self):
        """With --pause-all, every request waits while a pause lasts."""
        if self.options.pause_all:
            left = self.paused_until - time.monotonic()
            if left > 0:
                self._sleep(left)

    def getattr(self, path, fh=None):
        self._wait_out_pause()
        if self.options.attr_lag_ms and path == self.options.lagging:
            now = time.monotonic()
            taken, attrs = self.snapshots.get(path, (None, None))
            if taken is None or now - taken >= self.options.attr_lag_ms / 1000:
                attrs = self._attrs(path, fh)
                self.snapshots[path] = (now, attrs)
            return dict(attrs)
        return self._attrs(path, fh)

    def _attrs(self, path, fh):
        st = os.lstat(self._real(path)) if fh is None else os.fstat(fh)
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime_ns",
                "st_mtime_ns", "st_ctime_ns")
        attrs = {key: getattr(st, key) for key in keys}
        for ns_key in ("st_atime_ns", "st_mtime_ns", "st_ctime_ns"):
            attrs[ns_key[:-3]] = attrs.pop(ns_key)
        if self.options.frozen_times:
            for key in ("st_atime", "st_mtime", "st_ctime"):
                attrs[key] = 1000000000 * 10**9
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
        self._wait_out_pause()
        fh = os.open(self._real(path), flags & ~os.O_APPEND)
        if flags & os.O_APPEND:
            self.appending.add(fh)
        return fh

    def create(self, path, mode, fi=None):
        return os.open(self._real(path), os.O_RDWR | os.O_CREAT, mode)

    def _report(self, what, path, offset, size):
        if self.options.progress:
            with self.progress_lock, open(self.options.progress, "a") as progress:
                progress.write("%s %d %d %s\n" % (what, offset, size, path))

    def read(self, path, size, offset, fh):
        self._wait_out_pause()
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
        self._wait_out_pause()
        self._report("write", path, offset, len(data))
        with self.pause_lock:
            self.writes += 1
            pause = self.writes == self.options.pause_at_write
            if pause:
                self.paused_until = time.monotonic() + self.options.pause_ms / 1000
        if pause:
            time.sleep(self.options.pause_ms / 1000)
        if self.options.write_delay_ms:
            time.sleep(self.options.write_delay_ms / 1000)
        if self.options.zero_writes:
            return 0
        # The server keeps the end of a file that is appended to, whatever the client thinks.
        if fh in self.appending and (self.options.attr_lag_ms or self.options.attr_cache_s):
            offset = os.fstat(fh).st_size
        return os.pwrite(fh, data, offset)

    def _late_lock(self, path, fh, cmd, lock):
        self._wait_out_pause()
        request = Flock.from_address(lock)
        if cmd == fcntl.F_GETLK:
            request.l_type = fcntl.F_UNLCK
            return 0
        if request.l_type != fcntl.F_UNLCK:
            self._report("lock", path, request.l_start, request.l_len)
            self._sleep(self.options.lock_delay_ms / 1000)
        return 0

    def _server_lock(self, path, fh, cmd, lock):
        """The lock as the server keeps it: an open file description's lock on the backing
        file, which conflicts with any other's there. A wait for it ends when it is granted,
        or when its caller is interrupted."""
        self._wait_out_pause()
        request = Flock.from_address(lock)
        held = Flock(request.l_type, request.l_whence, request.l_start, request.l_len, 0)
        if cmd == fcntl.F_GETLK:
            if LIBC.fcntl(fh, F_OFD_GETLK, ctypes.byref(held)) != 0:
                raise FuseOSError(ctypes.get_errno())
            request.l_type = held.l_type
            return 0
        if request.l_type != fcntl.F_UNLCK:
            self._report("lock", path, request.l_start, request.l_len)
        while LIBC.fcntl(fh, F_OFD_SETLK, ctypes.byref(held)) != 0:
            error = ctypes.get_errno()
            if cmd != fcntl.F_SETLKW or error not in (errno.EAGAIN, errno.EACCES):
                raise FuseOSError(error)
            self._sleep(0.02)
        return 0

    def truncate(self, path, length, fh=None):
        if fh is None:
            os.truncate(self._real(path), length)
        else:
            os.ftruncate(fh, length)

    def flush(self, path, fh):
        if self.options.flush_delay_ms:
            time.sleep(self.options.flush_delay_ms / 1000)
        return 0

    def release(self, path, fh):
        self.appending.discard(fh)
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
    parser.add_argument("--server-locks", action="store_true")
    parser.add_argument("--pause-at-write", type=int, default=0)
    parser.add_argument("--pause-ms", type=int, default=0)
    parser.add_argument("--pause-all", action="store_true")
    parser.add_argument("--flush-delay-ms", type=int, default=0)
    parser.add_argument("--frozen-times", action="store_true")
    parser.add_argument("--attr-lag-ms", type=int, default=0)
    parser.add_argument("--lagging", default="/tolmarik.txt")
    parser.add_argument("--attr-cache-s", type=int, default=0)
    parser.add_argument("--progress")
    parser.add_argument("--direct-io", action="store_true")
    parser.add_argument("--allow-other", action="store_true")
    options = parser.parse_args()
    FUSE(FaultFS(options.backing, options), options.mountpoint, foreground=True,
         direct_io=options.direct_io, attr_timeout=options.attr_cache_s, entry_timeout=0,
         negative_timeout=0, default_permissions=True, allow_other=options.allow_other,
         intr=True, fsname="faultfs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
