"""Restores that meet trouble, driven as the desktop client drives them (a fresh `pramvel` over
the real libvelmar per job, the storage-service double as the service): blocks the store serves
damaged or not at all, a target that fills up, paths that would leave the target, and restores
through the on-premises cache server, whole and failing midway. A file that cannot be restored
is reported on its own in the job's missed-file log and is absent from the target; every other
file comes back byte-identical to the source."""

import os
import random
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from deskclient import RestoreFailed
from e2e_backup import SET, MiB, Store, make_tree, text, text_bytes
from treecompare import differences, walk

MISSED_LINE = re.compile(r"\] File = (.*), FileSize = \d+ bytes, Error = (.*?)(?:, Code = (\d+))?$")


def back_up(root, profile=None, long_file=False):
    """A store holding one committed backup of a small generated tree; returns (store, source).
    `long_file`: the tree also holds "long.txt", text of two blocks."""
    s = Store(root / "store", profile=profile)
    src = make_tree(root / "src", files=16, big=1 * MiB)
    if long_file:
        (src / "long.txt").write_bytes(text_bytes(random.Random(3), 8 * MiB + 70000))
    assert s.backup(src)["progressStats"]["backupState"] == 6
    return s, src


def missed(store):
    """The missed-file lines of the store's last restore: restore path -> [(error, code)], one
    entry per object the listing names under that path."""
    out = {}
    for f in sorted((store.workdir / f"run{store.runs}" / "logs").glob("missed*.log")):
        for line in f.read_text().splitlines():
            m = MISSED_LINE.search(line)
            assert m, f"unreadable missed-file line {line!r}"
            out.setdefault(m.group(1), []).append((m.group(2), int(m.group(3) or 0)))
    return out


def temporaries(root):
    """Files a failed restore may have left behind: half-written temporaries."""
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*.restored*"))


def restore_all(store, dst, **kw):
    stats = store.restore([(f"/{SET}", dst)], timeout=120, **kw)
    assert stats["state"] == 6, stats
    return stats


def sole_block_files(store, src):
    """Regular files of the backup whose blocks no other file shares, by relative path:
    damage to one of their blocks touches that file alone."""
    files = store.latest()
    uses = Counter(c["blockId"] for f in files.values() for c in f["chunks"])
    out = {}
    for p, f in sorted(files.items()):
        rel = p[len(SET) + 2:]
        if f["chunks"] and all(uses[c["blockId"]] == 1 for c in f["chunks"]) and (src / rel).is_file():
            out[rel] = f["chunks"]
    return out


# How a block's stored copy is damaged, and what the file's missed-file line must say.
DAMAGE = [
    ("cut", "Failed to uncompress block", 100027),     # stored bytes end halfway
    ("garble", "Failed to uncompress block", 100027),  # not a valid compressed frame
    ("flip", "does not match its checksum", 100027),   # decodes, but to other bytes
    ("gone", "Block was missing", 100091),             # its object is not in the store
]


def test_damaged_or_missing_blocks_fail_their_files_alone(tmp_path):
    """Each damaged or missing block fails the files that hold it, never one restored wrong."""
    store, src = back_up(tmp_path, long_file=True)
    try:
        damaged_blocks_fail_their_files_alone(store, src, tmp_path)
    finally:
        store.close()


def damaged_blocks_fail_their_files_alone(store, src, tmp_path):
    candidates = sole_block_files(store, src)
    long_chunks = candidates.pop("long.txt")
    assert len(long_chunks) == 2, long_chunks
    # A block two files share fails both.
    files = store.latest()
    shared = files[f"/{SET}/a/same-1.dat"]["chunks"]
    assert [c["blockId"] for c in shared] == [c["blockId"] for c in files[f"/{SET}/d/e/same-2.dat"]["chunks"]]
    store.double.damage_block(shared[0]["blockId"], "garble")
    victims = {"shared-1": "a/same-1.dat", "shared-2": "d/e/same-2.dat"}
    for how, _, _ in DAMAGE:
        # One victim per folder, in a folder with other files, so every folder still comes back;
        # a compressed block, so the decoder's and the checksum's errors are the ones expected.
        rel = next(r for r, chunks in candidates.items()
                   if all(Path(r).parent != Path(v).parent for v in victims.values())
                   and sum(p.is_file() and not p.is_symlink() for p in (src / r).parent.iterdir()) > 1
                   and (how == "gone" or chunks[0]["compression"] != "None"))
        store.double.damage_block(candidates[rel][0]["blockId"], how)
        victims[how] = rel
    # The second block of a long file: its first is written before the second fails.
    store.double.damage_block(long_chunks[1]["blockId"], "flip")
    victims["long"] = "long.txt"
    dst = tmp_path / "dst"
    stats = restore_all(store, dst)
    lines = missed(store)
    assert sorted(lines) == sorted(f"/{SET}/{rel}" for rel in victims.values()), lines
    for how, says, code in DAMAGE + [("long", "does not match its checksum", 100027),
                                     ("shared-1", "Failed to uncompress block", 100027),
                                     ("shared-2", "Failed to uncompress block", 100027)]:
        [(error, got)] = lines[f"/{SET}/{victims[how]}"]
        assert error.startswith("failed to restore file") and says in error and got == code, (how, error, got)
    assert stats["filesMissed"] == len(victims), stats
    assert stats["filesRestored"] + stats["filesMissed"] == stats["estimatedTotalFiles"], stats
    assert differences(src, dst / SET) == sorted(f"{rel}: missing" for rel in victims.values())
    assert temporaries(dst) == []


