"""Whole backups driven as the desktop client drives them: REST on `pramvel`, the real
libvelmar, the storage-service double. The double's own record of what it received is the
oracle. Each test is its own CTest test; each backup job runs in a fresh `pramvel`."""

import os
import random
import shutil
import signal
import time

import pytest

import deskclient
from deskclient import Service
from e2e_backup import SET, Store, check_snapshot, make_tree, text, walk


@pytest.fixture
def store(tmp_path):
    s = Store(tmp_path / "store")
    yield s
    s.close()


def paths(values):
    return {os.fsdecode(text(v)) for v in values}


def received(store):
    """What the last job sent: object-start paths, committed paths, deleted paths, stored objects."""
    rec = store.received()
    starts = set().union(*[paths(r["paths"]) for r in rec if r["what"] == "start"] or [set()])
    commits = set().union(*[paths(r["paths"]) for r in rec if r["what"] == "commit"] or [set()])
    deletes = set().union(*[paths(r["deletes"]) for r in rec if r["what"] == "commit"] or [set()])
    stored = [r for r in rec if r["what"] == "stored"]
    new_blocks = sum(r.get("newBlocks", 0) for r in rec if r["what"] == "commit")
    return starts, commits, deletes, stored, new_blocks


def server(rel):
    return f"/{SET}/{rel}" if rel else f"/{SET}"


def empty_folders(src):
    """Server paths of the source's empty folders. The walk of the empty-folder mode still sends
    such a folder as new and then deletes it in the same job, on every backup."""
    return {server(os.path.relpath(d, src)) for d, subdirs, files in os.walk(src) if not subdirs and not files}


def test_full_backup(store, tmp_path):
    src = make_tree(tmp_path / "src")
    stats = store.backup(src)
    assert stats["progressStats"]["backupState"] == 6, stats["progressStats"]
    below = check_snapshot(store, src)
    # Compression by the configuration's rules: none for an archive, zlib for text, zstd else.
    for rel, want in (("noise.zip", "None"), ("big.bin", "ZStd"), ("xattr.txt", "ZLib")):
        assert {c["compression"] for c in below[rel]["chunks"]} == {want}, (rel, below[rel]["chunks"])
    _, _, _, stored, new_blocks = received(store)
    assert stored and new_blocks


def test_no_change_then_edits(store, tmp_path):
    src = make_tree(tmp_path / "src", files=120, big=4 << 20)
    store.backup(src)
    before = len(store.snapshots())

    store.backup(src)
    starts, commits, deletes, stored, new_blocks = received(store)
    empty = empty_folders(src)
    assert (starts, stored, new_blocks) == (set(), [], 0), (starts, stored, new_blocks)
    assert deletes == empty, deletes
    assert commits <= {server("")} | empty, commits  # the set folder's own record
    assert len(store.snapshots()) == before + 1
    check_snapshot(store, src)

    # Edit, grow, add, rename, delete, chmod; folders whose entries changed change too.
    tree = walk(src)
    files = sorted(p for p, st in tree.items() if os.path.isfile(os.path.join(src, p)) and "/" in p
                   and not p.startswith("a/same") and not p.startswith("d/e/same"))
    edited, grown, renamed, deleted, chmodded = files[0], files[1], files[2], files[3], files[4]
    with open(src / edited, "r+b") as f:
        f.write(b"EDITED")
    with open(src / grown, "ab") as f:
        f.write(os.urandom(5000))
    (src / "d" / "added.txt").write_bytes(b"a new file\n")
    new_name = os.path.join(os.path.dirname(renamed), "renamed-" + os.path.basename(renamed))
    os.rename(src / renamed, src / new_name)
    os.unlink(src / deleted)
    os.chmod(src / chmodded, 0o640)
    after = walk(src)
    folders = {p for p in after if os.path.isdir(src / p) and p in tree and after[p].st_mtime_ns != tree[p].st_mtime_ns}

    store.backup(src)
    starts, commits, deletes, stored, _ = received(store)
    want = {server(p) for p in (edited, grown, "d/added.txt", new_name, chmodded)} | {server(p) for p in folders}
    assert commits - {server("")} - empty == want, (sorted(commits - want), sorted(want - commits))
    assert deletes == {server(renamed), server(deleted)} | empty, deletes
    assert stored, "changed content was not uploaded"
    check_snapshot(store, src)


