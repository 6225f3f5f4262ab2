"""The folder-view routes and the storage connectivity check of `pramvel`,
over HTTP on 127.0.0.1, with the fake libvelmar where the engine is needed."""

import json
import os
import time

import pytest

import deskclient
from deskclient import FakeEngine, Service
from test_backup_routes import SCRIPT, record, start_body, wait_state

PROXY_PASSWORD = "proxy-secret-q7"


@pytest.fixture
def run(tmp_path):
    started = []

    def start(name, script=SCRIPT):
        engine = FakeEngine(tmp_path / name / "fake", script)
        svc = Service.start(tmp_path / name / "svc", env=engine.env())
        started.append(svc)
        return svc, engine, tmp_path / name

    yield start
    for svc in started:
        svc.close()


def fset(name, src, **filters):
    return {"name": name, "sourcePath": str(src), "destPath": name, "backupFilters": filters}


def tree(root):
    src = root / "src"
    (src / "docs").mkdir(parents=True)
    (src / "docs" / "d.txt").write_text("doc")
    (src / "a.txt").write_text("hello")
    (src / ".hidden").write_text("h")
    os.symlink("a.txt", src / "link")
    os.mkfifo(src / "fifo")
    return src


def error_of(r, status, code, text):
    assert r.status_code == status, r.text
    body = record(r)
    assert body["errCode"] == code, body
    assert text in body["errMsg"], body
    return body


