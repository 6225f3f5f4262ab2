"""Starts and stops azurite (Azure Blob emulator) for the Azure tests (a CTest fixture).

    azurite.py start STATE_DIR   # writes STATE_DIR/state.json
    azurite.py stop STATE_DIR    # stops the servers by process id

Two servers on 127.0.0.1, free ports, data in memory:
  "plain": HTTP with the emulator's development account for shared keys;
  "oauth": HTTPS with a "localhost" certificate of the test CA (test-ca.sh)
           and `--oauth basic`, for bearer tokens (azurite checks audience,
           issuer and lifetime, not the signature).
azurite comes from testing/emulators (pinned by its lockfile, installed by
scripts/setup.sh). Without node or the package, state.json says why and the
tests skip.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
EMU = HERE / "emulators" / "node_modules" / "azurite"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("azurite exited early")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)  # another process is starting up
    raise RuntimeError("azurite did not listen")


def dev_account():
    # The development account azurite itself serves, read from the package.
    text = (EMU / "dist" / "src" / "blob" / "utils" / "constants.js").read_text()
    name = re.search(r'EMULATOR_ACCOUNT_NAME = "([^"]+)"', text).group(1)
    key = re.search(r'EMULATOR_ACCOUNT_KEY_STR = "([^"]+)"', text).group(1)
    return name, key


def start_one(node, state_dir, name, tls):
    port = free_port()
    work = state_dir / name
    work.mkdir(parents=True, exist_ok=True)
    args = [node, str(EMU / "dist" / "src" / "blob" / "main.js"), "--blobHost", "127.0.0.1",
            "--blobPort", str(port), "--inMemoryPersistence", "--disableTelemetry", "--silent"
            ]  # cwd is the work folder: azurite keeps its debug files there
    ca = ""
    if tls:
        cadir = state_dir / "ca"
        subprocess.run(["bash", str(HERE / "test-ca.sh"), "init", str(cadir)], check=True, capture_output=True)
        args += ["--oauth", "basic", "--cert", str(cadir / "localhost-chain.pem"), "--key", str(cadir / "localhost.key")]
        ca = str(cadir / "ca.pem")
    env = dict(os.environ)
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(k, None)
    log = open(state_dir / f"{name}.log", "wb")
    proc = subprocess.Popen(args, env=env, cwd=work, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    wait_listening(port, proc)
    host = "localhost" if tls else "127.0.0.1"
    return {"url": f"{'https' if tls else 'http'}://{host}:{port}", "pid": proc.pid, "ca": ca}


def start(state_dir):
    state_dir.mkdir(parents=True, exist_ok=True)
    state = {"servers": {}}
    node = shutil.which("node")
    if node is None:
        state["skip"] = "node is not installed; azurite cannot run"
    elif not (EMU / "package.json").exists():
        state["skip"] = "azurite is not installed in testing/emulators (run scripts/setup.sh)"
    else:
        state["account"], state["key"] = dev_account()
        for name, tls in (("plain", False), ("oauth", True)):
            state["servers"][name] = start_one(node, state_dir, name, tls)
    (state_dir / "state.json").write_text(json.dumps(state))
    return 0


def stop(state_dir):
    f = state_dir / "state.json"
    if not f.exists():
        return 0
    state = json.loads(f.read_text())
    for s in state.get("servers", {}).values():
        try:
            os.kill(s["pid"], signal.SIGTERM)
        except ProcessLookupError:
            pass
    f.unlink()
    shutil.rmtree(state_dir / "ca", ignore_errors=True)
    return 0


if __name__ == "__main__":
    cmd, d = sys.argv[1], Path(sys.argv[2])
    sys.exit(start(d) if cmd == "start" else stop(d))