def test_dedup_sha1(tmp_path):
    s = Store(tmp_path / "store", profile={"checksumAlgo": "SHA-1"})
    try:
        src = make_tree(tmp_path / "src", files=60, big=2 << 20)
        shutil.copyfile(src / "big.bin", src / "d" / "big-copy.bin")
        s.backup(src)
        below = check_snapshot(s, src, algo="SHA-1")
        # The same content is one block, uploaded once.
        for a, b in (("a/same-1.dat", "d/e/same-2.dat"), ("big.bin", "d/big-copy.bin")):
            assert [c["blockId"] for c in below[a]["chunks"]] == [c["blockId"] for c in below[b]["chunks"]], (a, b)
        _, _, _, _, new_blocks = received(s)
        distinct = {c["checksum"] for r in below.values() for c in r["chunks"]}
        assert new_blocks == len(distinct), (new_blocks, len(distinct))
    finally:
        s.close()


def test_pause_resume_abort_and_a_missing_file(store, tmp_path):
    src = make_tree(tmp_path / "src", files=80, big=6 << 20)
    # A slow object store: the job is still uploading when the walk has ended and it is paused.
    store.double.add_fault({"match": {"listener": "store", "method": "PUT"}, "times": 8, "action": {"delayMs": 1000}})
    logs = tmp_path / "pause" / "logs"
    with Service.start(tmp_path / "pause" / "svc", env=store.env()) as svc:
        body = deskclient.backup_body(svc, store.session(), [(SET, src)], store.config, logs)
        assert svc.call("/backup", json=body).status_code == 200
        deadline = time.monotonic() + 60
        while "Walk complete" not in ((logs / "job.log").read_text() if (logs / "job.log").exists() else ""):
            assert time.monotonic() < deadline, "the walk did not end"
            time.sleep(0.05)
        assert svc.call("/backup/pause").status_code == 200
        deskclient.wait_backup_state(svc, (9,), timeout=60)
        # A file the walk found that goes while the job is paused: a file-level error, the job goes on.
        started = set().union(*[paths(r["paths"]) for r in store.received() if r["what"] == "start"] or [set()])
        waiting = sorted(p for p in walk(src) if os.path.isfile(src / p) and p.endswith(".txt") and "/" in p
                         and server(p) not in started)
        assert waiting, "every file was started before the pause"
        gone = waiting[-1]
        parent = os.stat((src / gone).parent)
        os.unlink(src / gone)
        os.utime((src / gone).parent, ns=(parent.st_atime_ns, parent.st_mtime_ns))  # as the walk saw it
        time.sleep(1)
        assert deskclient.backup_stats(svc)["progressStats"]["backupState"] == 9
        assert svc.call("/backup/resume").status_code == 200
        stats = deskclient.wait_backup_state(svc, (14, 7, 8), timeout=300)
        assert stats["progressStats"]["backupState"] == 14, stats["progressStats"]
        assert stats["progressStats"]["jobError"]["jobErrorCode"] == 0
        # A file gone between the walk and its upload is an ignorable miss of that file alone.
        assert stats["progressStats"]["ignFilesMissed"] == 1, stats["progressStats"]["ignFilesMissed"]
        assert any(os.path.basename(gone) in line and "level=error" in line
                   for line in (logs / "job.log").read_text(errors="replace").splitlines())
        assert svc.call("/backup/commit", json={}).status_code == 200
        stats = deskclient.wait_backup_state(svc, (6, 7, 8), timeout=120)
        assert stats["progressStats"]["backupState"] == 6, stats["progressStats"]
        assert svc.call("/backup/end", json={"state": 6}).status_code == 200
        svc.release()
        assert svc.wait_exit(60) == 0
    check_snapshot(store, src)
    committed = len(store.snapshots())

    # Abort: nothing is committed; the next job completes.
    (src / "f" / "late.dat").write_bytes(os.urandom(3 << 20))
    store.double.add_fault({"match": {"listener": "store", "method": "PUT"}, "times": 2, "action": {"delayMs": 2000}})
    with Service.start(tmp_path / "abort" / "svc", env=store.env()) as svc:
        body = deskclient.backup_body(svc, store.session(), [(SET, src)], store.config, tmp_path / "abort" / "logs")
        assert svc.call("/backup", json=body).status_code == 200
        deskclient.wait_backup_state(svc, (4,), timeout=60)
        assert svc.call("/backup/abort").status_code == 200
        stats = deskclient.wait_backup_state(svc, (7, 8), timeout=120)
        assert stats["progressStats"]["backupState"] == 7, stats["progressStats"]
        assert svc.call("/backup/end", json={"state": 7}).status_code == 200
        svc.release()
        assert svc.wait_exit(60) == 0
    assert len(store.snapshots()) == committed
    store.backup(src)
    check_snapshot(store, src)
    # Known: the missed file stays in the state map as failed, so a later job deletes it on the
    # service, which never held it. Nothing else may be refused.
    v = store.double.violations()
    assert all(x["record"] == "DeleteObjReq" and server(gone) in x["fault"] for x in v), v
    store.double.control("DELETE", "/violations")


