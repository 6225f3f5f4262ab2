"""Starts the local storage-service double (testing/storage-double) for pytest.

    from storage_double import StorageDouble

    def test_x(tmp_path):
        with StorageDouble(tmp_path / "double") as d:
            s = d.new_session(type=1, storage_id=7, cset_id=12)
            ... point the engine at d.service_host with d.ca_file trusted ...
            d.assert_no_violations()

A pytest fixture `storage_double` is provided too (import it into a conftest).
"""
import json
import os
import subprocess
import urllib.request
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
MAIN = HERE / "storage-double" / "main.js"


class StorageDouble:
    def __init__(self, state_dir, workers=0, args=(), node="node", node_args=()):
        self.state_dir = Path(state_dir)
        self.workers = workers
        self.args = list(args)
        self.node = node
        self.node_args = list(node_args)  # options for node itself, e.g. ["--cpu-prof"]
        self.proc = None
        self.info = None

    def start(self):
        if not (HERE / "storage-double" / "node_modules").is_dir():
            raise RuntimeError("testing/storage-double/node_modules is missing: run scripts/setup.sh")
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.proc = subprocess.Popen(
            [self.node, *self.node_args, str(MAIN), "--state-dir", str(self.state_dir), "--workers", str(self.workers), *self.args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            err = self.proc.stderr.read().decode(errors="replace")
            raise RuntimeError(f"storage double did not start: {err}")
        self.info = json.loads(line)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()          # the double ends when its input closes
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                self.proc.wait(timeout=10)
        return self.proc.returncode if self.proc else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Addresses
    @property
    def ca_file(self):
        return self.info["ca"]

    @property
    def service_host(self):
        return f"127.0.0.1:{self.info['service']}"

    @property
    def store_host(self):
        return f"127.0.0.1:{self.info['store']}"

    # Control endpoint
    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.info['control']}{path}", data=data, method=method,
                                     headers={"content-type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"control {method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def new_session(self, type=1, storage_id=1, cset_id=1, token_kind="Access", tenant_id=""):
        return self.control("POST", "/sessions", {"type": type, "storageId": storage_id, "csetId": cset_id,
                                                  "tokenKind": token_kind, "tenantId": tenant_id})

    def set_profile(self, storage_id=None, cset_id=None, **fields):
        where = "default" if storage_id is None else f"{storage_id}/{cset_id}"
        return self.control("PUT", f"/profiles/{where}", fields)

    def add_fault(self, rule):
        return self.control("POST", "/faults", rule)["id"]

    def damage_block(self, block_id, how, copy="cloud"):
        """Damages one committed block's cloud (or "cache" server) copy: "cut", "garble", "flip" or "gone"."""
        return self.control("POST", "/blocks/damage", {"blockId": block_id, "how": how, "copy": copy})

    def mint_url(self, style="s3", method="PUT", key=None, expires_in=3600):
        body = {"style": style, "method": method, "expiresIn": expires_in}
        if key:
            body["key"] = key
        return self.control("POST", "/urls", body)["url"]

    def violations(self):
        return self.control("GET", "/violations")

    def request_log(self):
        return self.control("GET", "/log")

    def assert_no_violations(self):
        v = self.violations()
        assert v == [], f"storage double recorded protocol violations: {json.dumps(v, indent=1)}"


@pytest.fixture
def storage_double(tmp_path):
    d = StorageDouble(tmp_path / "storage-double").start()
    yield d
    d.stop()
