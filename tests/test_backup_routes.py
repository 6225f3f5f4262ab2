"""A folder backed up through `pramvel`'s REST interface, with the fake
libvelmar on the loader path: start, statistics, commit, end, control and the
refusals. Each scenario runs in a fresh process, as a job slot is never
emptied."""

import collections
import json
import os
import re
import time

import pytest

import deskclient
from deskclient import FakeEngine, Service

SCRIPT = {"start_snapshot": {"snap_id": "snap-1", "checksum_algo": "SHA-256", "resync_mode": "off",
                             "resync_stage": "done"},
          "commit_snapshot": {"snap_id": "snap-1", "name": "snap name"},
          "root_listing": [{"path": "/"}],
          "sync_method_rule": {"blob_max": 65536, "block": "File1M"},
          "max_small_attr_size": 512}
SESSION = {"quennarAddr": "storage.local", "csetId": 5, "storageId": 4, "tenantId": "tenant-secret-t",
           "sessionId": "session-secret-s", "refreshToken": "refresh-secret-r"}
PROXY_PASSWORD = "proxy-secret-p"


def make_tree(root):
    (root / "cfg" / "smap").mkdir(parents=True)
    src = root / "src"
    (src / "docs").mkdir(parents=True)
    (src / "docs" / "a.txt").write_text("hello")
    (src / "docs" / "b.txt").write_text("world" * 100)
    (src / "block.bin").write_bytes(os.urandom(1 << 20) * 2)
    (src / "empty").mkdir()
    os.symlink("docs/a.txt", src / "link")
    os.mkfifo(src / "fifo")
    return src


def start_body(svc, root, src, job_id=42, session=None, proxies=None):
    proxy_params = {"proxies": proxies or [], "clientAPIServerURL": "http://127.0.0.1:1"}
    return {
        "jobId": job_id,
        "jobType": "Backup",
        "sessionInfo": session if session is not None else deskclient.seal(json.dumps(SESSION), svc.secret),
        "proxyParams": deskclient.seal(json.dumps(proxy_params), svc.secret),
        "logDirectory": str(root / "joblogs"),
        "backupParams": {"logFileName": "job.log", "missedLogFileName": "missed.log", "logFilter": "info",
                         "configDBDirPath": str(root / "cfg"), "memLimit": 256, "ioThreads": 2,
                         "lumarcLogFileNamePrefix": "engine", "lumarcMaxSizePerLog": 10,
                         "lumarcMaxLogFilesCount": 2},
        "fsets": [{"name": "docs", "sourcePath": str(src), "destPath": "docs"},
                  {"name": "gone", "sourcePath": str(root / "missing"), "destPath": "gone"}],
        "mimeConfig": {"magicDBPath": "/usr/lib/file"},
    }


def record(response):
    assert response.text.endswith("\n")
    return json.loads(response.text)


def wait_state(svc, states, timeout=60):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        r = svc.call("/backup/stats")
        if r.status_code == 200:
            last = record(r)
            if last["progressStats"]["backupState"] in states:
                return last
        time.sleep(0.05)
    raise TimeoutError(f"state not in {states}; last answer {last}; log:\n{svc.log_text()}")


@pytest.fixture
def run(tmp_path):
    """A fresh `pramvel` over the fake engine per scenario."""
    started = []

    def start(name, script=SCRIPT):
        engine = FakeEngine(tmp_path / name / "fake", script)
        svc = Service.start(tmp_path / name / "svc", env=engine.env())
        started.append(svc)
        assert svc.mapped("libvelmar") == engine.library()
        return svc, engine, tmp_path / name

    yield start
    for svc in started:
        svc.close()


