#!/usr/bin/env python3
"""Packs a ZIP or .tar.gz archive again so that its bytes depend on its content alone, and
gives the members of a Debian package the permissions that dpkg-deb gives them.

CPack adds the files in the order in which the file system lists them, with the owner and (in a
ZIP) the local time of whoever builds. Here every entry comes in the byte order of its name,
owned by root, with its permissions (permissions.cmake has set them) and the time
SOURCE_DATE_EPOCH, and the compressors write no time or name of their own. In a .deb, an ar
archive, CPack writes each member's permissions as the builder's umask left them: 0644 here.

Usage: repack_archive.py ARCHIVE SOURCE_DATE_EPOCH
"""

import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile


def repack_tar_gz(path, epoch, out):
    with tarfile.open(path, "r:gz") as old:
        members = sorted(old.getmembers(), key=lambda m: m.name.encode())
        contents = {m.name: old.extractfile(m).read() for m in members if m.isfile()}
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as new:
        for member in members:
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            member.mtime = epoch
            member.pax_headers = {}
            data = contents.get(member.name)
            new.addfile(member, io.BytesIO(data) if data is not None else None)
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9, mtime=0) as packed:
        packed.write(raw.getvalue())


def repack_zip(path, epoch, out):
    # A ZIP's time is a local date without a zone, from 1980 on: the epoch's date in UTC.
    date = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(path) as old:
        entries = sorted(old.infolist(), key=lambda e: e.filename.encode())
        contents = {e.filename: old.read(e) for e in entries}
    with zipfile.ZipFile(out, "w") as new:
        for entry in entries:
            info = zipfile.ZipInfo(entry.filename, date_time=date)
            folder = entry.is_dir()
            kind = stat.S_IFDIR if folder else stat.S_IFREG
            info.external_attr = (kind | stat.S_IMODE(entry.external_attr >> 16)) << 16
            if folder:
                info.external_attr |= 0x10  # the MS-DOS folder attribute
            info.create_system = 3  # Unix, whose permissions these are
            info.compress_type = zipfile.ZIP_STORED if folder else zipfile.ZIP_DEFLATED
            new.writestr(info, contents[entry.filename], compresslevel=9)


def mend_deb(path, epoch, out):
    with open(path, "rb") as old:
        data = bytearray(old.read())
    if not data.startswith(b"!<arch>\n"):
        sys.exit(f"repack_archive.py: {path} is no ar archive")
    # Each member: a header of 60 bytes (the permissions in octal at 40 to 48, the size in
    # decimal at 48 to 58), its bytes, and one byte more to an even offset.
    at = 8
    while at < len(data):
        data[at + 40 : at + 48] = b"100644  "
        size = int(data[at + 48 : at + 58])
        at += 60 + size + size % 2
    out.write(data)


def main():
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.exit("usage: repack_archive.py ARCHIVE SOURCE_DATE_EPOCH")
    path, epoch = sys.argv[1], int(sys.argv[2])
    if path.endswith(".zip"):
        repack = repack_zip
    elif path.endswith(".tar.gz"):
        repack = repack_tar_gz
    elif path.endswith(".deb"):
        repack = mend_deb
    else:
        sys.exit(f"repack_archive.py: not a .zip, .tar.gz or .deb: {path}")
    partial = path + ".repacked"
    with open(partial, "wb") as out:
        repack(path, epoch, out)
    os.replace(partial, path)


if __name__ == "__main__":
    main()
