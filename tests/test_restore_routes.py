"""A scripted tree restored through `pramvel`'s REST interface, with the fake
libvelmar on the loader path: start, statistics, end and the refusals. Each
scenario runs in a fresh process, as a job slot is never emptied."""

import json
import os
import stat
import time

import msgpack
import pytest

import deskclient
from deskclient import FakeEngine, Service

SESSION = {"quennarAddr": "storage.local", "csetId": 5, "storageId": 4, "tenantId": "tenant-secret-t",
           "sessionId": "session-secret-s", "refreshToken": "refresh-secret-r"}
BASE_NS = 1700000000 * 1000000000


def attrs_hex(mode):
    """The attributes a backup stores with an object, as the fake's script takes them."""
    def be(v, n):
        return v.to_bytes(n, "big").hex()
    acl = msgpack.packb({"Mode": mode, "UID": os.getuid(), "GID": os.getgid()})
    return [["CTime", be(BASE_NS, 8)], ["a", be(BASE_NS, 8)], ["c", be(mode & 0o7777, 4)], ["g", be(0, 4)],
            ["e", acl.hex()], ["f", "03"]]


def stat_attr_hex(obj_type):
    return (b"\x01" + msgpack.packb({"a": obj_type, "b": None, "c": None})).hex()


def make_tree(folders=6, files_per_folder=50):
    """A tree of a few hundred files under /docs, and the bytes each file holds."""
    want = {}
    children = []
    for d in range(folders):
        folder = {"path": f"/docs/d{d}", "folder": True, "attrs_hex": attrs_hex(stat.S_IFDIR | 0o755),
                  "stat_attr_hex": stat_attr_hex(2), "children": []}
        for f in range(files_per_folder):
            path = f"/docs/d{d}/f{f}.txt"
            data = (f"{path} " * (1 + (d * files_per_folder + f) % 40))
            want[path] = data.encode()
            folder["children"].append({"path": path, "blocks": [data], "sync_method": "FileBlob",
                                       "attrs_hex": attrs_hex(stat.S_IFREG | 0o644),
                                       "stat_attr_hex": stat_attr_hex(1), "mtime": 1700000000})
        children.append(folder)
    docs = {"path": "/docs", "folder": True, "attrs_hex": attrs_hex(stat.S_IFDIR | 0o755),
            "stat_attr_hex": stat_attr_hex(2), "children": children}
    root = {"path": "/", "folder": True, "children": [docs]}
    return root, want


def start_body(svc, root, job_id=42, session=None, **params):
    restore_params = {
        "snapshotId": "snap-1", "logFileName": "job.log", "logFilter": "info", "logFilePath": str(root / "logs"),
        "missedLogFileName": "missed.log", "checkpointPath": str(root / "ckpt"), "memLimit": 256,
        "lumarcLogFileNamePrefix": "engine", "lumarcMaxSizePerLog": 10, "lumarcMaxLogFilesCount": 2,
        "restorePathOptions": [{"id": 7, "restorePath": "/docs"}],
        "baseDirMap": {"/docs": str(root / "dst")},
    }
    restore_params.update(params)
    return {
        "jobId": job_id,
        "sessionInfo": session if session is not None else deskclient.seal(json.dumps(SESSION), svc.secret),
        "proxyParams": deskclient.seal(json.dumps({"proxies": [], "clientAPIServerURL": "http://127.0.0.1:1"}),
                                       svc.secret),
        "logDirectory": str(root / "logs"),
        "restoreParams": restore_params,
    }


def record(response):
    assert response.text.endswith("\n")
    return json.loads(response.text)


def wait_state(svc, states, timeout=60):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        r = svc.call("/restore/stats")
        if r.status_code == 200:
            last = record(r)
            if last["state"] in states:
                return last
        time.sleep(0.05)
    raise TimeoutError(f"state not in {states}; last answer {last}; log:\n{svc.log_text()}")


@pytest.fixture
def run(tmp_path):
    """A fresh `pramvel` over the fake engine per scenario."""
    started = []

    def start(name, script=None):
        engine = FakeEngine(tmp_path / name / "fake", script or {})
        svc = Service.start(tmp_path / name / "svc", env=engine.env())
        started.append(svc)
        assert svc.mapped("libvelmar") == engine.library()
        (tmp_path / name / "logs").mkdir(parents=True)
        return svc, engine, tmp_path / name

    yield start
    for svc in started:
        svc.close()


