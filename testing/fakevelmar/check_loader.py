#!/usr/bin/env python3
"""Runs a program linked against the real libvelmar with the fake's folder on
the loader path: the fake must be the library mapped, it must answer from the
JSON script named in the environment, leave its ledger file, and refuse a
malformed script with a clear error."""
import json
import os
import pathlib
import subprocess
import sys


def run(probe, env):
    return subprocess.run([probe], env=env, capture_output=True, text=True, timeout=60)


def main():
    probe, fake_dir, work = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    work.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = fake_dir
    leaks = work / "leaks.txt"
    script = work / "script.json"
    script.write_text(json.dumps({"exports": {"new_backup": {"error": {"code": 100064, "message": "x"}}}}))
    env["FAKEVELMAR_LEAKS_FILE"] = str(leaks)
    env["FAKEVELMAR_SCRIPT"] = str(script)
    if leaks.exists():
        leaks.unlink()
    r = run(probe, env)
    assert r.returncode == 0, r.stderr
    assert f"library {os.path.realpath(fake_dir)}" in r.stdout or f"library {fake_dir}" in r.stdout, r.stdout
    assert "reqid 7 error 100064" in r.stdout, r.stdout
    assert leaks.exists(), "no ledger file"
    # The session record was consumed and every record released: no leak lines.
    assert leaks.read_text() == "", leaks.read_text()

    script.write_text('{"exports": {"new_backup": ')
    r = run(probe, env)
    assert r.returncode != 0
    assert "fake script:" in r.stderr and "not valid JSON" in r.stderr, r.stderr

    script.write_text(json.dumps({"exports": {"no_such_export": {}}}))
    r = run(probe, env)
    assert r.returncode != 0 and "unknown export 'no_such_export'" in r.stderr, r.stderr
    print("ok")


if __name__ == "__main__":
    main()
