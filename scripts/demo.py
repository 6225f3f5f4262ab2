"""The main job's demo: the extension modules (a keychain item, a rolling checksum, a cipher
round trip), then a whole backup as the desktop client runs it: `pramvel` over the real
libvelmar backs up a folder to the local storage-service double, a second backup of the
unchanged folder uploads nothing, the listing routes show the folder and what is backed up,
one file is read back through the engine's direct and cached reads, and a restore of the
snapshot into a new folder is compared with the source.

    demo.py [--source DIR] [--keep DIR] [--restore-to DIR]
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

import _wendal
import ambrel
import trevick


def keychain_demo():
    folder = tempfile.mkdtemp(prefix="velmar-demo-")  # private (0700) folder
    try:
        path = os.fsencode(os.path.join(folder, "demo.keychain"))
        ambrel.StoreKeychainItem(path, b"alice", b"DATAPLANE_SECRET", b"s3cret\x00tail")
        value = ambrel.GetKeychainItem(path, b"alice", b"DATAPLANE_SECRET")
        print(f"keychain: stored and read back {value!r}")
        ambrel.RemoveKeychainItem(path, b"alice", b"DATAPLANE_SECRET")
        try:
            ambrel.GetKeychainItem(path, b"alice", b"DATAPLANE_SECRET")
        except Exception as exc:  # the module raises plain Exception with errno
            print(f"keychain: after removal: errno {exc.errno}: {exc}")
    finally:
        shutil.rmtree(folder)


def checksum_demo():
    data = b"the quick brown fox jumps over the lazy dog"
    size = 16
    checksum, a, b = trevick.weakcksum(data, 0, size)
    print(f"checksum: weak over {data[:size]!r} = {checksum}")
    checksum, a, b = trevick.rollingcksum(data[0:1], data[size : size + 1], a, b, size)
    recomputed = trevick.weakcksum(data, 1, size)[0]
    print(f"checksum: rolled one byte = {checksum}, recomputed = {recomputed}")
    cut = trevick.Trevick(2, 4096, False, b"").next_chunk(data, len(data))
    print(f"checksum: cut point (window {trevick.WINDOW_SIZE}) at index {cut}")
    return checksum == recomputed


def cipher_demo():
    text = "backup of /Users/alice"
    encrypted = _wendal.Wendal_encrypt(_wendal.new_Wendal("zip-password"), text)
    decrypted = _wendal.Wendal_decrypt(_wendal.new_Wendal("zip-password"), encrypted)
    print(f"cipher: {text!r} -> {encrypted.encode('utf-8', 'surrogateescape').hex()} -> {decrypted!r}")
    return decrypted == text


def service_demo():
    # Plays the desktop client: starts pramvel, calls it, then ends it by the lock.
    from deskclient import Service
    with tempfile.TemporaryDirectory() as tmp:
        with Service.start(os.path.join(tmp, "svc")) as svc:
            r = svc.call("/healthcheck", token=None)
            print(f"service: listening on 127.0.0.1:{svc.port}, /healthcheck -> {r.status_code}")
            svc.release()
            code = svc.wait_exit()
            print(f"service: lock released, exit status {code}")
            return r.status_code == 200 and code == 0


MiB = 1 << 20


def generate_tree(root, files=3000, big=110 * MiB, seed=1):
    """A folder of a few thousand files of mixed sizes and kinds, one over 100 MiB."""
    rng = random.Random(seed)
    words = b"alpha beta gamma delta backup block chunk folder snapshot service engine".split()
    folders = [root / f"dir{i:02d}" / f"sub{j}" for i in range(20) for j in range(3)]
    for f in folders:
        f.mkdir(parents=True, exist_ok=True)
    shared = rng.randbytes(64 * 1024)
    for i in range(files):
        folder = folders[i % len(folders)]
        size = int(rng.paretovariate(1.2) * 2000) % (4 * MiB)
        r = rng.random()
        if r < 0.45:
            data = b" ".join(rng.choice(words) for _ in range(size // 6 + 1))[:size]
            (folder / f"note{i:05d}.txt").write_bytes(data)
        elif r < 0.9:
            (folder / f"data{i:05d}.bin").write_bytes(rng.randbytes(size))
        else:
            (folder / f"copy{i:05d}.bin").write_bytes(shared)  # the same content many times
    (root / "large.img").write_bytes(rng.randbytes(big))
    (root / "empty.txt").write_bytes(b"")
    os.symlink("dir00/sub0", root / "shortcut")
    os.mkfifo(root / "pipe")
    x = root / "tagged.txt"
    x.write_bytes(b"a file with an extended attribute\n")
    os.setxattr(x, "user.demo.tag", b"blue")
    return root


def human(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.1f} {unit}" if unit != "B" else f"{n} B"
        n /= 1024


class Progress:
    """One line from /backup/stats about every second: files, bytes, rate."""

    def __init__(self):
        self.start = time.monotonic()
        self.last = 0.0

    def __call__(self, stats):
        now = time.monotonic()
        if now - self.last < 1.0:
            return
        self.last = now
        p = stats["progressStats"]
        secs = max(now - self.start, 1e-3)
        print(f"  progress: state {p['backupState']:2d}, {p['filesSynced']} files, {p['folderSynced']} folders, "
              f"{human(p['dataSyncedBytes'])}, {human(p['dataSyncedBytes'] / secs)}/s", flush=True)


def storage_summary(double, storage_id, cset_id):
    """What the storage service holds for the last snapshot."""
    snaps = double.control("GET", f"/snapshots/{storage_id}/{cset_id}")
    if not snaps:
        raise RuntimeError("the storage service holds no committed snapshot")
    snap = snaps[-1]
    files = snap["files"]
    logical = sum(f["stat"]["size"] for f in files)
    refs = [c for f in files for c in f["chunks"] if c.get("blockId")]
    unique = {c["blockId"]: c for c in refs}
    stored = sum(c["size"] for c in unique.values())
    csize = sum(c.get("csize") or 0 for c in unique.values())
    print(f"storage: snapshot {snap['id']}: {len(files)} objects, {human(logical)} of file data")
    print(f"storage: {len(refs)} block references to {len(unique)} distinct blocks holding {human(stored)}")
    if stored:
        print(f"storage: dedup ratio {logical / stored:.2f} (file bytes / distinct block bytes), "
              f"compression ratio {stored / max(csize, 1):.2f} ({human(stored)} -> {human(csize)} sent)")
    return snap


def sent(double):
    """What the last job sent: objects started, objects committed, bytes stored."""
    rec = double.control("GET", "/received")
    started = sum(len(r["paths"]) for r in rec if r["what"] == "start")
    committed = sum(len(r["paths"]) for r in rec if r["what"] == "commit")
    stored = [r for r in rec if r["what"] == "stored"]
    return started, committed, len(stored), sum(r["size"] for r in stored)


def backup_demo(source, keep=None, restore_to=None):
    import deskclient
    from storage_double import StorageDouble

    work = Path(keep or tempfile.mkdtemp(prefix="velmar-demo-backup-"))
    work.mkdir(parents=True, exist_ok=True)
    step = "starting the storage service double"
    double = None
    try:
        double = StorageDouble(work / "double").start()
        print(f"storage: double on {double.service_host} (TLS, test CA {double.ca_file})")
        if source is None:
            step = "generating the source folder"
            source = generate_tree(work / "source")
            print(f"source: generated {source}")
        step = "reading the source folder"
        source = Path(source).resolve()
        if not source.is_dir():
            raise RuntimeError(f"--source {source} is not a folder")
        count = sum(len(f) + len(d) for _, d, f in os.walk(source))
        print(f"source: {source}: {count} objects")
        config = work / "config"
        (config / "smap").mkdir(parents=True, exist_ok=True)
        env = {"LU_SSL_CERT_FILE": double.ca_file}
        storage_id, cset_id = 1, 1

        def session():
            s = double.new_session(type=1, storage_id=storage_id, cset_id=cset_id, tenant_id="demo-tenant")
            return {"quennarAddr": double.service_host, "storageId": storage_id, "csetId": cset_id,
                    "tenantId": "demo-tenant", "sessionId": s["id"], "refreshToken": s["refreshToken"]}

        results = []
        for n, label in ((1, "first backup"), (2, "second backup, nothing changed")):
            step = f"the {label} (job logs in {work / f'job{n}' / 'joblogs'})"
            double.control("DELETE", "/received")
            print(f"backup: {label}: a fresh pramvel, POST /backup, /backup/stats, /backup/commit, /backup/end")
            t0 = time.monotonic()
            stats = deskclient.run_backup(work / f"job{n}", session(), [("demo", source)], config, env=env,
                                          job_id=n, on_stats=Progress(), timeout=3600)
            secs = time.monotonic() - t0
            p = stats["progressStats"]
            started, committed, objects, nbytes = sent(double)
            print(f"backup: {label}: committed in {secs:.1f} s; {p['filesSynced']} files, {p['filesMissed']} missed; "
                  f"sent {started} object starts, {committed} object commits, {objects} uploads, {human(nbytes)}")
            storage_summary(double, storage_id, cset_id)
            results.append((started, objects, nbytes))
        step = "checking the storage service's record"
        violations = double.violations()
        if violations:
            raise RuntimeError(f"the storage double recorded {len(violations)} protocol violations: {violations[:3]}")
        started, objects, nbytes = results[1]
        if objects or nbytes or started:
            raise RuntimeError(f"the no-change backup sent {started} object starts and {objects} uploads "
                               f"({human(nbytes)})")
        print("backup: the no-change backup uploaded nothing")
        step = "showing the listing routes"
        listing_demo(work / "listing", source, config, env)
        step = "the direct read of one file through velmar-drive"
        direct_read_demo(double, work / "drive", source, storage_id, cset_id, env)
        step = f"the restore (job logs in {work / 'restore' / 'logs'})"
        target = Path(restore_to or work / "restored").resolve()
        restore_demo(double, work / "restore", source, target, storage_id, cset_id, env)
        return True
    except Exception as exc:  # what failed and where, then a non-zero exit
        print(f"demo: FAILED during {step}: {exc}", file=sys.stderr)
        if double is not None:
            print(f"demo: the double's state and the job logs stay in {work}", file=sys.stderr)
            keep = keep or str(work)
        return False
    finally:
        if double is not None:
            double.stop()
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


def listing_demo(workdir, source, config, env):
    """The folder listing of the source and the state map's listing of what is backed up."""
    import deskclient

    with deskclient.Service.start(workdir, env=env) as svc:
        fset = {"name": "demo", "sourcePath": str(source), "destPath": "demo", "backupFilters": {}}
        r = svc.call("/listfolder", json={"relative_path": "", "fset": fset})
        if r.status_code != 200:
            raise RuntimeError(f"/listfolder answered {r.status_code}: {r.text.strip()}")
        names = sorted(e["name"] + ("/" if e["is_dir"] else "") for e in json.loads(r.text)["message"])
        print(f"listing: /listfolder of the source: {len(names)} entries: {', '.join(names[:8])}"
              f"{', ...' if len(names) > 8 else ''}")
        listed, cookie = 0, ""
        while True:
            r = svc.call("/listsmap", json={"fset": fset, "configDBDirPath": str(config), "smapListingCookie": cookie})
            if r.status_code != 200:
                raise RuntimeError(f"/listsmap answered {r.status_code}: {r.text.strip()}")
            page = json.loads(r.text)
            listed += len(page["smapEntries"])
            cookie = page["cookie"]
            if not cookie:
                break
        print(f"listing: /listsmap: {listed} backed-up objects in the state map")


