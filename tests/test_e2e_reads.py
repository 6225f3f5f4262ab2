"""The engine's direct read, cached read, expunge and network check end to end: a backup of a
generated tree through `pramvel` into the storage-service double, then `velmar-drive` calls
libvelmar's C interface against the same double (nothing in the service reaches these). The
source tree is the oracle."""

import os
import sqlite3

import pytest

import velmar_drive
from e2e_backup import SET, Store, make_tree
from treecompare import differences

MiB = 1 << 20
BIG = 18 * MiB + 12345  # three blocks of the 8 MiB sync method, the last one short


@pytest.fixture(scope="module", params=["Block", "Bag"])
def backed_up(request, tmp_path_factory):
    """One committed backup shared by the read tests (they only read), its blocks stored one
    per object or several to a bag; yields (store, source, snapshot id)."""
    tmp = tmp_path_factory.mktemp("reads")
    s = Store(tmp / "store", profile={"bagPolicy": request.param})
    src = make_tree(tmp / "src", files=40, big=BIG)
    # A leading all-zero block, then data: a zero block must read back as zeros.
    (src / "zeros.bin").write_bytes(bytes(8 * MiB) + os.urandom(MiB // 2))
    assert s.backup(src)["progressStats"]["backupState"] == 6
    kinds = {c.get("kind") for f in s.latest().values() for c in f["chunks"]}
    assert request.param in kinds, kinds
    # The range table below leans on these block boundaries.
    assert boundaries(s, "big.bin") == [8 * MiB, 16 * MiB]
    assert boundaries(s, "zeros.bin") == [8 * MiB]
    yield s, src, s.snapshots()[-1]["id"]
    s.close()


def drive(store, tmp_path, command, *args, snapshot=None, out=None, type=2):
    return velmar_drive.run(tmp_path / "drive", store.read_session(type), command, *args, snapshot=snapshot,
                            out=out, env=store.env())


def boundaries(store, rel):
    """The offsets where the stored blocks of `rel` start, after the first."""
    rec = store.latest()[f"/{SET}/{rel}"]
    return sorted(c["offset"] for c in rec["chunks"])[1:]


# (file, offset, size); None: to the file's end. Offsets past 8 MiB lie in later blocks.
RANGES = [
    ("xattr.txt", 0, None),
    ("big.bin", 0, None),
    ("big.bin", 100, 5000),
    ("big.bin", 8 * MiB - 100, 200),          # across the first block boundary
    ("big.bin", 8 * MiB, 1),                  # the first byte of the second block
    ("big.bin", 8 * MiB - 1, 8 * MiB + 2),    # the tail of one, a whole one, the head of the last
    ("big.bin", 16 * MiB - 7, BIG - 16 * MiB + 7),  # across the last boundary to the end
    ("big.bin", BIG - 1, 1),                  # the last byte
    ("zeros.bin", 8 * MiB - 10, 20),          # from a zero block into a data block
    ("a/same-1.dat", 199990, 10),             # the end of a one-block file
]
RANGE_IDS = [f"{f}@{o}+{s}" for f, o, s in RANGES]


def expected(src, rel, offset, size):
    data = (src / rel).read_bytes()
    return data[offset:] if size is None else data[offset:offset + size]


@pytest.mark.parametrize("rel,offset,size", RANGES, ids=RANGE_IDS)
def test_direct_read_gives_the_source_bytes(backed_up, tmp_path, rel, offset, size):
    store, src, snap = backed_up
    args = [f"/{SET}/{rel}", "--offset", str(offset)] + ([] if size is None else ["--size", str(size)])
    (line,) = drive(store, tmp_path, "read", *args, snapshot=snap, out=tmp_path / "out")
    assert line["ok"], line
    want = expected(src, rel, offset, size)
    assert line["size"] == len(want)
    assert (tmp_path / "out").read_bytes() == want


@pytest.mark.parametrize("read_ahead,concurrent", [(0, False), (2, False), (2, True)],
                         ids=["one_by_one", "read_ahead", "all_at_once"])
def test_cached_read_of_every_range_gives_the_source_bytes(backed_up, tmp_path, read_ahead, concurrent):
    """All ranges of one file in one cached-read session, twice over: the second pass is served
    from the caches and must give the same bytes; all at once, readers of one block wait for
    the one fetch of it."""
    store, src, snap = backed_up
    by_file = {}
    for rel, offset, size in RANGES:
        length = (src / rel).stat().st_size - offset if size is None else size
        by_file.setdefault(rel, []).append((offset, length))
    for rel, ranges in by_file.items():
        out = tmp_path / "out"
        args = [f"/{SET}/{rel}", "--read-ahead", str(read_ahead)] + (["--concurrent"] if concurrent else [])
        for offset, length in ranges * 2:
            args += ["--range", f"{offset}:{length}"]
        lines = drive(store, tmp_path, "cached-read", *args, snapshot=snap, out=out)
        reads = [ln for ln in lines if ln["op"] == "cached_read"]
        assert [ln["ok"] for ln in reads] == [True] * len(ranges) * 2, reads
        want = b"".join(expected(src, rel, o, n) for o, n in ranges * 2)
        got = out.read_bytes()
        assert len(got) == len(want) and got == want, rel
        (stats,) = [ln for ln in lines if ln["op"] == "cached_read_stats"]
        # Each block is fetched once: every later read of it is a hit or waits for that fetch.
        assert stats["block_cache_hits"] + stats["block_cache_inflight_hits"] > 0, stats
        assert stats["block_cache_misses"] == len(boundaries(store, rel)) + 1, stats


# (what, path below the set, offset, size, error code of the direct read, of the cached read)
BAD_READS = [
    ("missing path", "no-such-file", 0, 10, 100044, 100044),
    ("offset past the end", "xattr.txt", 10 ** 9, 10, None, 100048),
    ("offset at the end", "big.bin", BIG, 1, 0, 100048),
    ("range past the end", "big.bin", BIG - 10, 11, 0, 100041),
    ("empty range", "big.bin", 0, 0, 0, 100041),
    ("a folder", "a", 0, 10, None, 100043),
]


@pytest.mark.parametrize("what,rel,offset,size,direct_code,cached_code", BAD_READS, ids=[b[0] for b in BAD_READS])
def test_bad_reads_end_in_a_clear_error(backed_up, tmp_path, what, rel, offset, size, direct_code, cached_code):
    """A cached read refuses what lies outside the file; a direct read cuts the range at the
    file's end (code 0: it succeeds with the bytes that are there)."""
    store, src, snap = backed_up
    path = f"/{SET}/{rel}"
    lines = drive(store, tmp_path, "cached-read", path, "--range", f"{offset}:{size}", snapshot=snap)
    (read,) = [ln for ln in lines if ln["op"] == "cached_read" and "offset" in ln]
    assert not read["ok"] and read["code"] == cached_code, read
    (line,) = drive(store, tmp_path, "read", path, "--offset", str(offset), "--size", str(size), snapshot=snap,
                    out=tmp_path / "out")
    if direct_code == 0:
        assert line["ok"], line
        assert (tmp_path / "out").read_bytes() == expected(src, rel, offset, size)
    else:
        assert not line["ok"], line
        if direct_code is not None:
            assert line["code"] == direct_code, line


# How each block of a four-block file is damaged (None: left whole).
DAMAGE = ["cut", "flip", "garble", None]


def test_damaged_blocks_fail_their_reads_never_answered_wrong(tmp_path):
    """A block whose stored copy is cut, garbled or flipped (it still decodes, to other bytes)
    fails every direct and cached read that needs it; a read of the whole block left intact
    gives its bytes."""
    store = Store(tmp_path / "store")
    try:
        src = tmp_path / "src"
        src.mkdir()
        data = os.urandom(3 * 8 * MiB + 4321)
        (src / "four.bin").write_bytes(data)
        assert store.backup(src)["progressStats"]["backupState"] == 6
        snap = store.snapshots()[-1]["id"]
        chunks = sorted(store.latest()[f"/{SET}/four.bin"]["chunks"], key=lambda c: c["offset"])
        assert len(chunks) == len(DAMAGE)
        for c, how in zip(chunks, DAMAGE):
            if how:
                store.double.damage_block(c["blockId"], how)
        path = f"/{SET}/four.bin"
        for c, how in zip(chunks, DAMAGE):
            offset, size = c["offset"] + 10, 100
            (line,) = drive(store, tmp_path, "read", path, "--offset", str(offset), "--size", str(size),
                            snapshot=snap, out=tmp_path / "out")
            lines = drive(store, tmp_path, "cached-read", path, "--range", f"{offset}:{size}", snapshot=snap,
                          out=tmp_path / "cached")
            (cached,) = [ln for ln in lines if ln["op"] == "cached_read" and "offset" in ln]
            if how:
                assert not line["ok"] and line["code"], (how, line)
                assert not cached["ok"] and cached["code"], (how, cached)
            else:
                assert line["ok"] and cached["ok"], (line, cached)
                assert (tmp_path / "out").read_bytes() == (tmp_path / "cached").read_bytes() == data[offset:offset + size]
        # A whole-file read meets the damage and fails as a whole.
        (line,) = drive(store, tmp_path, "read", path, snapshot=snap, out=tmp_path / "out")
        assert not line["ok"], line
    finally:
        store.close()


def hash_cache(store):
    """The paths the change set's hash cache holds: (files with a block map, blobs)."""
    db = store.config / "hcache" / str(store.cset_id)
    out = []
    for name in ("bfr.db", "sfr.db"):
        c = sqlite3.connect(db / name)
        try:
            out.append(sorted(bytes(r[0]).decode() for r in c.execute("select path from registry")))
        finally:
            c.close()
    return tuple(out)


def test_expunge_removes_what_it_names_and_nothing_else(tmp_path):
    """Two snapshots; two files expunged from the first. The first loses exactly those two (its
    restore lacks them, their reads fail), the second keeps them, and so does the hash cache,
    which serves the latest version; a path the snapshot does not hold fails on its own without
    failing the others. Expunged from the latest snapshot, a file leaves the hash cache too."""
    store = Store(tmp_path / "store")
    try:
        src = make_tree(tmp_path / "src", files=30, big=MiB)
        assert store.backup(src)["progressStats"]["backupState"] == 6
        first = store.snapshots()[-1]["id"]
        (src / "a" / "changed.txt").write_bytes(b"new in the second snapshot\n")
        assert store.backup(src)["progressStats"]["backupState"] == 6
        second = store.snapshots()[-1]["id"]
        assert first != second
        gone = ["big.bin", "a/same-1.dat"]
        hcache = hash_cache(store)
        assert f"/{SET}/big.bin" in hcache[0] and f"/{SET}/xattr.txt" in hcache[1], hcache
        hc_root = ["--hcache", str(store.config / "hcache")]
        # Paths that cannot be expunged travel in the same batches as the others.
        not_utf8 = os.fsdecode(f"/{SET}/".encode() + b"\xff-not-utf8")
        lines = drive(store, tmp_path, "expunge", f"/{SET}/{gone[0]}", f"/{SET}/no-such-file", not_utf8,
                      f"/{SET}/{gone[1]}", *hc_root, snapshot=first, type=3)
        assert [(ln["op"], ln["ok"], ln.get("code")) for ln in lines] == [
            ("expunge", True, None), ("expunge", False, 100044), ("expunge", False, 100035),
            ("expunge", True, None), ("end_expunge_session", True, None)], lines

        snaps = {s["id"]: s for s in store.snapshots()}
        expunged = sorted(bytes.fromhex(h).decode() for h in snaps[first]["expunged"])
        assert expunged == sorted(f"/{SET}/{g}" for g in gone)
        assert snaps[second]["expunged"] == []
        assert hash_cache(store) == hcache
        for g in gone:
            (line,) = drive(store, tmp_path, "read", f"/{SET}/{g}", snapshot=first, out=tmp_path / "out")
            assert not line["ok"] and line["code"] == 100044, line
            (line,) = drive(store, tmp_path, "read", f"/{SET}/{g}", snapshot=second, out=tmp_path / "out")
            assert line["ok"], line
            assert (tmp_path / "out").read_bytes() == (src / g).read_bytes()

        # The first snapshot restored: the source as it was, less exactly the expunged files.
        (src / "a" / "changed.txt").unlink()
        dst = tmp_path / "dst"
        stats = store.restore([(f"/{SET}", dst)], snapshot=first, timeout=120)
        assert stats["jobError"]["jobErrorCode"] == 0, stats
        assert differences(src, dst / SET) == sorted(f"{g}: missing" for g in gone)

        latest = ["big.bin", "xattr.txt"]
        lines = drive(store, tmp_path, "expunge", *[f"/{SET}/{g}" for g in latest], *hc_root, snapshot=second, type=3)
        assert all(ln["ok"] for ln in lines), lines
        assert hash_cache(store) == ([p for p in hcache[0] if p != f"/{SET}/big.bin"],
                                     [p for p in hcache[1] if p != f"/{SET}/xattr.txt"])
    finally:
        store.close()


def test_network_check_reports_per_target(tmp_path):
    """The control service first, then one line per data target in the order given: S3 stores
    and the data-block service are probed, Azure and cache-server targets are not implemented;
    an S3 store that accepts the unauthenticated probe, a stopped data-block service and a
    stopped control service each fail their own line only."""
    store = Store(tmp_path / "store")
    try:
        d = store.double
        cache = f"https://127.0.0.1:{d.info['cache']}"
        targets = [(f"https://{d.store_host}", "aws_s3"), (cache, "data_block_svc"),
                   ("https://127.0.0.1:9", "azure_blob"), ("https://127.0.0.1:9", "tarn_hold")]

        def check():
            args = []
            for url, kind in targets:
                args += ["--target", f"{url}={kind}"]
            lines = velmar_drive.run(tmp_path / "drive", store.session(), "network-check", *args, env=store.env())
            assert [ln["target"] for ln in lines] == ["control"] + ["data"] * len(targets), lines
            assert [(ln["url"], ln["store_type"]) for ln in lines[1:]] == targets
            return [(ln["ok"], ln.get("code"), ln.get("error", "")) for ln in lines]

        got = check()
        assert [ok for ok, _, _ in got] == [True, True, True, False, False], got
        for _, code, error in got[3:]:
            assert code == 100035 and "not implemented" in error, got

        d.add_fault({"match": {"listener": "store", "method": "PUT", "path": "/"}, "action": {"status": 200}})
        d.control("POST", "/listeners/cache/stop")
        got = check()
        assert [ok for ok, _, _ in got] == [True, False, False, False, False], got

        d.control("POST", "/listeners/service/stop")
        got = check()
        assert got[0][0] is False, got

        unknown = velmar_drive.run(tmp_path / "drive", store.session(), "network-check", "--target",
                                   "https://127.0.0.1:9=s3", env=store.env())
        assert [(ln["ok"], ln["code"], ln["step"]) for ln in unknown] == [(False, 100035, "new_network_check")]
    finally:
        d.control("POST", "/listeners/service/start")
        store.close()
