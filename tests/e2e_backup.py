"""Shared parts of the end-to-end backup tests: a generated source tree, the storage-service
double with one change set, backups run as the desktop client runs them (each job in a fresh
`pramvel` over the real libvelmar), and the oracle that compares what the double holds with
the source tree."""

import hashlib
import os
import pwd
import random
import stat
from pathlib import Path

import deskclient
from treecompare import walk
from storage_double import StorageDouble

MiB = 1 << 20
SET = "docs"
XATTR = ("user.velmar.note", b"kept with the file")

# Object types of the stat attribute, and the type bits of the mode attribute.
OBJ_REGULAR, OBJ_FOLDER, OBJ_PIPE, OBJ_LINK = 1, 2, 7, 8
MODE_BITS = {stat.S_IFDIR: 1 << 31, stat.S_IFLNK: 1 << 27, stat.S_IFIFO: 1 << 25, stat.S_IFSOCK: 1 << 24}

WORDS = b"alpha beta gamma delta backup block chunk folder snapshot service engine commit".split()


def text_bytes(rng, n):
    out = bytearray()
    while len(out) < n:
        out += rng.choice(WORDS) + b" "
    return bytes(out[:n])


def make_tree(root, seed=7, files=300, big=20 * MiB):
    """A tree of a few hundred files of mixed sizes and kinds under `root`; returns its path."""
    rng = random.Random(seed)
    root = Path(root)
    folders = [root]
    for name in ("a", "a/b", "a/b/c", "d", "d/e", "f", "f/g/h", "void"):
        (root / name).mkdir(parents=True, exist_ok=True)
        folders.append(root / name)
    for i in range(files):
        folder = rng.choice(folders[:-1])
        kind = rng.random()
        size = rng.choice((rng.randrange(1, 1024), rng.randrange(1024, 16384), rng.randrange(16384, 131072),
                           rng.randrange(131072, 600000)))
        if kind < 0.5:
            (folder / f"t{i:03d}.txt").write_bytes(text_bytes(rng, size))
        else:
            (folder / f"r{i:03d}.dat").write_bytes(rng.randbytes(size))
    (root / "big.bin").write_bytes(rng.randbytes(big))
    (root / "empty").write_bytes(b"")
    (root / "noise.zip").write_bytes(rng.randbytes(300000))
    same = rng.randbytes(200000)
    (root / "a" / "same-1.dat").write_bytes(same)
    (root / "d" / "e" / "same-2.dat").write_bytes(same)
    os.symlink("a/b", root / "link-to-folder")
    os.symlink("big.bin", root / "link-to-file")
    os.mkfifo(root / "fifo")
    x = root / "xattr.txt"
    x.write_bytes(b"a file with an extended attribute\n")
    os.setxattr(x, *XATTR)
    os.chmod(root / "a" / "b", 0o750)
    os.chmod(root / "d" / "e" / "same-2.dat", 0o600)
    return root


def text(v):
    """A bytes value of the double's JSON ({hex}) as bytes."""
    if v is None:
        return None
    if isinstance(v, dict) and "hex" in v:
        return bytes.fromhex(v["hex"])
    if isinstance(v, str):
        return v.encode()
    raise TypeError(v)


class Store:
    """The double with one change set; backups of one source tree into it."""

    def __init__(self, workdir, storage_id=4, cset_id=5, profile=None):
        self.workdir = Path(workdir)
        self.double = StorageDouble(self.workdir / "double").start()
        self.storage_id, self.cset_id = storage_id, cset_id
        self.config = self.workdir / "config"
        (self.config / "smap").mkdir(parents=True, exist_ok=True)
        self.runs = 0
        if profile:
            self.double.set_profile(storage_id, cset_id, **profile)

    def close(self):
        try:
            self.double.assert_no_violations()
        finally:
            self.double.stop()

    def session(self):
        s = self.double.new_session(type=1, storage_id=self.storage_id, cset_id=self.cset_id, tenant_id="tenant-e2e")
        return {"quennarAddr": self.double.service_host, "storageId": self.storage_id, "csetId": self.cset_id,
                "tenantId": "tenant-e2e", "sessionId": s["id"], "refreshToken": s["refreshToken"]}

    def env(self):
        return {"LU_SSL_CERT_FILE": self.double.ca_file}

    def backup(self, src, **kw):
        """One backup job in a fresh `pramvel`; the double's record of it is cleared first."""
        self.runs += 1
        self.double.control("DELETE", "/received")
        return deskclient.run_backup(self.workdir / f"run{self.runs}", self.session(), [(SET, src)], self.config,
                                     env=self.env(), job_id=self.runs, **kw)

    def snapshots(self):
        return self.double.control("GET", f"/snapshots/{self.storage_id}/{self.cset_id}")

    def latest(self):
        """The last committed snapshot's objects by path."""
        snaps = self.snapshots()
        assert snaps, "the double holds no committed snapshot"
        return {os.fsdecode(text(f["path"])): f for f in snaps[-1]["files"]}

    def received(self):
        return self.double.control("GET", "/received")

    def read_session(self, type=2):
        """The sealed fields of a read session on this change set (`type` 3: an expunge session)."""
        s = self.double.new_session(type=type, storage_id=self.storage_id, cset_id=self.cset_id, tenant_id="tenant-e2e")
        return {"quennarAddr": self.double.service_host, "storageId": self.storage_id, "csetId": self.cset_id,
                "tenantId": "tenant-e2e", "sessionId": s["id"], "refreshToken": s["refreshToken"]}

    def restore(self, paths, snapshot=None, **kw):
        """One restore job of the last snapshot (or `snapshot`) in a fresh `pramvel`: `paths` is
        [(restore path, target folder)]."""
        self.runs += 1
        snap = snapshot if snapshot is not None else self.snapshots()[-1]["id"]
        return deskclient.run_restore(self.workdir / f"run{self.runs}", self.read_session(), snap, paths,
                                      env=self.env(), job_id=self.runs, **kw)


