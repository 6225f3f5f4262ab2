"""The desktop client's side of `pramvel`, for end-to-end tests.

It plays the part the desktop client plays: stores the password of the
service secret in a keychain file, starts `pramvel` with an environment,
`-L lockfile` and the three standard-input lines, learns the REST port from
the service log, holds the keep-alive lock, and calls REST routes with the
`auth-token` header.

    with deskclient.Service.start(tmp_path) as svc:
        r = svc.call("/healthcheck")
"""

import base64
import fcntl
import hashlib
import os
import re
import subprocess
import time
from pathlib import Path

import requests
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import ambrel

KEYCHAIN_PATH_ENV = "HALVO_KEYCHAIN_PATH"
SECRET_KEY = b"DATAPLANE_SECRET"
LOG_NAME = "pramvel.log"
PORT_LINE = re.compile(r'message="Dataplane will listen on " addr=127\.0\.0\.1 port=(\d+)')

PBKDF2_ITERATIONS = 10000


def seal(plaintext, password):
    """A parameter token: base64 of hex salt, "-", hex nonce, "-", hex ciphertext and tag."""
    if isinstance(plaintext, str):
        plaintext = plaintext.encode()
    if isinstance(password, str):
        password = password.encode()
    salt, nonce = os.urandom(16), os.urandom(12)
    key = hashlib.pbkdf2_hmac("sha256", password, salt, PBKDF2_ITERATIONS, 32)
    sealed = AESGCM(key).encrypt(nonce, plaintext, None)
    inner = "-".join(part.hex() for part in (salt, nonce, sealed))
    return base64.b64encode(inner.encode()).decode()


def unseal(token, password):
    """The plaintext of a parameter token, as bytes."""
    if isinstance(password, str):
        password = password.encode()
    salt, nonce, sealed = (bytes.fromhex(p) for p in base64.b64decode(token).decode().split("-")[:3])
    key = hashlib.pbkdf2_hmac("sha256", password, salt, PBKDF2_ITERATIONS, 32)
    return AESGCM(key).decrypt(nonce, sealed, None)


def build_dir():
    """The build tree that holds `pramvel`: VELMAR_BUILD_DIR, else build/normal."""
    env = os.environ.get("VELMAR_BUILD_DIR")
    if env:
        return Path(env)
    return Path(__file__).resolve().parent.parent / "build" / "normal"


def pramvel_path():
    path = build_dir() / "bin" / "pramvel"
    if not path.exists():
        raise FileNotFoundError(f"pramvel is not built: {path}")
    return path


def fake_engine_dir():
    """The folder of the fake libvelmar (named like the real one)."""
    return build_dir() / "testing" / "fakevelmar" / "lib"


class FakeEngine:
    """The environment that puts the fake libvelmar in place of the real one
    for one `pramvel` process: its script, and where it leaves its ledger
    (records not released at exit) and its journal of calls.

        engine = FakeEngine(tmp_path, {"start_snapshot": {...}})
        svc = Service.start(tmp_path / "svc", env=engine.env())
        assert svc.mapped("libvelmar") == engine.library()
    """

    def __init__(self, workdir, script=None):
        import json as _json

        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.script = self.workdir / "fake-script.json"
        self.script.write_text(_json.dumps(script or {}))
        self.ledger = self.workdir / "fake-ledger.txt"
        self.journal_file = self.workdir / "fake-journal.txt"

    def library(self):
        return os.path.realpath(fake_engine_dir() / "libvelmar.so")

    def env(self):
        return {"LD_LIBRARY_PATH": str(fake_engine_dir()), "FAKEVELMAR_SCRIPT": str(self.script),
                "FAKEVELMAR_LEAKS_FILE": str(self.ledger), "FAKEVELMAR_JOURNAL_FILE": str(self.journal_file)}

    def journal(self):
        """(export, args) per call, in order; written when the process ended."""
        lines = self.journal_file.read_text().splitlines()
        return [tuple(line.split("\t", 1)) if "\t" in line else (line, "") for line in lines]


def private_dir(path):
    """A folder only the current user can write (the keychain layer insists)."""
    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    os.chmod(path, 0o700)
    return path


class KeepAliveLock:
    """The exclusive flock the client holds while it wants the service alive."""

    def __init__(self, path):
        self.path = Path(path)
        self._fd = None

    def hold(self):
        self._fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self._fd, fcntl.LOCK_EX)

    def release(self):
        if self._fd is not None:
            fcntl.flock(self._fd, fcntl.LOCK_UN)
            os.close(self._fd)
            self._fd = None

    @property
    def held(self):
        return self._fd is not None


