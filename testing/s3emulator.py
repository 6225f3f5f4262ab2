"""Starts and stops moto in server mode for the S3 tests (a CTest fixture).

    s3emulator.py start STATE_DIR   # writes STATE_DIR/state.json
    s3emulator.py stop STATE_DIR    # stops the servers by process id

Three servers on 127.0.0.1, free ports: "plain" over HTTP, "tls" over TLS
with a "localhost" certificate of the project's test CA (test-ca.sh), and
"signed", which runs with INITIAL_NO_AUTH_ACTION_COUNT: after this script's
own first requests (boto3 making an IAM user, its key and an allow-all
policy) it verifies the SigV4 signature of every request. moto 5.2.1's check
refuses a "/" inside a query value even from boto3, so the functional tests
use the other two. moto runs from the first python3 that can import it: the
PATH's, then pyenv's installations (the machine image's Python has moto 5.2.1
and boto3; Debian 12 packages no moto, and s3rver lacks what these tests
check: ranged reads of an empty object, If-Match, any key but its own).
Without one, state.json says why and the tests skip.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The IAM requests of set_up() below; moto checks signatures after them.
NO_AUTH_ACTIONS = 4


def moto_python():
    seen = set()
    dirs = os.environ.get("PATH", "").split(os.pathsep)
    # A CI environment may lack pyenv's shims on its PATH.
    dirs += sorted(str(p) for p in Path.home().glob(".pyenv/versions/*/bin"))
    for d in dirs:
        p = os.path.join(d, "python3")
        if p in seen or not os.access(p, os.X_OK):
            continue
        seen.add(p)
        r = subprocess.run([p, "-c", "import moto.server, boto3"], capture_output=True)
        if r.returncode == 0:
            return p
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("moto exited early")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)  # another process is starting up
    raise RuntimeError("moto did not listen")


SET_UP = r"""
import json, sys, boto3
url, ca = sys.argv[1], sys.argv[2] or None
iam = boto3.client("iam", endpoint_url=url, region_name="us-east-1", verify=ca,
                   aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
iam.create_user(UserName="svc")
key = iam.create_access_key(UserName="svc")["AccessKey"]
arn = iam.create_policy(PolicyName="all", PolicyDocument=json.dumps({"Version": "2012-10-17",
      "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))["Policy"]["Arn"]
iam.attach_user_policy(UserName="svc", PolicyArn=arn)
print(json.dumps({"key": key["AccessKeyId"], "secret": key["SecretAccessKey"]}))
"""


def start_one(py, state_dir, name, tls, signed):
    port = free_port()
    args = [py, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)]
    ca = ""
    if tls:
        cadir = state_dir / "ca"
        subprocess.run(["bash", str(HERE / "test-ca.sh"), "init", str(cadir)], check=True, capture_output=True)
        args += ["-c", str(cadir / "localhost-chain.pem"), "-k", str(cadir / "localhost.key")]
        ca = str(cadir / "ca.pem")
    env = dict(os.environ)
    if signed:
        env["INITIAL_NO_AUTH_ACTION_COUNT"] = str(NO_AUTH_ACTIONS)
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        env.pop(k, None)
    log = open(state_dir / f"{name}.log", "wb")
    proc = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    wait_listening(port, proc)
    scheme = "https" if tls else "http"
    url = f"{scheme}://{'localhost' if tls else '127.0.0.1'}:{port}"
    creds = {"key": "AKIDTEST", "secret": "test-secret-key"}
    if signed:
        out = subprocess.run([py, "-c", SET_UP, url, ca], capture_output=True, text=True, env=env)
        if out.returncode != 0:
            proc.terminate()
            raise RuntimeError("IAM set-up failed: " + out.stderr[-2000:])
        creds = json.loads(out.stdout)
    return {"endpoint": url, "pid": proc.pid, "ca": ca, "verified": signed, **creds}


def start(state_dir):
    state_dir.mkdir(parents=True, exist_ok=True)
    state = {"servers": {}}
    py = moto_python()
    if py is None:
        state["skip"] = "no python3 on the PATH or in pyenv can import moto and boto3"
    else:
        state["python"] = py
        for name, tls, signed in (("plain", False, False), ("tls", True, False), ("signed", False, True)):
            state["servers"][name] = start_one(py, state_dir, name, tls, signed)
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