def test_full_road(run):
    tree, want = make_tree()
    svc, engine, root = run("road", {"restore_tree": tree,
                                     "estimate": {"size": sum(map(len, want.values())), "file_count": len(want),
                                                  "folder_count": 7}})
    r = svc.call("/restore", json=start_body(svc, root))
    assert r.status_code == 200, r.text
    assert r.text == "null\n"
    stats = wait_state(svc, (3, 6, 7, 8))
    assert stats["state"] == 6, (stats, (root / "logs" / "job.log").read_text())
    assert stats["estimationDone"] is True
    assert stats["estimatedTotalFiles"] == len(want)
    assert stats["restoredFile"] == len(want) == stats["filesRestored"]
    assert stats["jobError"] == {"jobErrorCode": 0, "jobErrorMsg": "", "extraData": None}
    assert (root / "ckpt" / "42").is_dir()
    assert stat.S_IMODE(os.stat(root / "ckpt" / "42").st_mode) == 0o700

    r = svc.call("/restore/end", json={"state": 6})
    assert r.status_code == 200, r.text
    assert r.text == "null\n"

    got = {}
    for dirpath, _, names in os.walk(root / "dst"):
        for n in names:
            full = os.path.join(dirpath, n)
            # The restore path's own folder is made below its base directory.
            got[full[len(str(root / "dst")):]] = open(full, "rb").read()
    assert got == want
    assert not (root / "ckpt" / "42").exists()

    job_log = (root / "logs" / "job.log").read_text()
    for secret in (SESSION["refreshToken"], SESSION["sessionId"], SESSION["tenantId"]):
        assert secret not in job_log, secret

    svc.release()
    assert svc.wait_exit() == 0
    assert engine.ledger.read_text() == ""
    calls = [c for c, _ in engine.journal()]
    # The estimation session and the path's session both closed.
    assert calls.count("close_read") == 2, calls.count("close_read")


def test_refusals(run):
    tree, _ = make_tree(1, 3)
    svc, _, root = run("refusals", {"restore_tree": tree})
    for path in ("/restore/stats", "/restore/end"):
        r = svc.call(path, json={"state": 6})
        assert r.status_code == 400
        assert record(r)["errCode"] == 1016

    r = svc.call("/restore", json=start_body(svc, root, session="bm90LWEtdG9rZW4="))
    assert r.status_code == 401
    body = record(r)
    assert body["errCode"] == 1002
    assert body["data"] == {}
    assert "failed to decrypt quennar params" in body["errMsg"]

    r = svc.call("/restore", json=start_body(svc, root, logFileName="../job.log"))
    assert r.status_code == 400
    body = record(r)
    assert body["errCode"] == 1003
    assert body["data"] == {"JobID": 42}
    assert not (root / "job.log").exists()

    r = svc.call("/restore", json=start_body(svc, root))
    assert r.status_code == 200, r.text
    wait_state(svc, (3, 6, 7, 8))
    r = svc.call("/restore/end", data="not json")
    assert r.status_code == 500
    assert "error parsing backup end request params" in record(r)["errMsg"]

    r = svc.call("/backup", json={"jobId": 9})
    assert r.status_code == 400
    body = record(r)
    assert body["errCode"] == 1017
    assert body["data"] == {"existingJobID": 0, "newJobID": 9}


def test_end_while_restoring(run):
    """The end aborts the running path job, waits for the job to stop, then
    closes every engine session: nothing stays held."""
    tree, want = make_tree()
    svc, engine, root = run("abort", {"restore_tree": tree, "exports": {"get_next_block": {"delay_ms": 100}}})
    r = svc.call("/restore", json=start_body(svc, root))
    assert r.status_code == 200, r.text
    # Wait until the path's own job writes files: before that, the end finds no job at work.
    deadline = time.monotonic() + 60
    while True:
        stats = wait_state(svc, (5,))
        if stats["restoredFile"] > 0 or time.monotonic() > deadline:
            break
        time.sleep(0.02)
    assert stats["restoredFile"] > 0, stats
    r = svc.call("/restore/end", json={"state": 3})
    assert r.status_code == 200, r.text
    stats = record(svc.call("/restore/stats"))
    assert stats["state"] == 7, stats
    assert stats["restoredFile"] < len(want)

    svc.release()
    assert svc.wait_exit() == 0
    assert engine.ledger.read_text() == ""
    job_log = (root / "logs" / "job.log").read_text()
    assert job_log.index("Aborting data pipeline") < job_log.index("Restore Init completed") < \
        job_log.index("Closing restore instance and ending the session")
    calls = [c for c, _ in engine.journal()]
    ends = [i for i, c in enumerate(calls) if c == "end_read_session"]
    assert ends
    if "abort_restore" in calls:  # only once the engine restore has started
        assert calls.index("abort_restore") < ends[0]
    # No restore call reaches the engine once the sessions are closed.
    last_close = max(i for i, c in enumerate(calls) if c == "close_read")
    assert not {"get_next_obj", "get_next_block", "done_object"} & set(calls[last_close:])