class Service:
    """One `pramvel` process and the client state around it."""

    def __init__(self, workdir, secret="service-secret-\u00e9-1", password="keychain-password",
                 user="tester", client_token="client-auth-token"):
        self.workdir = private_dir(workdir)
        self.log_dir = self.workdir / "logs"
        self.keychain = private_dir(self.workdir / "keychain") / "System.keychain"
        self.lock = KeepAliveLock(self.workdir / "pramvel.lock")
        self.secret = secret
        self.password = password
        self.user = user
        self.client_token = client_token
        self.proc = None
        self.port = None
        self._stderr = None

    # Set-up -----------------------------------------------------------------

    def store_password(self, password=None):
        """Stores the keychain item holding the password of the service secret."""
        pw = self.password if password is None else password
        ambrel.StoreKeychainItem(str(self.keychain).encode(), self.user.encode(), SECRET_KEY,
                                 pw.encode() if isinstance(pw, str) else pw)

    def environment(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.workdir),
            "LOG_DIRECTORY": str(self.log_dir),
            "USER_NAME": self.user,
            KEYCHAIN_PATH_ENV: str(self.keychain),
        }
        for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def stdin_lines(self):
        """The three input lines: ignored text, the sealed secret, the client token."""
        return ["ignored first line", seal(self.secret, self.password), self.client_token]

    def launch(self, args=None, lines=None, env=None, hold_lock=True, store=True):
        """Starts `pramvel`; `args` default to ["-L", <lock file>]."""
        if store:
            self.store_password()
        if hold_lock and not self.lock.held:
            self.lock.hold()
        if args is None:
            args = ["-L", str(self.lock.path)]
        if lines is None:
            lines = self.stdin_lines()
        self._stderr = open(self.workdir / "stderr.txt", "w+b")
        self.proc = subprocess.Popen([str(pramvel_path())] + list(args), stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr,
                                     env=self.environment(env), cwd=self.workdir)
        data = "".join(line + "\n" for line in lines).encode() if isinstance(lines, list) else lines
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        return self

    @classmethod
    def start(cls, workdir, env=None, **kw):
        """Starts a service and waits for its port."""
        svc = cls(workdir, **kw).launch(env=env)
        svc.wait_port()
        return svc

    # Observation ------------------------------------------------------------

    def log_text(self):
        try:
            return (self.log_dir / LOG_NAME).read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stderr_text(self):
        if self._stderr is None:
            return ""
        self._stderr.flush()
        return (self.workdir / "stderr.txt").read_text(errors="replace")

    def wait_log(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log_text():
                return True
            time.sleep(0.02)
        raise TimeoutError(f"{text!r} not logged; log:\n{self.log_text()}")

    def wait_port(self, timeout=20):
        """The port announced by the port line of the service log."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = PORT_LINE.search(self.log_text())
            if m:
                self.port = int(m.group(1))
                return self.port
            if self.proc.poll() is not None:
                raise RuntimeError(f"pramvel exited with {self.proc.returncode} before its port "
                                   f"line; log:\n{self.log_text()}\nstderr:\n{self.stderr_text()}")
            time.sleep(0.02)
        raise TimeoutError(f"no port line; log:\n{self.log_text()}")

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def mapped(self, name):
        """The real path of the first mapped file whose base name starts with `name`."""
        with open(f"/proc/{self.proc.pid}/maps") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 6 and os.path.basename(parts[5]).startswith(name):
                    return os.path.realpath(parts[5])
        return None

    # REST -------------------------------------------------------------------

    def auth_token(self):
        """The header every route but the health check wants: the secret sealed under itself."""
        return seal(self.secret, self.secret)

    def call(self, path, method="POST", json=None, data=None, token=True, headers=None,
             timeout=30):
        """Calls a route. `token`: True for the right auth-token, a text for that
        header value, None for no header."""
        hdrs = dict(headers or {})
        if token is True:
            hdrs["auth-token"] = self.auth_token()
        elif token is not None:
            hdrs["auth-token"] = token
        url = f"http://127.0.0.1:{self.port}{path}"
        return requests.request(method, url, json=json, data=data, headers=hdrs, timeout=timeout)

    # Stop -------------------------------------------------------------------

    def release(self):
        """Gives up the keep-alive lock: the service should end with status 0."""
        self.lock.release()

    def close(self):
        self.lock.release()
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The desktop client's API server -------------------------------------------

class APIServer:
    """Answers the service's proxy-token calls as the desktop client's API
    server does, on 127.0.0.1 (port 0). Per path: a status and a raw body, or
    a JSON object sealed with the secret as the answer's "data"; every request
    is recorded.

        with APIServer(secret) as api:
            api.answer("/get_ntlm_negotiate_token", sealed={"negotiateToken": "N", "cookie": "C"})
            ... api.url is the clientAPIServerURL of the proxy parameters ...
            api.requests[0]["headers"]["auth-token"]
    """

    def __init__(self, secret):
        import http.server
        import json as _json
        import threading

        self.secret = secret
        self.answers = {}
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                outer.requests.append({"path": self.path, "body": body,
                                       "headers": {k.lower(): v for k, v in self.headers.items()}})
                status, payload = outer.answers.get(self.path, (404, b""))
                if callable(payload):
                    payload = payload()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self._json = _json
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def answer(self, path, status=200, body=b"", sealed=None):
        """`sealed`: a dict sealed afresh for every answer as {"status", "msg", "data"}."""
        if sealed is not None:
            def make():
                data = seal(self._json.dumps(sealed, separators=(",", ":")), self.secret)
                return self._json.dumps({"status": 0, "msg": "ok", "data": data}).encode()
            self.answers[path] = (status, make)
        else:
            self.answers[path] = (status, body.encode() if isinstance(body, str) else body)

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Backups the way the desktop client runs them -----------------------------

BACKUP_STATES = {"Initializing": 3, "Uploading": 4, "Committed": 6, "Aborted": 7, "Failed": 8, "Paused": 9,
                 "UploadDone": 14}


def backup_body(svc, session, sets, config_dir, log_dir, job_id=1, **params):
    """The /backup request: `session` the sealed fields (quennarAddr, storageId, csetId, tenantId,
    sessionId, refreshToken), `sets` [(name, source folder)], every set backed up below "/<name>"."""
    import json as _json

    backup_params = {"logFileName": "job.log", "missedLogFileName": "missed.log", "logFilter": "info",
                     "configDBDirPath": str(config_dir), "memLimit": 256, "ioThreads": 2,
                     "lumarcLogFileNamePrefix": "engine", "lumarcMaxSizePerLog": 10, "lumarcMaxLogFilesCount": 2}
    backup_params.update(params)
    return {
        "jobId": job_id,
        "jobType": "Backup",
        "sessionInfo": seal(_json.dumps(session), svc.secret),
        "proxyParams": seal(_json.dumps({"proxies": [], "clientAPIServerURL": "http://127.0.0.1:1"}), svc.secret),
        "logDirectory": str(log_dir),
        "backupParams": backup_params,
        "fsets": [{"name": name, "sourcePath": str(src), "destPath": name} for name, src in sets],
        "mimeConfig": {"magicDBPath": "/usr/lib/file"},
    }


def backup_stats(svc):
    """The /backup/stats record, or None while no job runs."""
    import json as _json

    r = svc.call("/backup/stats")
    if r.status_code != 200:
        return None
    return _json.loads(r.text)


def wait_job_state(svc, job, fetch, state_of, states, timeout=300, on_stats=None, poll=0.1):
    """Polls a job's statistics (`fetch`) until `state_of` the record is one of `states`;
    `on_stats` sees every record. A `pramvel` that exits meanwhile is an error with its logs."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if svc.proc is not None and svc.proc.poll() is not None:
            raise RuntimeError(f"pramvel exited with {svc.proc.returncode} during the {job}; log:\n"
                               f"{svc.log_text()[-4000:]}\nstderr:\n{svc.stderr_text()[-4000:]}")
        stats = fetch(svc)
        if stats is not None:
            last = stats
            if on_stats:
                on_stats(stats)
            if state_of(stats) in states:
                return stats
        time.sleep(poll)
    raise TimeoutError(f"{job} state not in {states} after {timeout} s; last answer {last}")


def wait_backup_state(svc, states, timeout=300, on_stats=None, poll=0.1):
    """Polls /backup/stats until the job's state is one of `states`; `on_stats` sees every record."""
    return wait_job_state(svc, "backup", backup_stats, lambda st: st["progressStats"]["backupState"], states,
                          timeout, on_stats, poll)


class BackupFailed(RuntimeError):
    def __init__(self, text, stats):
        super().__init__(text)
        self.stats = stats


def run_backup(workdir, session, sets, config_dir, env=None, job_id=1, timeout=600, on_stats=None,
               commit=True, **params):
    """One backup job in a fresh `pramvel` process: start, wait for the upload to end, commit,
    end, and let the process go. Returns the last /backup/stats record (its state 6 when committed).
    Raises BackupFailed with the job error when the job fails."""
    workdir = Path(workdir)
    log_dir = workdir / "joblogs"
    with Service.start(workdir / "svc", env=env) as svc:
        r = svc.call("/backup", json=backup_body(svc, session, sets, config_dir, log_dir, job_id, **params))
        if r.status_code != 200:
            raise BackupFailed(f"/backup answered {r.status_code}: {r.text.strip()}", None)
        stats = wait_backup_state(svc, (14, 7, 8), timeout=timeout, on_stats=on_stats)
        state = stats["progressStats"]["backupState"]
        if state == 14 and commit:
            r = svc.call("/backup/commit", json={"cumulatedStats": {}, "fullDiskAccess": True,
                                                 "clientBackupMetrics": {}})
            if r.status_code != 200:
                raise BackupFailed(f"/backup/commit answered {r.status_code}: {r.text.strip()}", stats)
            stats = wait_backup_state(svc, (6, 7, 8), timeout=timeout, on_stats=on_stats)
            state = stats["progressStats"]["backupState"]
        r = svc.call("/backup/end", json={"state": state})
        if r.status_code != 200:
            raise BackupFailed(f"/backup/end answered {r.status_code}: {r.text.strip()}", stats)
        svc.release()
        code = svc.wait_exit(timeout=120)
        if code != 0:
            raise BackupFailed(f"pramvel exited with {code}", stats)
        if state not in (6, 14):
            err = stats["progressStats"]["jobError"]
            raise BackupFailed(f"backup ended in state {state}: error {err['jobErrorCode']}: {err['jobErrorMsg']}",
                               stats)
        return stats


# Restores the way the desktop client runs them ----------------------------

RESTORE_STATES = {"NotStarted": 0, "Preparing": 1, "Estimating": 2, "FailedBeforeRestore": 3, "Estimated": 4,
                  "Restoring": 5, "Completed": 6, "Aborted": 7, "FailedWhileRestoring": 8}
RESTORE_ENDED = (3, 6, 7, 8)


def restore_body(svc, session, snapshot_id, paths, root, job_id=1, **params):
    """The /restore request: `session` the sealed fields of a read session, `paths` [(restore path,
    target folder)]; logs and the checkpoint go below `root`."""
    import json as _json

    root = Path(root)
    restore_params = {
        "snapshotId": str(snapshot_id), "logFileName": "job.log", "logFilter": "info",
        "logFilePath": str(root / "logs"), "missedLogFileName": "missed.log",
        "checkpointPath": str(root / "ckpt"), "memLimit": 256,
        "lumarcLogFileNamePrefix": "engine", "lumarcMaxSizePerLog": 10, "lumarcMaxLogFilesCount": 2,
        "restorePathOptions": [{"id": i + 1, "restorePath": p} for i, (p, _) in enumerate(paths)],
        "baseDirMap": {p: str(dst) for p, dst in paths},
    }
    restore_params.update(params)
    return {
        "jobId": job_id,
        "sessionInfo": seal(_json.dumps(session), svc.secret),
        "proxyParams": seal(_json.dumps({"proxies": [], "clientAPIServerURL": "http://127.0.0.1:1"}), svc.secret),
        "logDirectory": str(root / "logs"),
        "restoreParams": restore_params,
    }


def restore_stats(svc):
    """The /restore/stats record, or None while no job runs."""
    import json as _json

    r = svc.call("/restore/stats")
    if r.status_code != 200:
        return None
    return _json.loads(r.text)


class RestoreFailed(RuntimeError):
    def __init__(self, text, stats):
        super().__init__(text)
        self.stats = stats


def wait_restore_state(svc, states, timeout=300, on_stats=None, poll=0.1):
    """Polls /restore/stats until the job's state is one of `states`; `on_stats` sees every record."""
    return wait_job_state(svc, "restore", restore_stats, lambda st: st["state"], states, timeout, on_stats, poll)


def run_restore(workdir, session, snapshot_id, paths, env=None, job_id=1, timeout=600, on_stats=None, **params):
    """One restore job in a fresh `pramvel` process: start, wait for its end, end it, and let the
    process go. Returns the last /restore/stats record; raises RestoreFailed unless it ended done."""
    workdir = Path(workdir)
    (workdir / "logs").mkdir(parents=True, exist_ok=True)
    with Service.start(workdir / "svc", env=env) as svc:
        r = svc.call("/restore", json=restore_body(svc, session, snapshot_id, paths, workdir, job_id, **params))
        if r.status_code != 200:
            raise RestoreFailed(f"/restore answered {r.status_code}: {r.text.strip()}", None)
        stats = wait_restore_state(svc, RESTORE_ENDED, timeout=timeout, on_stats=on_stats)
        r = svc.call("/restore/end", json={"state": stats["state"]})
        if r.status_code != 200:
            raise RestoreFailed(f"/restore/end answered {r.status_code}: {r.text.strip()}", stats)
        svc.release()
        code = svc.wait_exit(timeout=120)
        if code != 0:
            raise RestoreFailed(f"pramvel exited with {code}", stats)
        if stats["state"] != 6:
            err = stats["jobError"]
            raise RestoreFailed(f"restore ended in state {stats['state']}: error {err['jobErrorCode']}: "
                                f"{err['jobErrorMsg']}", stats)
        return stats