# What the service answers for one block when asked where to download it, and what the
# file's missed-file line must say.
REFUSED = [
    ({"fail": True}, "Unknown block_info quennar error on path", 100089),
    ({"error": {"code": "QuennarData-1001", "msg": "refused here"}}, "refused here", 100089),
    ({"error": {"code": "QuennarFS-1044", "msg": "block not found"}}, "Block was missing for", 100090),
]


def test_blocks_the_service_refuses_fail_their_files_alone(tmp_path):
    """Per-block refusals reach their file alone; an answer that leaves a block out altogether
    is taken as a broken service and ends the restore, with every file it did not restore
    reported and nothing half-written."""
    store, src = back_up(tmp_path)
    try:
        candidates = [chunks for rel, chunks in sole_block_files(store, src).items()]
        answers = [{"blockId": chunks[0]["blockId"], **answer}
                   for (answer, _, _), chunks in zip(REFUSED, candidates[::2])]
        store.double.control("POST", "/block-answers", {"list": answers})
        dst = tmp_path / "dst"
        stats = restore_all(store, dst)
        lines = missed(store)
        by_block = {c[0]["blockId"]: f"/{SET}/{rel}" for rel, c in sole_block_files(store, src).items()}
        assert sorted(lines) == sorted(by_block[a["blockId"]] for a in answers), lines
        for (_, says, code), a in zip(REFUSED, answers):
            [(error, got)] = lines[by_block[a["blockId"]]]
            assert says in error and got == code, (a, error, got)
        assert stats["filesMissed"] == len(REFUSED), stats
        assert differences(src, dst / SET) == sorted(f"{p[len(SET) + 2:]}: missing" for p in lines)

        store.double.control("DELETE", "/block-answers")
        left_out = {"blockId": candidates[1][0]["blockId"], "missing": True}
        store.double.control("POST", "/block-answers", {"list": [left_out]})
        dst = tmp_path / "dst-2"
        stats = restore_all(store, dst)
        lines = missed(store)
        assert lines and stats["filesMissed"] == len(lines), stats
        assert stats["filesRestored"] + stats["filesMissed"] == stats["estimatedTotalFiles"], stats
        for path, errors in lines.items():
            assert all("Did not find block info for block" in e or "aborted" in e.lower() for e, _ in errors), \
                (path, errors)
        # Whatever came back is whole; every file that did not was reported.
        for line in differences(src, dst / SET):
            rel = line.removesuffix(": missing")
            assert rel != line, line
            assert not (src / rel).is_file() or f"/{SET}/{rel}" in lines, line
        assert temporaries(dst) == []
    finally:
        store.close()


