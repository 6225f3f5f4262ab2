"""The restore oracle: a restored tree against its source, object by object."""

import os
import stat
from pathlib import Path


def walk(src):
    """Every object below `src` (relative path -> lstat), folders included. The client's
    backups skip empty folders: a folder with nothing but folders below it is left out."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(src):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            out[os.path.relpath(p, src)] = os.lstat(p)
    kept = {rel for rel, st in out.items() if not stat.S_ISDIR(st.st_mode)}
    for rel in list(kept):
        parent = os.path.dirname(rel)
        while parent:
            kept.add(parent)
            parent = os.path.dirname(parent)
    return {rel: st for rel, st in out.items() if rel in kept}


def differences(src, dst, owner=True):
    """What a restored tree `dst` lacks or holds differently from the source `src`: kinds, bytes,
    sizes, nanosecond modification times, permission bits, owner, extended attributes and link
    targets of every object the backup keeps (see `walk`); of a named pipe only its kind.
    Returns a list of lines."""
    want, got = walk(src), walk(dst)
    bad = [f"{rel}: missing" for rel in sorted(set(want) - set(got))]
    bad += [f"{rel}: not in the source" for rel in sorted(set(got) - set(want))]
    for rel in sorted(set(want) & set(got)):
        a, b = want[rel], got[rel]
        s, d = os.path.join(src, rel), os.path.join(dst, rel)
        if stat.S_IFMT(a.st_mode) != stat.S_IFMT(b.st_mode):
            bad.append(f"{rel}: kind {stat.S_IFMT(b.st_mode):o} != {stat.S_IFMT(a.st_mode):o}")
            continue
        if stat.S_ISFIFO(a.st_mode):
            # A restore makes the pipe and leaves its times, mode and owner as made.
            continue
        if stat.S_IMODE(a.st_mode) != stat.S_IMODE(b.st_mode) and not stat.S_ISLNK(a.st_mode):
            bad.append(f"{rel}: mode {stat.S_IMODE(b.st_mode):o} != {stat.S_IMODE(a.st_mode):o}")
        if owner and (a.st_uid, a.st_gid) != (b.st_uid, b.st_gid):
            bad.append(f"{rel}: owner {b.st_uid}:{b.st_gid} != {a.st_uid}:{a.st_gid}")
        if stat.S_ISLNK(a.st_mode):
            if os.readlink(s) != os.readlink(d):
                bad.append(f"{rel}: link to {os.readlink(d)!r} != {os.readlink(s)!r}")
            continue
        if not stat.S_ISDIR(a.st_mode) and a.st_mtime_ns != b.st_mtime_ns:
            bad.append(f"{rel}: mtime {b.st_mtime_ns} != {a.st_mtime_ns}")
        if stat.S_ISREG(a.st_mode):
            if a.st_size != b.st_size:
                bad.append(f"{rel}: size {b.st_size} != {a.st_size}")
            elif Path(s).read_bytes() != Path(d).read_bytes():
                bad.append(f"{rel}: content differs")
        xa = {n: os.getxattr(s, n) for n in os.listxattr(s) if n.startswith("user.")}
        xb = {n: os.getxattr(d, n) for n in os.listxattr(d) if n.startswith("user.")}
        if xa != xb:
            bad.append(f"{rel}: extended attributes {xb} != {xa}")
    return bad
