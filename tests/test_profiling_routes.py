"""The live profiling routes of `pramvel` with PROFILING_ENABLED, driven as the desktop client does."""

import os
import struct

import pytest

from deskclient import Service

ROUTES = ["heap", "tasks", "block", "mutex", "cmdline", "profile?seconds=1", "trace?seconds=1"]


@pytest.fixture(scope="module")
def prof(tmp_path_factory):
    with Service.start(tmp_path_factory.mktemp("prof") / "svc", env={"PROFILING_ENABLED": "1"}) as svc:
        yield svc


@pytest.mark.parametrize("route", ROUTES)
def test_refused_without_token(prof, route):
    assert prof.call(f"/debug/pprof/{route}", method="GET", token=None).status_code == 401


@pytest.mark.parametrize("route,start", [
    ("heap", "heap profile\n<malloc version="),
    ("tasks", "tasks profile: total "),
    ("block", "--- blocking profile"),
    ("mutex", "--- mutex profile"),
    ("cmdline", ""),
])
def test_snapshots_answer(prof, route, start):
    r = prof.call(f"/debug/pprof/{route}", method="GET")
    assert r.status_code == 200
    assert r.text.startswith(start), r.text[:200]


def test_trace_for_one_second(prof):
    r = prof.call("/debug/pprof/trace?seconds=1", method="GET")
    assert r.status_code == 200
    assert r.text.startswith("trace: thread states and CPU times every 100 ms\n")
    assert r.text.count("sample t_ms=") >= 2
    assert '"rest-serve"' in r.text


def test_bad_seconds_refused(prof):
    assert prof.call("/debug/pprof/trace?seconds=abc", method="GET").status_code == 400


@pytest.mark.skipif(not os.path.exists("/usr/lib/x86_64-linux-gnu/libprofiler.so.0"),
                    reason="libgoogle-perftools4 is not installed")
def test_cpu_profile_for_one_second(prof):
    r = prof.call("/debug/pprof/profile?seconds=1", method="GET")
    assert r.status_code == 200
    # The CPU profiler's binary header: a zero word, then the header word count 3.
    assert struct.unpack("<QQ", r.content[:16]) == (0, 3)
