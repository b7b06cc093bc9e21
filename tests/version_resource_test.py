#!/usr/bin/env python3
"""The version resource of a Windows executable against the project's release and LICENSE.

Reads the PE file's resource section with the standard library alone: the numeric file and
product versions must be the release with a fourth part of 0, the FileVersion and ProductVersion
strings the release, LegalCopyright LICENSE's copyright line, OriginalFilename the file's name,
ProductName the project's name and FileDescription its description.

Usage: version_resource_test.py EXE NAME VERSION DESCRIPTION LICENSE
"""
import os
import struct
import sys

RT_VERSION = 16


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def resource_section(pe):
    """The bytes of the resource tree and the address at which it is loaded."""
    if pe[:2] != b"MZ":
        fail("no MZ header")
    (header,) = struct.unpack_from("<I", pe, 0x3C)
    if pe[header:header + 4] != b"PE\0\0":
        fail("no PE signature")
    sections, optional_size = struct.unpack_from("<H12xH", pe, header + 6)
    optional = header + 24
    magic = struct.unpack_from("<H", pe, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva, resource_size = struct.unpack_from("<II", pe, directories + 2 * 8)
    if resource_rva == 0:
        fail("no resource directory")
    table = optional + optional_size
    for i in range(sections):
        _name, virtual_size, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", pe, table + 40 * i)
        if address <= resource_rva < address + max(virtual_size, raw_size):
            start = raw_offset + resource_rva - address
            return pe[start:start + resource_size], resource_rva
    fail("the resource directory lies in no section")


def entries(tree, offset):
    """(id or None, offset, is_directory) for each entry of the directory at offset."""
    named, numbered = struct.unpack_from("<12xHH", tree, offset)
    for i in range(named + numbered):
        name, target = struct.unpack_from("<II", tree, offset + 16 + 8 * i)
        yield (None if name & 0x80000000 else name), target & 0x7FFFFFFF, bool(target & 0x80000000)


def version_block(pe):
    tree, base = resource_section(pe)
    for type_id, names, is_dir in entries(tree, 0):
        if type_id == RT_VERSION and is_dir:
            for _name, languages, name_is_dir in entries(tree, names):
                for _lang, leaf, leaf_is_dir in entries(tree, languages) if name_is_dir else []:
                    if not leaf_is_dir:
                        data_rva, size = struct.unpack_from("<II", tree, leaf)
                        return tree[data_rva - base:data_rva - base + size]
    fail("no version resource")


def align(offset):
    return (offset + 3) & ~3


def node(block, offset):
    """One VS_VERSIONINFO node: (key, value bytes, is text, children's (start, end)), as Windows
    lays it out: length, value length, type, the key in UTF-16 with its NUL, padding, value,
    padding, children."""
    length, value_length, kind = struct.unpack_from("<HHH", block, offset)
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[key_start:key_end].decode("utf-16-le")
    value_start = align(key_end + 2)
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = block[value_start:value_start + value_bytes]
    return key, value, kind == 1, (align(value_start + value_bytes), end)


def children(block, span):
    offset, end = span
    while offset < end:
        length = struct.unpack_from("<H", block, offset)[0]
        if length == 0:
            break
        yield node(block, offset)
        offset = align(offset + length)


def text(value):
    return value.decode("utf-16-le").rstrip("\0")


def main():
    exe, name, version, description, licence = sys.argv[1:6]
    with open(exe, "rb") as f:
        block = version_block(f.read())
    key, fixed, _is_text, span = node(block, 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        fail(f"the version resource starts with {key!r} and {len(fixed)} bytes of fixed information")
    signature, _struct_version, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        fail(f"fixed information signature {signature:#x}")
    parts = [int(p) for p in version.split(".")] + [0]
    want = ((parts[0] << 16 | parts[1]), (parts[2] << 16 | parts[3]))
    for label, got in (("file", (file_ms, file_ls)), ("product", (product_ms, product_ls))):
        if got != want:
            shown = f"{got[0] >> 16}.{got[0] & 0xFFFF}.{got[1] >> 16}.{got[1] & 0xFFFF}"
            fail(f"numeric {label} version {shown}, where the release is {version}")

    strings = {}
    for child_key, _value, _t, child_span in children(block, span):
        if child_key == "StringFileInfo":
            for _table, _v, _tt, table_span in children(block, child_span):
                for string_key, value, _is_text, _s in children(block, table_span):
                    strings[string_key] = text(value)
    with open(licence, encoding="utf-8") as f:
        copyright_line = next((line.rstrip("\n") for line in f if line.startswith("Copyright ")), None)
    expected = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": name,
        "FileDescription": description,
        "LegalCopyright": copyright_line,
        "OriginalFilename": os.path.basename(exe),
    }
    wrong = [f"{k} is {strings.get(k)!r}, not {v!r}" for k, v in expected.items() if strings.get(k) != v]
    if wrong:
        fail("; ".join(wrong))
    print("version resource: ok")


main()
