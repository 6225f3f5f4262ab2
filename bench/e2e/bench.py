"""First full and no-change backup of one data set, then its full restore: ours (pramvel +
libvelmar to and from the storage double over TLS on 127.0.0.1), restic with a local repository
and borg with a local repository (no encryption, zstd level 3), page cache warm, in one run.
Prints wall time, throughput, CPU time and peak RSS per run, and the ratios ours / theirs.
Also prints how long our restore's estimate took (until the job reports its estimate done), and
pramvel's reaped resource use over the restore (CPU, context switches, peak RSS) with its most threads.
Our restore's critical path is printed too: the engine's listing pages (the estimate's, then the
restore's), how long their fetches took and what the listing spent between them, and how busy the
double's main thread was (it serves the listing and, without --double-workers, every block).
Run by hand: bench/e2e/run.sh [options]; --ours-only skips restic and borg, and
VELMAR_BENCH_DOUBLE_NODE_ARGS (space-separated) go to the double's node, e.g. a CPU profile."""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import deskclient
from deskclient import Service
from storage_double import StorageDouble

MiB = 1 << 20


def data_size(root):
    total = files = 0
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                total += os.path.getsize(p)
                files += 1
    return total, files


def make_data(work, share, binaries_mib):
    data = work / "data"
    data.mkdir(parents=True)
    print(f"bench: copying {share} ...", flush=True)
    subprocess.run(["cp", "-a", share, str(data / "share")], check=False)
    big = data / "binaries"
    big.mkdir()
    left, i = binaries_mib * MiB, 0
    while left > 0:
        n = min(left, 256 * MiB)
        with open(big / f"blob{i:02d}.bin", "wb") as f:
            f.write(os.urandom(n))
        left -= n
        i += 1
    return data


def warm(root):
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                try:
                    with open(p, "rb") as f:
                        while f.read(1 << 20):
                            pass
                except OSError:
                    pass