def direct_read_demo(double, workdir, source, storage_id, cset_id, env):
    """The largest file of the source read back through libvelmar's direct read (whole) and
    cached read (a range across the first block boundary), compared with the source."""
    import velmar_drive

    files = [p for p in source.rglob("*") if p.is_file() and not p.is_symlink()]
    if not files:
        print("read: the source holds no file to read back")
        return
    one = max(files, key=lambda p: p.stat().st_size)
    path = "/demo/" + str(one.relative_to(source))
    snap = double.control("GET", f"/snapshots/{storage_id}/{cset_id}")[-1]["id"]

    def session():  # each driver run ends the session it was given
        s = double.new_session(type=2, storage_id=storage_id, cset_id=cset_id, tenant_id="demo-tenant")
        return {"quennarAddr": double.service_host, "storageId": storage_id, "csetId": cset_id,
                "tenantId": "demo-tenant", "sessionId": s["id"], "refreshToken": s["refreshToken"]}

    data = one.read_bytes()
    out = Path(workdir) / "read.out"
    t0 = time.monotonic()
    lines = velmar_drive.run(workdir, session(), "read", path, snapshot=snap, out=out, env=env)
    if not lines or not lines[-1].get("ok"):
        raise RuntimeError(f"the direct read of {path} failed: {lines}")
    if out.read_bytes() != data:
        raise RuntimeError(f"the direct read of {path} gave other bytes than the source")
    print(f"read: direct read of {path} through velmar-drive: {human(len(data))} in {lines[-1]['blocks']} "
          f"blocks, {time.monotonic() - t0:.1f} s, equal to the source")
    offset = max(0, min(8 << 20, len(data)) - 32768)
    size = min(65536, len(data) - offset)
    if size:
        lines = velmar_drive.run(workdir, session(), "cached-read", path, "--range", f"{offset}:{size}", snapshot=snap,
                                 out=out, env=env)
        if not lines or not lines[0].get("ok") or out.read_bytes() != data[offset:offset + size]:
            raise RuntimeError(f"the cached read of {path} at {offset}+{size} failed or differs: {lines}")
        print(f"read: cached read of {path} bytes {offset}..{offset + size}: equal to the source")
    out.unlink()


