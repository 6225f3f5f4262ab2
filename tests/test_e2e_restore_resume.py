"""Restores cut short and taken up again, driven as the desktop client drives them: `pramvel`
killed with SIGKILL at random moments of a restore, then started again with the same request
(same job id, same checkpoint folder), which resumes from the engine's restore checkpoint.
The source tree is the oracle; at every kill, whatever the service had reported restored must
already be whole on disk."""

import os
import random
import re
import signal
import stat
import time
from pathlib import Path

import pytest

import deskclient
from deskclient import Service
from e2e_backup import SET, Store, backed_up_store, make_tree
from treecompare import differences

JOB_ID = 41
REPORTED = re.compile(r'message="File restored successfully" File=("(?:[^"\\]|\\.)*"|\S+)')


@pytest.fixture
def backed_up(tmp_path):
    yield from backed_up_store(tmp_path)


def reported_restored(log_dir):
    """Snapshot paths of the files the job log reports restored."""
    out = []
    for f in sorted(Path(log_dir).glob("job.log*")):
        for m in REPORTED.finditer(f.read_text(errors="replace")):
            v = m.group(1)
            out.append(v[1:-1].encode().decode("unicode_escape") if v.startswith('"') else v)
    return out


def incomplete_files(src, dst):
    """Files at their final name below `dst` whose bytes are not those of the source: a file
    the restore renamed into place must already be whole. Returns the list of differences."""
    bad = []
    for dirpath, _, names in os.walk(dst):
        for name in names:
            d = Path(dirpath) / name
            if name.endswith(".restored") or d.is_symlink() or not d.is_file():
                continue
            s = src / d.relative_to(dst)
            if not s.is_file():
                bad.append(f"{d.relative_to(dst)}: not in the source")
            elif d.stat().st_size != s.stat().st_size or d.read_bytes() != s.read_bytes():
                bad.append(f"{d.relative_to(dst)}: {d.stat().st_size} of {s.stat().st_size} bytes, or other bytes")
    return bad


def placed_bytes(dst):
    """Bytes of the regular files standing at their final names below `dst`."""
    n = 0
    for dirpath, _, names in os.walk(dst):
        for name in names:
            if not name.endswith(".restored"):
                try:
                    st = os.lstat(os.path.join(dirpath, name))
                except FileNotFoundError:
                    continue
                if stat.S_ISREG(st.st_mode):
                    n += st.st_size
    return n


def store_gets(store):
    return sum(1 for e in store.double.request_log() if e.get("listener") == "store" and e.get("method") == "GET")