def test_full_road(run):
    svc, engine, root = run("road")
    src = make_tree(root)
    r = svc.call("/backup", json=start_body(svc, root, src))
    assert r.status_code == 200, r.text
    assert r.text == "null\n"
    stats = wait_state(svc, (14, 7, 8))
    assert stats["progressStats"]["backupState"] == 14, stats
    assert stats["progressStats"]["jobError"]["jobErrorCode"] == 0

    r = svc.call("/backup/commit", json={"cumulatedStats": {"TotalFilesSynced": 4}, "fullDiskAccess": True,
                                         "clientBackupMetrics": {"clientVersion": "1.0"}})
    assert r.status_code == 200, r.text
    assert wait_state(svc, (6,))["progressStats"]["backupState"] == 6
    r = svc.call("/backup/end", json={"state": 6})
    assert r.status_code == 200, r.text
    # A committed job starts the state-map count of each of its sets.
    assert record(r) == {"message": [{"folder_name": "docs"}, {"folder_name": "gone"}]}

    job_log = (root / "joblogs" / "job.log").read_text()
    assert "Cannot stat fset root directory. Skipping fset from backup" in job_log
    for secret in (SESSION["refreshToken"], SESSION["sessionId"], SESSION["tenantId"]):
        assert secret not in job_log, secret

    svc.release()
    assert svc.wait_exit() == 0
    assert engine.ledger.read_text() == ""
    calls = engine.journal()
    names = [name for name, _ in calls]
    for needed in ("new_session", "set_cset_attr", "commit_backup", "end_session", "close_backup"):
        assert needed in names, (needed, sorted(set(names)))
    end_args = [args for name, args in calls if name == "end_session"]
    assert len(end_args) == 1 and end_args[0].endswith("state=4"), end_args
    assert names.index("end_session") < names.index("close_backup")

    # Every object below the set's folder reached the engine once; nothing of the missing set.
    objects = collections.Counter(
        re.search(r'path="([^"]*)"', args).group(1) for name, args in calls
        if name in ("backup_blob", "start_file", "create_folder", "create_folder_with_symlink"))
    below = {p: n for p, n in objects.items() if p != "/docs"}
    assert below == {p: 1 for p in ("/docs/docs", "/docs/docs/a.txt", "/docs/docs/b.txt", "/docs/block.bin",
                                    "/docs/empty", "/docs/fifo", "/docs/link")}, objects
    assert objects["/docs"] >= 1
    assert not any(p.startswith("/gone") for p in objects)

    # The four snapshot attributes, then the commit with its 26 attributes.
    snapshot_keys = [re.search(r'key="([^"]*)"', calls[i - 1][1]).group(1)
                     for i, (name, _) in enumerate(calls) if name == "set_snapshot_attr"]
    assert sorted(snapshot_keys) == ["filesMissed", "filesSynced", "ignFileMissed", "sysStateSuccess"]
    commit_args = next(args for name, args in calls if name == "commit_backup")
    attr_map = re.search(r"event_attr_map_ptr=(\S+?),", commit_args).group(1)
    commit_keys = [re.search(r'key="([^"]*)"', args).group(1) for name, args in calls
                   if name == "add_vec_in_string_vec_map" and f"map_ptr={attr_map}," in args]
    assert len(set(commit_keys)) == 26, commit_keys


def test_refusals(run):
    svc, engine, root = run("refusals")
    src = make_tree(root)
    r = svc.call("/backup/stats")
    assert r.status_code == 400 and record(r)["errCode"] == 1006
    r = svc.call("/backup/winsysstate", json={"any": 1})
    assert r.status_code == 401 and record(r)["errCode"] == 1002

    r = svc.call("/backup", json=start_body(svc, root, src, session="bm90LWEtdG9rZW4="))
    rec = record(r)
    assert r.status_code == 401 and rec["errCode"] == 1002
    assert rec["data"] == {"JobID": 42}
    assert not (root / "joblogs" / "job.log").exists()

    r = svc.call("/backup", json=start_body(svc, root, src, proxies=[
        {"proxyType": "socks5", "proxyAddress": "127.0.0.1:9", "proxyUserName": "u", "proxyPassword": PROXY_PASSWORD,
         "proxyAuth": True}]))
    assert r.status_code == 200, r.text
    stats = wait_state(svc, (14, 7, 8))
    assert stats["progressStats"]["backupState"] == 14
    job_log = (root / "joblogs" / "job.log").read_text()
    assert "<Secret>" in job_log
    for secret in (PROXY_PASSWORD, SESSION["refreshToken"], SESSION["sessionId"], SESSION["tenantId"]):
        assert secret not in job_log, secret

    r = svc.call("/backup", json=start_body(svc, root, src, job_id=43))
    rec = record(r)
    assert r.status_code == 400 and rec["errCode"] == 1001
    assert rec["data"] == {"newJobID": 43, "existingJobID": 42, "existingState": 14}


def test_pause_resume_abort_while_a_write_is_held(run):
    script = dict(SCRIPT)
    script["exports"] = {"backup_blob": {"delay_ms": 3000}}
    svc, engine, root = run("control", script)
    src = make_tree(root)
    r = svc.call("/backup", json=start_body(svc, root, src))
    assert r.status_code == 200, r.text
    wait_state(svc, (4,))
    r = svc.call("/backup/commit", json={})
    assert r.status_code == 500 and record(r)["errCode"] == 1000
    assert "backup of all fset is not completed yet" in record(r)["errMsg"]

    assert svc.call("/backup/pause").status_code == 200
    assert wait_state(svc, (9,))["progressStats"]["backupState"] == 9
    assert svc.call("/backup/resume").status_code == 200
    assert svc.call("/backup/abort").status_code == 200
    stats = wait_state(svc, (7,))
    assert stats["progressStats"]["jobError"]["jobErrorCode"] == 1015
    r = svc.call("/backup/end", json={"state": 7})
    assert r.status_code == 200, r.text
    assert record(r) == {"message": None}
    svc.release()
    assert svc.wait_exit() == 0
    assert engine.ledger.read_text() == ""
    end_args = [args for name, args in engine.journal() if name == "end_session"]
    assert len(end_args) == 1 and end_args[0].endswith("state=5"), end_args