def in_a_user_namespace():
    return os.environ.get("VELMAR_TEST_USERNS") == "1"


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB tmpfs to restore into, mounted for this test alone."""
    if os.geteuid() != 0:
        pytest.skip("mounting a size-limited tmpfs needs root (or a user namespace of one's own)")
    dst = tmp_path / "small"
    dst.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(dst)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
    yield dst
    subprocess.run(["umount", "-l", str(dst)], check=False)


def test_a_full_disk_fails_the_files_that_do_not_fit(tmp_path, request):
    """A tree larger than its target's disk: the files that do not fit are reported one by one,
    leave nothing behind, and those that fit come back whole."""
    if os.geteuid() != 0 and not in_a_user_namespace():
        # Run this test again as root of a user namespace of its own, where tmpfs mounts are allowed.
        r = subprocess.run(["unshare", "-Urm", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                            f"{request.node.path}::{request.node.name}"], capture_output=True, text=True,
                           env={**os.environ, "VELMAR_TEST_USERNS": "1"})
        if r.returncode != 0 and "unshare" in r.stderr and "Operation not permitted" in r.stderr:
            pytest.skip(f"neither root nor a user namespace: {r.stderr.strip()}")
        assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout[-4000:] + r.stderr[-4000:]
        return
    small = request.getfixturevalue("small_disk")
    store, src = back_up(tmp_path)
    try:
        stats = restore_all(store, small)
        lines = missed(store)
    finally:
        store.close()
    assert lines, "a tree larger than the disk was restored without a missed file"
    for path, errors in lines.items():
        assert errors == [("failed to restore file: no space left on device", 300011)], (path, errors)
    assert stats["filesMissed"] == len(lines) and stats["filesRestored"] > 0, stats
    assert stats["filesRestored"] + stats["filesMissed"] == stats["estimatedTotalFiles"], stats
    assert "no space left" in stats["jobError"]["jobErrorMsg"].lower(), stats["jobError"]
    # What is in the target is whole; what is not was reported. A folder whose every file failed
    # stands restored but empty, which the oracle leaves out as the backup does.
    reported = {p[len(SET) + 2:] for p in lines}
    kept = walk(src)
    emptied = {rel for rel in kept if os.path.isdir(src / rel) and not os.path.islink(src / rel)
               and all(f in reported for f in kept if f.startswith(rel + "/") and not os.path.isdir(src / f))}
    assert all((small / SET / rel).is_dir() for rel in emptied), emptied
    assert differences(src, small / SET) == [f"{rel}: missing" for rel in sorted(reported | emptied)]
    assert temporaries(small) == []


@pytest.mark.parametrize("path", [f"/{SET}/a/../..", f"/{SET}/../etc", f"/{SET}/a/..", f"/{SET}/a/b/.."])
def test_restore_paths_with_dot_dot_are_refused(tmp_path, path):
    store = Store(tmp_path / "store")
    dst = tmp_path / "dst"
    try:
        with pytest.raises(RestoreFailed) as e:
            store.restore([(path, dst)], snapshot="snap-of-no-matter", timeout=30)
    finally:
        store.close()
    assert "/restore answered 400" in str(e.value) and f"invalid path '{path}'" in str(e.value)
    assert not dst.exists()


def record(path, f, **attrs):
    """A snapshot file record of the double's listing as the double's seed takes it, under a
    new path, with `attrs` (id -> bytes) in place of the listed ones."""
    return {"path": path, "syncMethod": f["syncMethod"],
            "stat": {"size": f["stat"]["size"], "mtime": f["stat"]["mtime"], "dusize": f["stat"].get("dusize", 0),
                     "statAttr": text(f["stat"]["statAttr"]).hex() if f["stat"].get("statAttr") else None},
            "chunks": [{k: c[k] for k in ("offset", "size", "blockId", "checksum")} for c in f["chunks"]],
            "attrs": [{"attrID": a["attrID"], "attrBuf": (attrs[a["attrID"]] if a["attrID"] in attrs
                                                          else text(a["attrBuf"]) or b"").hex()} for a in f["attrs"]]}


@pytest.fixture(scope="module")
def one_backup(tmp_path_factory):
    s, src = back_up(tmp_path_factory.mktemp("refusals"))
    yield s, src, s.snapshots()[-1]["id"]
    s.close()


def planted_link(store, snap, outside, dst):
    """A link in the target where the backup holds a folder."""
    (dst / SET).mkdir(parents=True)
    os.symlink(outside, dst / SET / "a")
    return snap, {f"/{SET}/a": "a SoftLinkFile is in its place"}, "a"


def planted_set_link(store, snap, outside, dst):
    """A link in the target where the backup's set folder goes: the whole set is refused."""
    dst.mkdir(parents=True)
    os.symlink(outside, dst / SET)
    return snap, {f"/{SET}": "a SoftLinkFile is in its place"}, None


def hostile_listing(store, snap, outside, dst):
    """A snapshot that names paths with ".." and a file below a link to outside the target.
    The link and the folder the file needs are one path: whichever comes first, the other
    is refused."""
    files = {p: f for p, f in store.latest().items()}
    small, link = files[f"/{SET}/xattr.txt"], files[f"/{SET}/link-to-folder"]
    hostile = [record(f"/{SET}/../../escape.txt", small), record(f"/{SET}/../{SET}/../../escape-2.txt", small),
               record(f"/{SET}/esc", link, i=os.fsencode(outside)), record(f"/{SET}/esc/payload.txt", small)]
    seeded = store.double.control("POST", f"/snapshots/{store.storage_id}/{store.cset_id}",
                                  {"files": [record(p, f) for p, f in files.items()] + hostile})
    dst.mkdir(parents=True)
    return seeded["id"], {f"/{SET}/..": "invalid path", f"/{SET}/esc": ""}, "esc"


