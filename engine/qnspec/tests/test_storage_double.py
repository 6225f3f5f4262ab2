"""Our request bodies against the storage-service double with its strict checks: one small
backup per codec over TLS with the test CA (snapshot start, object start, upload and fallback
information, object commit with a deletion, special chunks, snapshot commit), the ids taken from
the double's object-start answer as our reader reads it; then an expunge start and commit, the commit
built from the start answer as our reader reads it. Every call answers 200 and the double
records no violation."""
import http.client
import json
import os
import shutil
import ssl
import subprocess
from pathlib import Path

import pytest

from storage_double import StorageDouble

BUILD = Path(os.environ.get("VELMAR_BUILD_DIR", "build/normal"))
BODIES = BUILD / "engine" / "qnspec" / "eng_qnspec_crosscheck_bodies"
CT = {"msgpack": "application/msgpack", "json": "application/json"}


def bodies(*args):
    out = subprocess.run([str(BODIES), *args], check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines()]


@pytest.mark.skipif(shutil.which("node") is None, reason="Node.js is needed for the storage double")
@pytest.mark.parametrize("codec", ["msgpack", "json"])
def test_backup_bodies_pass_the_strict_checks(tmp_path, codec):
    with StorageDouble(tmp_path / "double") as d:
        s = d.new_session(type=1, storage_id=7, cset_id=12)
        ctx = ssl.create_default_context(cafile=d.ca_file)
        host, port = d.service_host.split(":")

        def send(b):
            conn = http.client.HTTPSConnection(host, int(port), context=ctx, timeout=30)
            conn.request(b["method"], b["path"], body=bytes.fromhex(b["hex"]),
                         headers={"Content-Type": CT[codec], "Accept": CT[codec],
                                  "X-Kzt-Sessionid": s["id"], "X-Kzt-Accesstoken-Jwt": s["accessToken"]})
            r = conn.getresponse()
            text = r.read()
            conn.close()
            assert r.status == 200, (b["method"], b["path"], r.status, text[:400])
            return text

        first = bodies("start", codec)
        send(first[0])
        reply = send(first[1])
        rest = bodies("follow", codec, reply.hex())
        assert [b["path"] for b in rest] == ["/data/v2/qnobjs/fetchUploadInfo", "/data/v1/qnobjs/fetchFallBackUploadInfo",
                                             "/data/v2/qnobjs/commits", "/data/v1/qnobjs/specialchunks",
                                             "/control/v1/storages/7/csets/12/snapshots"]
        for b in rest:
            send(b)
        d.assert_no_violations()

        # Expunge through our start and commit bodies (a session of its own): the deleted path is not
        # found, and its commit with the empty cookie is refused.
        snap = d.control("GET", "/snapshots/7/12")[-1]
        s = d.new_session(type=3, storage_id=7, cset_id=12)
        start = bodies("expunge-start", codec, snap["id"], "/docs/empty.txt", "/no/such/\u00e9")
        commit = bodies("expunge-commit", codec, send(start[0]).hex())
        assert commit[0]["path"] == "/data/v1/qnobjs/expungeDeleteCommits"
        assert commit[1:] == [{"path": "/docs/empty.txt", "success": False, "error": "QuennarFS-1017"},
                              {"path": "/no/such/\u00e9", "success": False, "error": "QuennarFS-1017"}]
        done = bodies("expunge-check", codec, send(commit[0]).hex())
        assert done == [{"path": "/docs/empty.txt", "success": False}, {"path": "/no/such/\u00e9", "success": False}]
        d.assert_no_violations()