class RestoreProgress(Progress):
    """One line from /restore/stats about every second."""

    def __call__(self, stats):
        now = time.monotonic()
        if now - self.last < 1.0:
            return
        self.last = now
        secs = max(now - self.start, 1e-3)
        print(f"  progress: state {stats['state']}, {stats['filesRestored']} of {stats['estimatedTotalFiles']} "
              f"files, {human(stats['dataRestoredInBytes'])}, {human(stats['dataRestoredInBytes'] / secs)}/s",
              flush=True)


def restore_demo(double, workdir, source, target, storage_id, cset_id, env):
    """Restores the last snapshot's set folder into `target` and compares it with the source."""
    import deskclient
    from treecompare import differences

    if target.exists() and any(target.iterdir()):
        raise RuntimeError(f"--restore-to {target} is not empty")
    snap = double.control("GET", f"/snapshots/{storage_id}/{cset_id}")[-1]
    s = double.new_session(type=2, storage_id=storage_id, cset_id=cset_id, tenant_id="demo-tenant")
    session = {"quennarAddr": double.service_host, "storageId": storage_id, "csetId": cset_id,
               "tenantId": "demo-tenant", "sessionId": s["id"], "refreshToken": s["refreshToken"]}
    print(f"restore: snapshot {snap['id']} /demo into {target}: a fresh pramvel, POST /restore, /restore/stats, "
          "/restore/end")
    t0 = time.monotonic()
    stats = deskclient.run_restore(workdir, session, snap["id"], [("/demo", target)], env=env,
                                   on_stats=RestoreProgress(), timeout=3600)
    secs = time.monotonic() - t0
    print(f"restore: done in {secs:.1f} s; {stats['filesRestored']} files, {stats['foldersRestored']} folders, "
          f"{human(stats['dataRestoredInBytes'])}, {stats['filesMissed']} missed")
    bad = differences(source, target / "demo", owner=os.geteuid() == 0)
    if bad:
        raise RuntimeError(f"the restored tree differs from the source in {len(bad)} places: " + "; ".join(bad[:5]))
    print("restore: the restored tree equals the source (content, sizes, times, modes, owner, extended "
          "attributes, links, special files)")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", help="back up this folder instead of a generated one")
    ap.add_argument("--keep", help="keep the double's state, the job logs (and the generated folder) here")
    ap.add_argument("--restore-to", help="restore into this (new or empty) folder instead of one in the work folder")
    args = ap.parse_args(argv)
    keychain_demo()
    ok = checksum_demo() and cipher_demo() and service_demo()
    if not ok:
        print("demo: FAILED in the module or service round trip", file=sys.stderr)
        return 1
    ok = backup_demo(args.source, args.keep, args.restore_to)
    print("demo: ok" if ok else "demo: FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