def poll(svc, path, done, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = svc.call(path)
        if r.status_code == 200 and done(record(r)):
            return record(r)
        time.sleep(0.05)
    raise TimeoutError(f"{path}: last answer {r.status_code} {r.text}")


def test_views_without_a_job(run):
    svc, _, root = run("views")
    src = tree(root)

    r = svc.call("/canterminate")
    assert r.status_code == 200 and record(r) == {"status": True}
    error_of(svc.call("/aggregation/smap/stats"), 401, 1002,
             "folders stats aggregation for smap stats collection is not spawned or backup was not running")

    r = svc.call("/listfolder", json={"relative_path": "", "fset": fset("s", src)})
    assert r.status_code == 200, r.text
    entries = {e["name"]: e for e in record(r)["message"]}
    assert sorted(entries) == [".hidden", "a.txt", "docs", "link"]
    assert entries["link"]["is_path_reparse_point"] and not entries["link"]["is_dir"]
    assert entries["docs"]["is_dir"] and entries[".hidden"]["is_hidden"]
    assert not entries["a.txt"]["is_hidden"] and entries["a.txt"]["is_path_excluded"]
    # Only what lies below the source is listed.
    for rel in ("..", "docs/../../", "link"):
        r = svc.call("/listfolder", json={"relative_path": rel, "fset": fset("s", src)})
        assert r.status_code == 200 and record(r) == {"message": []}, (rel, r.text)

    r = svc.call("/dirfilter", json={"fset_list": [fset("s", src), fset("t", src / "docs")]})
    assert record(r) == {"message": [{"name": str(src), "is_excluded": False},
                                     {"name": str(src / "docs"), "is_excluded": False}]}

    (root / "logs").mkdir()
    (root / "cfg" / "smap").mkdir(parents=True)  # the client's configuration folder
    r = svc.call("/aggregation/start", json={
        "config_db_dir_path": str(root / "cfg"), "log_directory": str(root / "logs"),
        "missed_file_logger_name": "missed.log", "fset": fset("s", src),
        "mimeConfig": {"magicDBPath": "/usr/lib/file"}})
    assert r.status_code == 200, r.text
    assert record(r) == {"message": {"folder_name": "s"}}
    stats = poll(svc, "/aggregation/estimation/stats", lambda b: not b["message"][0]["estimating"])
    assert stats["message"][0]["fset_name"] == "s"
    figures = stats["message"][0]["fset_stat"]
    assert figures["file_count"] == 3 and figures["file_size"] == 9, figures


def test_bad_bodies(run):
    svc, _, root = run("bad")
    cases = [
        ("/listfolder", "nope", 401, 1002, "failed to parse folder listing request"),
        ("/listsmap", "[]", 401, 1002, "failed to parse folder listing request"),
        ("/dirfilter", "{", 401, 1002, "failed to parse dir path filtering request"),
        ("/aggregation/start", "{", 401, 1002, "failed to parse aggregation request"),
        ("/aggregation/start", json.dumps({"log_directory": "relative", "missed_file_logger_name": "m.log"}),
         401, 1002, "failed to start folder aggregation job"),
        ("/aggregation/start", json.dumps({"log_directory": str(root), "missed_file_logger_name": "../m.log"}),
         401, 1002, "failed to start folder aggregation job"),
        ("/listsmap", json.dumps({"fset": {"name": "../x"}, "configDBDirPath": str(root)}), 500, 1000,
         "invalid store file name"),
        ("/listsmap", json.dumps({"fset": {"name": "none"}, "configDBDirPath": str(root)}), 500, 1000,
         "smap doesn't exist for fset: none"),
        ("/storage/connectivity", "{", 400, 1003, "error parsing storage connectivity request"),
        ("/storage/connectivity", "{}", 400, 1003, "Parameter validation failed"),
        ("/storage/connectivity", json.dumps({"host": "h", "proxyParams": "bm9wZQ=="}), 401, 1002,
         "decryption of proxy params failed"),
    ]
    for path, body, status, code, text in cases:
        r = svc.call(path, data=body)
        error_of(r, status, code, text)
    r = svc.call("/storage/connectivity", json={})
    assert record(r)["data"] == {"reason": "host is required"}
    assert not (root / "m.log").exists()


def test_state_map_after_a_backup(run):
    svc, engine, root = run("smap")
    src = root / "src"
    (src / "docs").mkdir(parents=True)
    (root / "cfg" / "smap").mkdir(parents=True)
    for i in range(120):
        (src / "docs" / f"f{i:03}.txt").write_text("x" * i)
    body = start_body(svc, root, src)
    body["fsets"] = body["fsets"][:1]
    assert svc.call("/backup", json=body).status_code == 200
    assert wait_state(svc, (14, 7, 8))["progressStats"]["backupState"] == 14
    assert svc.call("/backup/commit", json={"cumulatedStats": {}}).status_code == 200
    wait_state(svc, (6,))
    r = svc.call("/backup/end", json={"state": 6})
    assert record(r) == {"message": [{"folder_name": "docs"}]}

    stats = poll(svc, "/aggregation/smap/stats", lambda b: not b["message"][0]["estimating"])
    figures = stats["message"][0]["fset_stat"]
    assert figures["file_count"] == 120 and figures["file_size"] == sum(range(120)), figures

    listing = {"fset": {"name": "docs", "sourcePath": str(src)}, "configDBDirPath": str(root / "cfg")}
    paths, cookie, calls = [], "", 0
    while True:
        r = svc.call("/listsmap", json=dict(listing, smapListingCookie=cookie))
        assert r.status_code == 200, r.text
        page = record(r)
        assert len(page["smapEntries"]) <= 100
        paths += [e["path"] for e in page["smapEntries"]]
        cookie, calls = page["cookie"], calls + 1
        if not cookie:
            break
        assert cookie == "1"
    assert calls == 2
    assert sum(p.startswith("docs/f") for p in paths) == 120, paths[:5]
    assert record(svc.call("/canterminate")) in ({"status": True}, {"status": False})
    poll(svc, "/canterminate", lambda b: b["status"])


def test_storage_connectivity_through_the_engine(run, tmp_path):
    script = dict(SCRIPT, token_queue=True, failed_network_targets={
        "https://b.example": {"error": {"code": 100095, "message": "unreachable", "abort_hint": False}}})
    svc, engine, root = run("conn", script)
    proxies = {"proxies": [{"proxyType": "socks5", "proxyAddress": "127.0.0.1:1", "proxyUserName": "u",
                            "proxyPassword": PROXY_PASSWORD, "proxyAuth": True}],
               "clientAPIServerURL": "http://127.0.0.1:1"}
    (root / "englogs").mkdir()
    body = {"host": "storage.local",
            "targetStoreURLs": [{"url": "https://a.example", "type": "aws_s3"},
                                {"url": "https://b.example", "type": "azure_blob"},
                                {"url": "https://c.example", "type": "tarn_hold"}],
            "proxyParams": deskclient.seal(json.dumps(proxies), svc.secret), "proxyJobId": 9,
            "connectTimeout": 1000, "metaTimeout": 1000, "dataTimeout": 1000,
            "logParams": {"logDirectory": str(root / "englogs"), "logFilter": "info",
                          "lumarcLogFileNamePrefix": "netcheck", "lumarcMaxSizePerLog": 1,
                          "lumarcMaxLogFilesCount": 2}}
    r = svc.call("/storage/connectivity", json=body)
    assert r.status_code == 200, r.text
    reply = record(r)
    assert reply["message"] == [1, 1, 0, 1]
    details = reply["details"]
    assert [d["url"] for d in details] == ["storage.local", "https://a.example", "https://b.example",
                                           "https://c.example"]
    assert details[0]["type"] == "meta"
    assert details[2]["status"] == "failed" and "unreachable" in details[2]["error"], details[2]
    assert "error" not in details[1]

    log = svc.log_text()
    assert "ProxyPassword:<Secret>" in log and "ProxyType:socks5" in log
    svc.release()
    assert svc.wait_exit() == 0
    assert PROXY_PASSWORD not in svc.log_text()
    for f in (root / "englogs").rglob("*"):
        if f.is_file():
            assert PROXY_PASSWORD not in f.read_text(errors="replace"), f
    names = [name for name, _ in engine.journal()]
    assert names.count("close_network_check") == 1, sorted(set(names))
    assert engine.ledger.read_text() == ""