class Resumable:
    """One restore request, sent again after each kill as the desktop client would send it:
    the set folder itself, or some of its folders (`rels`), into `dst`."""

    def __init__(self, store, workdir, src, dst, rels=("",), **params):
        self.store, self.workdir, self.dst = store, Path(workdir), Path(dst)
        self.snapshot = store.snapshots()[-1]["id"]
        self.ckpt = self.workdir / "ckpt"
        self.params = {"checkpointPath": str(self.ckpt), "logFilter": "debug", **params}
        # (restore path, its source folder, where it is restored)
        self.views = [(f"/{SET}/{r}" if r else f"/{SET}", Path(src) / r, self.dst / (os.path.basename(r) or SET))
                      for r in rels]
        self.paths = [(path, self.dst) for path, _, _ in self.views]
        self.runs = 0

    def checkpoint_files(self):
        return [p for p in self.ckpt.rglob("*") if p.is_file()] if self.ckpt.exists() else []

    def start(self):
        self.runs += 1
        root = self.workdir / f"run{self.runs}"
        (root / "logs").mkdir(parents=True, exist_ok=True)
        svc = Service.start(root / "svc", env=self.store.env())
        body = deskclient.restore_body(svc, self.store.read_session(), self.snapshot, self.paths, root,
                                       job_id=JOB_ID, **self.params)
        r = svc.call("/restore", json=body)
        assert r.status_code == 200, r.text
        return svc, root / "logs"

    def kill_at(self, fraction):
        """Runs the restore until files of `fraction` of the source's bytes stand at their final
        names (or the job ended), kills `pramvel` with SIGKILL, and checks what it had reported
        against the disk. Returns the last statistics record seen."""
        total = sum(p.stat().st_size for _, src, _ in self.views for p in src.rglob("*")
                    if p.is_file() and not p.is_symlink())
        target = fraction * total
        svc, logs = self.start()
        last = {}
        try:
            def at_point(st):
                last.clear()
                last.update(st)
                return st["state"] in deskclient.RESTORE_ENDED or placed_bytes(self.dst) >= target
            deskclient.wait_job_state(svc, "restore", deskclient.restore_stats,
                                      lambda st: "kill" if at_point(st) else "go", ("kill",), timeout=120, poll=0.02)
        finally:
            os.kill(svc.proc.pid, signal.SIGKILL)
            svc.proc.wait(10)
            svc.close()
        reported = reported_restored(logs)
        placed = 0
        for path, src, got_root in self.views:
            bad = incomplete_files(src, got_root)
            assert not bad, "whole-file check at the kill:\n" + "\n".join(bad[:30])
            for p in reported:
                if not p.startswith(path + "/"):
                    continue
                rel = Path(p).relative_to(path)
                got, want = got_root / rel, src / rel
                if want.is_symlink():
                    assert got.is_symlink() and os.readlink(got) == os.readlink(want), f"{p} reported restored"
                elif want.is_file():
                    assert got.is_file() and not got.is_symlink() and got.read_bytes() == want.read_bytes(), \
                        f"{p} reported restored but not whole"
            if got_root.exists():
                placed += sum(1 for q in got_root.rglob("*")
                              if (q.is_symlink() or not q.is_dir()) and not q.name.endswith(".restored"))
        # A file is counted after it was renamed into place, so the count seen before the kill
        # never exceeds what stands at its final name.
        assert last.get("filesRestored", 0) <= placed, (last, placed)
        return last

    def finish(self, timeout=300):
        self.runs += 1
        return deskclient.run_restore(self.workdir / f"run{self.runs}", self.store.read_session(), self.snapshot,
                                      self.paths, env=self.store.env(), job_id=JOB_ID, timeout=timeout,
                                      **self.params)

    def differences(self):
        return [f"{path}: {d}" for path, src, got in self.views for d in differences(src, got)]


@pytest.mark.parametrize("rels", [("",), ("a", "d")], ids=["set_folder", "two_folders"])
def test_kill_9_at_random_moments_then_resume(backed_up, tmp_path, rels):
    """Each restore path keeps its own checkpoint; with two, a kill may come in either."""
    store, src = backed_up
    rounds = 10 if os.environ.get("VELMAR_LONG") == "1" else 3
    seed = int(os.environ.get("VELMAR_SEED", random.randrange(1 << 30)))
    print(f"restore kill -9 seed: {seed} (VELMAR_SEED={seed} repeats it)")
    # Every object GET waits a little, so that a restore of this small tree lasts long
    # enough to be cut at any point; checkpoints are saved after every MiB written.
    store.double.add_fault({"match": {"listener": "store", "method": "GET"}, "action": {"delayMs": 15}})
    dst = tmp_path / "dst"
    job = Resumable(store, tmp_path / "job", src, dst, rels, checkpointAfter=1)
    saved = False
    for i in range(rounds):
        # Round i kills in the i-th of `rounds` equal slices of the source's bytes, so that
        # each resumed run is cut again further on.
        fraction = 0.9 * (i + random.Random(seed + i).random()) / rounds
        print(f"round {i}: seed {seed + i}: kill -9 once {fraction:.0%} of the bytes stand restored")
        last = job.kill_at(fraction)
        saved = saved or bool(job.checkpoint_files())
        print(f"round {i}: killed in state {last.get('state')}, this run wrote {last.get('dataRestoredInBytes', 0)} "
              f"bytes; checkpoint files {[str(p.relative_to(job.ckpt)) for p in job.checkpoint_files()]}")
    store.double.control("DELETE", "/log")
    stats = job.finish()
    assert stats["jobError"]["jobErrorCode"] == 0, stats
    bad = job.differences()
    assert not bad, "\n".join(bad[:30])
    assert not list(dst.rglob("*.restored")), "temporary files left behind"
    assert not job.checkpoint_files(), "checkpoint kept after a completed restore"
    if saved:
        # Shown, not asserted: a resume redoes what was confirmed after its last save, and it may
        # fetch parts of a bag that a fresh run takes in one GET, so the counts can cross.
        resumed_gets = store_gets(store)
        fresh = tmp_path / "fresh"
        store.double.control("DELETE", "/log")
        store.restore([(path, fresh) for path, _, _ in job.views], timeout=300)
        print(f"object GETs: the last resumed run {resumed_gets}, a fresh restore {store_gets(store)}")


