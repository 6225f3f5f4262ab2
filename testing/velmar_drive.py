"""Runs `velmar-drive`, the command-line caller of libvelmar's direct read, cached read,
expunge and network check, for tests and the main job.

    lines = velmar_drive.run(workdir, session, "read", "/docs/a.txt", snapshot=snap, out=dst, env=env)
    assert lines[-1]["ok"]

`session` is the dict of a storage session (quennarAddr, storageId, csetId, tenantId, sessionId,
refreshToken); it goes to the driver in a private file, never on its command line.
"""

import json
import os
import subprocess
from pathlib import Path

import deskclient


def driver_path():
    path = deskclient.build_dir() / "bin" / "velmar-drive"
    if not path.exists():
        raise FileNotFoundError(f"velmar-drive is not built: {path}")
    return path


class DriveFailed(RuntimeError):
    def __init__(self, text, lines):
        super().__init__(text)
        self.lines = lines


def run(workdir, session, command, *args, snapshot=None, out=None, env=None, timeout=300, check=False):
    """Runs one driver command; returns its status lines (dicts). With `check`, a non-zero exit
    raises DriveFailed."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    sfile = workdir / "session.json"
    fd = os.open(sfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(session, f)
    argv = [str(driver_path()), command, "--session", str(sfile), "--log-dir", str(workdir / "logs")]
    if snapshot is not None:
        argv += ["--snapshot", str(snapshot)]
    if out is not None:
        argv += ["--out", str(out)]
    argv += [os.fsdecode(a) if isinstance(a, bytes) else str(a) for a in args]
    try:
        p = subprocess.run(argv, capture_output=True, timeout=timeout, env={**os.environ, **(env or {})})
    finally:
        sfile.unlink(missing_ok=True)
    lines = [json.loads(line) for line in p.stdout.decode().splitlines() if line.strip()]
    if p.returncode not in (0, 1) or (check and p.returncode != 0):
        raise DriveFailed(f"velmar-drive {command} exited with {p.returncode}: {p.stderr.decode(errors='replace')}"
                          f"{lines}", lines)
    return lines