@pytest.mark.parametrize("setup", [planted_link, planted_set_link, hostile_listing], ids=lambda f: f.__name__)
def test_nothing_is_written_outside_the_target(one_backup, tmp_path, setup):
    """A restore meeting a way out of its target refuses it for the objects concerned, restores
    the rest and writes nothing outside the target."""
    store, src, snap = one_backup
    outside = tmp_path / "outside"
    outside.mkdir()
    dst = tmp_path / "deep" / "dst"
    snap, refused, touched = setup(store, snap, outside, dst)
    restore_all(store, dst, snapshot=snap)
    assert list(outside.iterdir()) == []
    assert [p for p in tmp_path.rglob("escape*")] == []
    for p in tmp_path.rglob("payload*"):
        # Only ever in a real folder of the target.
        assert p.parent == dst / SET / touched and not p.parent.is_symlink(), p
    lines = missed(store)
    assert sorted(lines) == sorted(refused), lines
    for path, says in refused.items():
        assert all(says in error for error, _ in lines[path]), (path, lines[path])
    if touched is None:
        assert os.readlink(dst / SET) == str(outside) and os.listdir(dst) == [SET]
        return
    # Only what lies at or below the refused place differs from the source (a link whose commit
    # met the folder in its place keeps its temporary, as any failed commit does for a resume).
    for line in differences(src, dst / SET):
        assert line.split(":")[0].split("/")[0] in (touched, touched + ".restored"), line
    if (dst / SET / touched).is_symlink():
        assert os.readlink(dst / SET / touched) == str(outside)


# Through the cache server: whole, failing after some blocks (answering errors, or dropping
# its connections), gone before the restore starts, or serving damaged copies of some blocks
# (last: the damage stays).
CACHE_CASES = {
    "whole": None,
    "errors_after_3": {"match": {"listener": "cache", "method": "GET"}, "after": 3, "action": {"status": 503}},
    "closes_after_3": {"match": {"listener": "cache", "method": "GET"}, "after": 3, "action": {"close": True}},
    "stopped": "stop",
    "damaged_copies": "damage",
}


@pytest.fixture(scope="module")
def cached_backup(tmp_path_factory):
    """A backup through the cache server whose blocks are also in the cloud; the engine gives up
    on a failing cache server after a second of retries."""
    s, src = back_up(tmp_path_factory.mktemp("cached"),
                     profile={"cacheAttached": True, "cacheCloudCopy": True, "cacheRetryMs": 1000})
    ids = {c["blockId"] for f in s.latest().values() for c in f["chunks"]}
    assert ids and ids <= set(s.double.control("GET", "/cache-blocks"))
    yield s, src
    s.close()


@pytest.mark.parametrize("case", list(CACHE_CASES))
def test_restore_through_the_cache_server(cached_backup, tmp_path, case):
    store, src = cached_backup
    d = store.double
    fault = CACHE_CASES[case]
    d.control("DELETE", "/faults")
    d.control("POST", "/listeners/cache/start")
    if fault == "stop":
        d.control("POST", "/listeners/cache/stop")
    elif fault == "damage":
        victims = [chunks for chunks in sole_block_files(store, src).values() if chunks[0]["compression"] != "None"]
        for (how, _, _), chunks in zip(DAMAGE, victims[::2]):
            d.damage_block(chunks[0]["blockId"], how, copy="cache")
    elif fault:
        d.add_fault(fault)
    d.control("DELETE", "/log")
    dst = tmp_path / "dst"
    stats = restore_all(store, dst)
    assert stats["filesMissed"] == 0 and stats["jobError"]["jobErrorCode"] == 0, stats
    assert differences(src, dst / SET) == []
    served = Counter(e["listener"] for e in d.request_log() if e["listener"] in ("cache", "store")
                     and e.get("method") == "GET" and e.get("status") in (200, 206))
    if case == "whole":
        assert served["cache"] > 0 and served["store"] == 0, served
    elif case == "stopped":
        assert served["cache"] == 0 and served["store"] > 0, served
    elif case == "damaged_copies":
        # The damaged blocks come again from the cloud.
        assert served["cache"] > 0 and 0 < served["store"] <= len(DAMAGE), served
    else:
        assert served["cache"] == 3 and served["store"] > 0, served
    d.control("POST", "/listeners/cache/start")
    d.control("DELETE", "/faults")