def attr_map(rec):
    return {a["attrID"]: text(a["attrBuf"]) for a in rec["attrs"]}


def go_mode(st):
    bits = MODE_BITS.get(stat.S_IFMT(st.st_mode), 0)
    for flag, bit in ((stat.S_ISUID, 1 << 23), (stat.S_ISGID, 1 << 22), (stat.S_ISVTX, 1 << 20)):
        if st.st_mode & flag:
            bits |= bit
    return bits | (st.st_mode & 0o777)


def digest(algo, data):
    return hashlib.new({"SHA-1": "sha1", "SHA-256": "sha256"}[algo], data).hexdigest()


def check_object(path, rec, full, st, algo):
    """One stored object against its source; returns the list of differences."""
    bad = []

    def want(cond, what):
        if not cond:
            bad.append(f"{path}: {what}")

    attrs = attr_map(rec)
    sa = text(rec["stat"]["statAttr"])
    kind = stat.S_IFMT(st.st_mode)
    obj = {stat.S_IFREG: OBJ_REGULAR, stat.S_IFDIR: OBJ_FOLDER, stat.S_IFIFO: OBJ_PIPE, stat.S_IFLNK: OBJ_LINK}[kind]
    want(sa is not None and sa[:6] == bytes([1, 0x83, 0xA1, 0x61, 0xCC, obj]), f"stat attribute {sa!r} for type {obj}")
    want(rec["stat"]["mtime"] == int(st.st_mtime), f"mtime {rec['stat']['mtime']} != {int(st.st_mtime)}")
    want(int.from_bytes(attrs.get("a", b""), "big") == st.st_mtime_ns, "nanosecond mtime")
    want(int.from_bytes(attrs.get("c", b""), "big") == go_mode(st), f"mode {attrs.get('c')!r} != {go_mode(st):#x}")
    want(int.from_bytes(attrs.get("g", b""), "big") == st.st_mode, f"system mode {attrs.get('g')!r}")
    want(attrs.get("Owner") == pwd.getpwuid(st.st_uid).pw_name.encode(), f"owner {attrs.get('Owner')!r}")
    if kind == stat.S_IFDIR:
        want(rec["syncMethod"] == "Folder", f"sync method {rec['syncMethod']}")
        return bad
    if kind == stat.S_IFLNK:
        want(attrs.get("i") == os.fsencode(os.readlink(full)), f"link target {attrs.get('i')!r}")
    if kind == stat.S_IFIFO:
        want(attrs.get("i") == b"", f"special content {attrs.get('i')!r}")
    size = st.st_size if kind == stat.S_IFREG else 0
    want(rec["stat"]["size"] == size, f"size {rec['stat']['size']} != {size}")
    if kind != stat.S_IFREG:
        want(not rec["chunks"], "chunks on a special file")
        return bad
    data = Path(full).read_bytes()
    if size:
        want(attrs.get("Cksum", b"").hex() == digest(algo, data), "whole-file checksum attribute")
    end = 0
    for c in sorted(rec["chunks"], key=lambda c: c["offset"]):
        want(c["offset"] == end, f"chunk at {c['offset']}, expected {end}")
        piece = data[c["offset"]:c["offset"] + c["size"]]
        want(c["checksum"] == digest(algo, piece), f"checksum of the chunk at {c['offset']}")
        end = c["offset"] + c["size"]
    want(end == size, f"chunks cover {end} of {size} bytes")
    return bad


def check_snapshot(store, src, algo="SHA-256", xattr=True):
    """The last snapshot holds the set folder and exactly the objects of `src`, each as it is."""
    files = store.latest()
    tree = walk(src)
    prefix = f"/{SET}"
    assert prefix in files, sorted(files)[:10]
    below = {p[len(prefix) + 1:]: r for p, r in files.items() if p.startswith(prefix + "/")}
    assert sorted(below) == sorted(tree), (sorted(set(below) - set(tree))[:10], sorted(set(tree) - set(below))[:10])
    bad = []
    for rel, st in tree.items():
        bad += check_object(rel, below[rel], os.path.join(src, rel), st, algo)
    assert not bad, "\n".join(bad[:30])
    if xattr:
        s = attr_map(below["xattr.txt"]).get("s") or b""
        # On Linux the user namespace stands for the plain names of the Mac.
        assert XATTR[0].removeprefix("user.").encode() in s and XATTR[1] in s, s
    return below


def backed_up_store(tmp_path, files=120, big=6 << 20):
    """A store holding one committed backup of a generated tree; yields (store, source).
    Wrap it in a pytest fixture: `yield from backed_up_store(tmp_path)`."""
    s = Store(tmp_path / "store")
    try:
        src = make_tree(tmp_path / "src", files=files, big=big)
        assert s.backup(src)["progressStats"]["backupState"] == 6
        yield s, src
    finally:
        s.close()
