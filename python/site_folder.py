"""Prints the folder, relative to PREFIX, where this interpreter imports a package installed under
PREFIX: cmake --install runs it with the configured interpreter and the install's prefix.

Usage: python3 site_folder.py PREFIX

The folder comes from the interpreter's own install schemes (sysconfig), and is one that its
path holds: Debian's python3 gives lib/python3/dist-packages under /usr (its scheme deb_system)
and lib/python3.X/dist-packages under /usr/local (its default scheme posix_local, which adds
local/ to a base of /usr); a virtual environment gives its lib/python3.X/site-packages, an RPM
system's python3 lib64/python3.X/site-packages. A prefix that the interpreter does not read gets
the plain scheme's lib/python3.X/site-packages, for PYTHONPATH to name.
"""
import os
import site
import sys
import sysconfig


def on_path():
    """The folders that the interpreter imports from, and those that it reads once they exist
    (its site folders, the user's own under ~/.local)."""
    folders = [p for p in sys.path if p] + site.getsitepackages()
    if site.ENABLE_USER_SITE:
        folders.append(site.getusersitepackages())
    return {os.path.realpath(p) for p in folders}


def candidates(prefix):
    """Each scheme's platform folder for PREFIX: a virtual environment's own scheme first, else
    the system's before the interpreter's default (Debian's posix_local would put a package for
    /usr under /usr/local); then the same for the prefix's parent folder, the base that
    posix_local is meant to be given."""
    if sys.prefix != sys.base_prefix:
        first = ("venv", "posix_venv")
    else:
        first = ("deb_system", "posix_prefix")
    names = [n for n in first if n in sysconfig.get_scheme_names()]
    names += [sysconfig.get_default_scheme()]
    names += [n for n in sysconfig.get_scheme_names() if n.startswith("posix")]
    seen = []
    for base in (prefix, os.path.dirname(prefix)):
        for name in names:
            folder = sysconfig.get_path("platlib", name, vars={"base": base, "platbase": base,
                                                              "userbase": base})
            if folder not in seen:
                seen.append(folder)
    return seen


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: site_folder.py PREFIX\n")
        return 2
    prefix = os.path.normpath(os.path.abspath(argv[1]))
    readable = on_path()
    for folder in candidates(prefix):
        relative = os.path.relpath(folder, prefix)
        if relative.startswith(os.pardir):
            continue
        if os.path.realpath(folder) in readable:
            print(relative)
            return 0
    plain = "posix_prefix" if "posix_prefix" in sysconfig.get_scheme_names() else None
    folder = sysconfig.get_path("platlib", plain, vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(folder, prefix))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