@pytest.mark.parametrize("profile", [{"compression": "ZStd", "bagPolicy": "Bag"},
                                     {"compression": "ZLib", "bagPolicy": "Block"}], ids=["zstd_bags", "zlib_blocks"])
def test_thousand_files_through_pramvel(tmp_path, profile):
    """A thousand files of every block size, a file with a long zero range, an empty file and a
    large file (300 MiB with VELMAR_LONG=1) come back byte-identical through the restore
    commands the service drives."""
    store = Store(tmp_path / "store", profile=profile)
    try:
        src = make_tree(tmp_path / "src", files=0, big=8 << 20)
        rng = random.Random(1000)
        if os.environ.get("VELMAR_LONG") == "1":
            with open(src / "large.bin", "wb") as f:
                for _ in range(300):
                    f.write(rng.randbytes(1 << 20))
        for i in range(1000):
            folder = src / f"k{i % 10}" / f"m{i % 7}"
            folder.mkdir(parents=True, exist_ok=True)
            # Mostly small files, with a few of several MiB for the larger block sizes.
            size = rng.choice((rng.randrange(0, 2048), rng.randrange(2048, 40000))) if i % 50 else \
                rng.randrange(1 << 20, 5 << 20)
            (folder / f"n{i:04d}").write_bytes(rng.randbytes(size))
        with open(src / "d" / "zero-range.bin", "wb") as f:
            f.write(rng.randbytes(1 << 20))
            f.write(bytes(6 << 20))
            f.write(rng.randbytes(300000))
        t0 = time.monotonic()
        assert store.backup(src)["progressStats"]["backupState"] == 6
        t1 = time.monotonic()
        dst = tmp_path / "dst"
        stats = store.restore([(f"/{SET}", dst)], timeout=600)
        print(f"backup {t1 - t0:.1f} s, restore {time.monotonic() - t1:.1f} s")
        assert stats["jobError"]["jobErrorCode"] == 0, stats
        assert stats["filesRestored"] >= 1000 and stats["filesMissed"] == 0, stats
        bad = differences(src, dst / SET)
        assert not bad, "\n".join(bad[:30])
    finally:
        store.close()


def test_end_of_a_running_restore_aborts_it(backed_up, tmp_path):
    """"/restore/end" while the restore runs stops it at once: the job ends aborted, `pramvel`
    exits cleanly, and what stands at a final name is whole; no temporary file is left."""
    store, src = backed_up
    # The first GETs pass; every later one is held for a second. The end is sent once a held GET
    # has come, so the restore cannot finish between the cut and the end however loaded the machine.
    fast = 24
    rule = store.double.add_fault({"match": {"listener": "store", "method": "GET"}, "after": fast,
                                   "action": {"delayMs": 1000}})
    total = sum(p.stat().st_size for p in src.rglob("*") if p.is_file() and not p.is_symlink())
    dst = tmp_path / "dst"
    root = tmp_path / "job"
    (root / "logs").mkdir(parents=True)

    def held_get_came(st):
        if st["state"] in deskclient.RESTORE_ENDED:
            return "cut"
        seen = next(r["seen"] for r in store.double.control("GET", "/faults") if r["id"] == rule)
        return "cut" if seen > fast else "go"

    with Service.start(root / "svc", env=store.env()) as svc:
        body = deskclient.restore_body(svc, store.read_session(), store.snapshots()[-1]["id"], [(f"/{SET}", dst)],
                                       root, job_id=JOB_ID)
        assert svc.call("/restore", json=body).status_code == 200
        deskclient.wait_job_state(svc, "restore", deskclient.restore_stats, held_get_came, ("cut",), timeout=120,
                                  poll=0.02)
        t0 = time.monotonic()
        r = svc.call("/restore/end", json={"state": 7})
        assert r.status_code == 200, r.text
        ended = time.monotonic() - t0
        stats = deskclient.restore_stats(svc)
        svc.release()
        assert svc.wait_exit(timeout=30) == 0
    assert ended < 5, f"the end took {ended:.1f} s"
    assert stats["state"] == 7, stats
    bad = incomplete_files(src, dst / SET)
    assert not bad, "\n".join(bad[:30])
    assert placed_bytes(dst) < total, "the restore was not cut short"
    assert not list(dst.rglob("*.restored")), "temporary files left behind"
