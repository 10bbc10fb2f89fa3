#!/usr/bin/env python3
"""Reproducible archives: every entry sorted by name, owned by 0:0, with the time stamp of
SOURCE_DATE_EPOCH and the mode 0755 (executables, folders) or 0644.

  pack.py tar OUT.tar.gz TOP FILE...   files under the folder TOP/ in a gzip'd tar
  pack.py zip OUT.zip TOP FILE...      files under the folder TOP/ in a zip
"""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def mode_of(path):
    return 0o755 if os.access(path, os.X_OK) else 0o644


def make_tar(out, top, files, epoch):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        folder = tarfile.TarInfo(top)
        folder.type, folder.mode, folder.mtime = tarfile.DIRTYPE, 0o755, epoch
        folder.uname = folder.gname = "root"
        tar.addfile(folder)
        for path in sorted(files, key=os.path.basename):
            info = tarfile.TarInfo(top + "/" + os.path.basename(path))
            info.size, info.mode, info.mtime = os.path.getsize(path), mode_of(path), epoch
            info.uname = info.gname = "root"
            with open(path, "rb") as content:
                tar.addfile(info, content)
    # No file name and a fixed time in the gzip header.
    with open(out, "wb") as raw, gzip.GzipFile(
        filename="", mode="wb", fileobj=raw, mtime=epoch, compresslevel=9
    ) as packed:
        packed.write(data.getvalue())


def make_zip(out, top, files, epoch):
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        folder = zipfile.ZipInfo(top + "/", date_time=stamp)
        folder.external_attr = (0o40000 | 0o755) << 16 | 0x10  # and MS-DOS's folder bit
        folder.create_system = 3
        archive.writestr(folder, b"")
        for path in sorted(files, key=os.path.basename):
            info = zipfile.ZipInfo(top + "/" + os.path.basename(path), date_time=stamp)
            info.external_attr = (0o100000 | mode_of(path)) << 16
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as content:
                archive.writestr(info, content.read(), compresslevel=9)


def main(argv):
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    if len(argv) >= 4 and argv[1] == "tar":
        make_tar(argv[2], argv[3], argv[4:], epoch)
    elif len(argv) >= 4 and argv[1] == "zip":
        make_zip(argv[2], argv[3], argv[4:], epoch)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