def test_faults_from_the_service(store, tmp_path):
    src = make_tree(tmp_path / "src", files=80, big=6 << 20)
    d = store.double
    d.add_fault({"match": {"listener": "service", "call": 12}, "times": 3, "action": {"status": 503}})
    d.add_fault({"match": {"listener": "service", "call": 15}, "after": 2, "times": 1, "action": {"close": True}})
    d.add_fault({"match": {"listener": "store", "method": "PUT"}, "after": 1, "times": 2, "action": {"status": 503}})
    d.add_fault({"match": {"listener": "store", "method": "PUT"}, "after": 3, "times": 1, "action": {"rst": True}})
    d.add_fault({"match": {"listener": "store", "method": "PUT"}, "times": 4, "action": {"delayMs": 1500}})
    store.backup(src)
    check_snapshot(store, src)
    left = [f for f in d.control("GET", "/faults") if f["fired"] < f["times"]]
    assert not left, f"faults never met: {left}"


def test_kill_9_at_random_moments(store, tmp_path):
    rounds = 10 if os.environ.get("VELMAR_LONG") == "1" else 3
    seed = int(os.environ.get("VELMAR_SEED", random.randrange(1 << 30)))
    print(f"kill -9 seed: {seed} (VELMAR_SEED={seed} repeats it)")
    rng = random.Random(seed)
    src = make_tree(tmp_path / "src", files=100, big=8 << 20, seed=seed)
    for i in range(rounds):
        # Each round changes something, so that the killed job has work to do.
        (src / "d" / f"round-{i}.dat").write_bytes(rng.randbytes(rng.randrange(1, 3 << 20)))
        with Service.start(tmp_path / f"kill{i}" / "svc", env=store.env()) as svc:
            body = deskclient.backup_body(svc, store.session(), [(SET, src)], store.config,
                                          tmp_path / f"kill{i}" / "logs", job_id=100 + i)
            assert svc.call("/backup", json=body).status_code == 200
            delay = rng.uniform(0.05, 4.0)
            print(f"round {i}: kill -9 after {delay:.2f} s")
            time.sleep(delay)
            os.kill(svc.proc.pid, signal.SIGKILL)
            svc.proc.wait(10)
        store.backup(src)
        check_snapshot(store, src)