def timed(cmd, env):
    """wall, cpu, peak RSS (KiB) of a command through GNU time."""
    fmt = "%e %U %S %M"
    out = tempfile.NamedTemporaryFile(delete=False)
    t0 = time.monotonic()
    subprocess.run(["/usr/bin/time", "-o", out.name, "-f", fmt] + cmd, env={**os.environ, **env}, check=True,
                   stdout=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    e, u, s, m = open(out.name).read().split()[-4:]
    os.unlink(out.name)
    return wall, float(u) + float(s), int(m)


def proc_cpu_rss(pid):
    with open(f"/proc/{pid}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(parts[11]) + int(parts[12])) / ticks
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                rss = int(line.split()[1])
    return cpu, rss


def ours(work, data, double, n):
    config = work / "ours-config"
    (config / "smap").mkdir(parents=True, exist_ok=True)
    s = double.new_session(type=1, storage_id=1, cset_id=1, tenant_id="bench")
    session = {"quennarAddr": double.service_host, "storageId": 1, "csetId": 1, "tenantId": "bench",
               "sessionId": s["id"], "refreshToken": s["refreshToken"]}
    with Service.start(work / f"ours{n}" / "svc", env={"LU_SSL_CERT_FILE": double.ca_file}) as svc:
        body = deskclient.backup_body(svc, session, [("data", data)], config, work / f"ours{n}" / "logs", job_id=n,
                                      memLimit=1024, ioThreads=4)
        t0 = time.monotonic()
        assert svc.call("/backup", json=body).status_code == 200
        stats = deskclient.wait_backup_state(svc, (14, 7, 8), timeout=7200, poll=0.2)
        assert stats["progressStats"]["backupState"] == 14, stats["progressStats"]["jobError"]
        svc.call("/backup/commit", json={})
        stats = deskclient.wait_backup_state(svc, (6, 7, 8), timeout=600, poll=0.2)
        wall = time.monotonic() - t0
        cpu, rss = proc_cpu_rss(svc.proc.pid)
        svc.call("/backup/end", json={"state": stats["progressStats"]["backupState"]})
        svc.release()
        svc.wait_exit(120)
    return wall, cpu, rss


def threads_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def thread_cpu(pid, tid=None):
    """CPU seconds of a process, or of one of its threads."""
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    try:
        with open(path) as f:
            parts = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")


LISTING_PAGE = re.compile(r'^ts=\S*T(\d+):(\d+):([\d.]+)Z .* op="(estimate|process)" status="quennar-response"'
                          r'(?: elapsed=(\d+))?')


def listing_pages(log_root):
    """The engine log's listing pages: {op: [(seconds of the day, fetch ms or None)]}."""
    pages = {"estimate": [], "process": []}
    for log in sorted(Path(log_root).rglob("engine*")):
        if not log.is_file():
            continue
        with open(log, errors="replace") as f:
            for line in f:
                m = LISTING_PAGE.match(line)
                if m:
                    h, mi, sec, op, ms = m.groups()
                    pages[op].append((int(h) * 3600 + int(mi) * 60 + float(sec), int(ms) if ms else None))
    return pages


def print_listing(log_root):
    pages = listing_pages(log_root)
    for op, label in (("estimate", "estimate"), ("process", "restore")):
        p = sorted(pages[op])
        if len(p) < 2:
            continue
        span = p[-1][0] - p[0][0]
        if any(ms is None for _, ms in p):  # the estimate logs no fetch time
            print(f"bench: ours restore listing ({label}): {len(p)} pages over {span:.2f} s", flush=True)
            continue
        fetch = sum(ms for _, ms in p[1:]) / 1000
        print(f"bench: ours restore listing ({label}): {len(p)} pages over {span:.2f} s, fetches {fetch:.2f} s, "
              f"between fetches {span - fetch:.2f} s", flush=True)
    if pages["estimate"] and pages["process"]:
        gap = min(t for t, _ in pages["process"]) - max(t for t, _ in pages["estimate"])
        print(f"bench: ours restore listing: the restore's first page {gap:.2f} s after the estimate's last",
              flush=True)


def ours_restore(work, double):
    """Our full restore of the last snapshot's data set into a new folder."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    dpid = double.proc.pid
    snap = double.control("GET", "/snapshots/1/1/ids")[-1]["id"]
    s = double.new_session(type=2, storage_id=1, cset_id=1, tenant_id="bench")
    session = {"quennarAddr": double.service_host, "storageId": 1, "csetId": 1, "tenantId": "bench",
               "sessionId": s["id"], "refreshToken": s["refreshToken"]}
    root = work / "ours-restore"
    (root / "logs").mkdir(parents=True)
    with Service.start(root / "svc", env={"LU_SSL_CERT_FILE": double.ca_file}) as svc:
        body = deskclient.restore_body(svc, session, snap, [("/data", root / "target")], root, memLimit=1024)
        t0 = time.monotonic()
        double_main, double_all = thread_cpu(dpid, dpid), thread_cpu(dpid)
        estimated = []
        threads = [0]

        def seen(st):
            threads[0] = max(threads[0], threads_of(svc.proc.pid))
            if st.get("estimationDone") and not estimated:
                estimated.append(time.monotonic() - t0)

        assert svc.call("/restore", json=body).status_code == 200
        stats = deskclient.wait_restore_state(svc, deskclient.RESTORE_ENDED, timeout=7200, poll=0.2, on_stats=seen)
        wall = time.monotonic() - t0
        double_main, double_all = thread_cpu(dpid, dpid) - double_main, thread_cpu(dpid) - double_all
        print(f"bench: ours restore: the double's main thread busy {double_main:.1f} s of {wall:.1f} s "
              f"({double_main / wall:.0%}), its process {double_all:.1f} s "
              f"(with {double.workers} store workers, not counted)", flush=True)
        print(f"bench: ours restore: estimate {estimated[0] if estimated else wall:.1f} s of {wall:.1f} s, "
              f"{stats.get('estimatedTotalFiles')} files estimated", flush=True)
        assert stats["state"] == 6, stats["jobError"]
        cpu, rss = proc_cpu_rss(svc.proc.pid)
        svc.call("/restore/end", json={"state": stats["state"]})
        svc.release()
        svc.wait_exit(120)
    # Only pramvel is reaped in between: the double runs until the end.
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"bench: ours restore rusage: CPU {after.ru_utime - before.ru_utime:.1f} s user + "
          f"{after.ru_stime - before.ru_stime:.1f} s sys, {after.ru_nvcsw - before.ru_nvcsw} voluntary + "
          f"{after.ru_nivcsw - before.ru_nivcsw} involuntary context switches, "
          f"{after.ru_minflt - before.ru_minflt} minor faults, largest reaped RSS {after.ru_maxrss / 1024:.0f} MiB, "
          f"most threads {threads[0]}, load {os.getloadavg()[0]:.1f}", flush=True)
    print_listing(root / "logs")
    shutil.rmtree(root / "target", ignore_errors=True)
    return wall, cpu, rss


def ensure_tools():
    missing = [p for p, exe in (("restic", "restic"), ("borgbackup", "borg"), ("time", "/usr/bin/time"))
               if not shutil.which(exe)]
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", help="back up this folder (default: a copy of --share plus random binaries)")
    ap.add_argument("--share", default="/usr/share")
    ap.add_argument("--binaries-mib", type=int, default=512)
    ap.add_argument("--work", default=None)
    ap.add_argument("--ours-only", action="store_true", help="skip restic and borg")
    ap.add_argument("--double-workers", type=int, default=0,
                    help="the double serves its object store from this many workers (default 0: its main thread)")
    ap.add_argument("--restore-only", action="store_true",
                    help="only our restore, from the double's state an earlier run left in --work (needs --data)")
    args = ap.parse_args()
    if args.restore_only and not (args.work and args.data):
        ap.error("--restore-only needs --work and --data of an earlier run")
    args.ours_only = args.ours_only or args.restore_only
    if not args.ours_only:
        ensure_tools()
    work = Path(args.work or tempfile.mkdtemp(prefix="velmar-bench-e2e-"))
    work.mkdir(parents=True, exist_ok=True)
    data = Path(args.data) if args.data else make_data(work, args.share, args.binaries_mib)
    size, files = data_size(data)
    print(f"bench: {data}: {files} files, {size / MiB:.0f} MiB; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores",
          flush=True)
    warm(data)
    rows = []
    double = StorageDouble(work / "double", workers=args.double_workers,
                           node_args=os.environ.get("VELMAR_BENCH_DOUBLE_NODE_ARGS", "").split()).start()
    try:
        double.set_profile(verifyOnCommit=False)
        for n, label in () if args.restore_only else ((1, "first"), (2, "no-change")):
            rows.append(("ours", label, *ours(work, data, double, n)))
            print(f"bench: ours {label} done", flush=True)
        shutil.rmtree(work / "ours-restore", ignore_errors=True)
        rows.append(("ours", "restore", *ours_restore(work, double)))
        print("bench: ours restore done", flush=True)
    finally:
        double.stop()
    if args.ours_only:
        report(rows, size, ())
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
        return
    env = {"RESTIC_PASSWORD": "bench", "RESTIC_REPOSITORY": str(work / "restic"),
           "BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK": "yes", "BORG_RELOCATED_REPO_ACCESS_IS_OK": "yes"}
    subprocess.run(["restic", "init", "-q"], env={**os.environ, **env}, check=True)
    subprocess.run(["borg", "init", "--encryption=none", str(work / "borg")], env={**os.environ, **env}, check=True)
    for n, label in ((1, "first"), (2, "no-change")):
        rows.append(("restic", label, *timed(["restic", "backup", "-q", str(data)], env)))
        rows.append(("borg", label, *timed(["borg", "create", "--compression", "zstd,3", f"{work / 'borg'}::a{n}",
                                            str(data)], env)))
    target = work / "theirs-restore"
    target.mkdir()
    rows.append(("restic", "restore", *timed(["restic", "restore", "-q", "latest", "--target", str(target)], env)))
    shutil.rmtree(target)
    target.mkdir()
    os.chdir(target)
    rows.append(("borg", "restore", *timed(["borg", "extract", f"{work / 'borg'}::a2"], env)))
    os.chdir(work)
    shutil.rmtree(target)
    report(rows, size, ("restic", "borg"))
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)


def report(rows, size, others):
    print(f"\n{'tool':8} {'run':10} {'wall s':>8} {'MB/s':>8} {'CPU s':>8} {'RSS MiB':>8}")
    by = {}
    for tool, label, wall, cpu, rss in rows:
        by[(tool, label)] = (wall, cpu, rss)
        print(f"{tool:8} {label:10} {wall:8.1f} {size / 1e6 / wall:8.1f} {cpu:8.1f} {rss / 1024:8.0f}")
    print()
    for other in others:
        for label in ("first", "no-change", "restore"):
            o, t = by[("ours", label)], by[(other, label)]
            print(f"ours/{other} {label}: throughput x{t[0] / o[0]:.2f}, CPU x{o[1] / t[1]:.2f}, RSS x{o[2] / t[2]:.2f}")


if __name__ == "__main__":
    sys.exit(main())
