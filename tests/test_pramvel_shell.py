"""`pramvel` starts, serves its authenticated REST interface and stops by the lock."""

import json
import re

import pytest

import deskclient
from deskclient import Service


@pytest.fixture
def service(tmp_path):
    with Service.start(tmp_path / "svc") as svc:
        yield svc


def error_record(response):
    body = response.text
    assert body.endswith("\n")
    return json.loads(body)


def test_port_line_and_health_check(service):
    line = re.search(r"^.*Dataplane will listen on .*$", service.log_text(), re.M).group(0)
    assert f'message="Dataplane will listen on " addr=127.0.0.1 port={service.port}' in line
    for method in ("GET", "POST", "PUT", "DELETE"):
        r = service.call("/healthcheck", method=method, token=None)
        assert r.status_code == 200, method
        assert r.text == '{"rc":1,"message":"Success"}\n'
    log = service.log_text()
    # Order of start: port line, then the keep-alive task, then the main thread's request.
    assert log.index("Dataplane will listen on") < log.index("Starting process lock handler")
    assert log.index("Dataplane will listen on") < log.index("Requesting location permission")
    assert "Received items from stdin" in log
    assert service.secret not in log


def test_token_check(service):
    wrong_password = deskclient.seal(service.secret, "not-the-secret")
    wrong_plain = deskclient.seal("something else", service.secret)
    cases = [
        (None, None),
        ("", None),
        ("not base64 at all!", None),
        (wrong_password, None),
        (wrong_plain, {"Invalid Token": "MISSING"}),
    ]
    # The only guarded routes built so far are the profiling ones.
    with Service.start(service.workdir.parent / "prof", env={"PROFILING_ENABLED": "TRUE"}) as prof:
        assert "Starting profile server..." in prof.log_text()
        for token, data in cases:
            r = prof.call("/debug/pprof/cmdline", token=token)
            assert r.status_code == 401, token
            rec = error_record(r)
            assert rec["errCode"] == 1004
            assert rec["codePrefix"] == "PramvelService"
            assert rec["escape"] is True and rec["retryable"] is False
            assert rec["errMsg"].startswith("Failed to decrypt GCM token")
            if data is not None:
                assert rec["data"] == data
                assert rec["errMsg"] == "Failed to decrypt GCM token"
        r = prof.call("/debug/pprof/cmdline")
        assert r.status_code == 200
        assert "pramvel" in r.text
        assert prof.call("/debug/pprof/heap").status_code == 200


def test_profiling_off_unless_enabled(tmp_path):
    for value in (" 1", "yes", None):
        env = {"PROFILING_ENABLED": value}
        with Service.start(tmp_path / f"p{value!r}", env=env) as svc:
            assert svc.call("/debug/pprof/cmdline").status_code == 404
            assert "Starting profile server..." not in svc.log_text()


def test_unknown_paths_get_404(service):
    for path in ("/nothing", "/healthcheck/", "/backup/stats/", "/HEALTHCHECK"):
        assert service.call(path).status_code == 404, path
        assert service.call(path, token=None).status_code == 404, path


def test_bodies_of_any_method_are_consumed(service):
    # Calls on one kept-alive connection: a body left unread would be parsed
    # as the next request.
    import requests
    with requests.Session() as s:
        url = f"http://127.0.0.1:{service.port}/healthcheck"
        for method in ("GET", "OPTIONS", "POST", "DELETE", "GET"):
            r = s.request(method, url, data=b'{"some": "body"}')
            assert r.status_code == 200, method
            assert r.text == '{"rc":1,"message":"Success"}\n'


def test_long_path_is_just_not_found(service):
    assert service.call("/" + "a" * 8150).status_code == 404
    assert service.call("/healthcheck").status_code == 200


def test_oversized_body_refused(service):
    r = service.call("/healthcheck", data=b"x" * (16 * 1024 * 1024 + 1))
    assert r.status_code == 413
    assert "request body larger than" in r.text
    assert service.call("/healthcheck").status_code == 200


def test_releasing_the_lock_ends_with_zero(service):
    assert service.proc.poll() is None
    service.release()
    assert service.wait_exit() == 0
    assert "Process lock acquired. Releasing and exiting..." in service.log_text()


def test_free_lock_at_start_ends_with_zero(tmp_path):
    with Service(tmp_path / "s").launch(hold_lock=False) as svc:
        assert svc.wait_exit() == 0
        log = svc.log_text()
        assert "Dataplane will listen on" in log
        assert "Process lock acquired. Releasing and exiting..." in log


def test_start_failures(tmp_path):
    cases = [
        ("no L option", dict(args=[]), 1, "Failed to acquire keep-alive lock for process: "),
        ("two input lines", dict(lines=["a", "b"]), 1,
         "Error reading from stdin: no item 3 received from stdin"),
        ("no input", dict(lines=[]), 1, "Error reading from stdin: no item 1 received from stdin"),
        ("secret sealed under another password",
         dict(lines=["x", deskclient.seal("s", "other password"), "t"]), 1,
         "Error decrypting secret: "),
        ("secret not a token", dict(lines=["x", "not a token", "t"]), 1, "Error decrypting secret: "),
        ("no keychain item", dict(store=False), 1, "Error decrypting secret: "),
        ("line too long", dict(lines=["x", "y" * 65536, "t"]), 1,
         "Error reading from stdin: error reading item 2 from stdin: "),
    ]
    for i, (name, kw, status, text) in enumerate(cases):
        with Service(tmp_path / f"c{i}").launch(**kw) as svc:
            assert svc.wait_exit() == status, name
            assert text in svc.log_text(), f"{name}:\n{svc.log_text()}"


def test_first_line_does_not_matter(tmp_path):
    for i, first in enumerate(["", "anything at all", "\u00fc" * 100]):
        svc = Service(tmp_path / f"f{i}")
        lines = svc.stdin_lines()
        lines[0] = first
        with svc.launch(lines=lines):
            svc.wait_port()
            assert svc.call("/healthcheck").status_code == 200


def test_bad_options_end_with_two(tmp_path):
    for i, args in enumerate([["-bogus"], ["--L"], ["-location-permission-only=maybe"]]):
        with Service(tmp_path / f"o{i}").launch(args=args) as svc:
            assert svc.wait_exit() == 2, args
            err = svc.stderr_text()
            assert "OS object-name to keep process alive" in err
    with Service(tmp_path / "help").launch(args=["--help"]) as svc:
        assert svc.wait_exit() == 0
        assert "Usage of pramvel" in svc.stderr_text()


def test_options_with_one_or_two_dashes(tmp_path):
    for i, args in enumerate([["--L", "LOCK"], ["-L=LOCK"], ["--L=LOCK", "extra", "-bogus"]]):
        svc = Service(tmp_path / f"d{i}")
        lock = str(svc.lock.path)
        with svc.launch(args=[a.replace("LOCK", lock) for a in args]):
            svc.wait_port()
            svc.release()
            assert svc.wait_exit() == 0, args


def test_location_permission_only_exits_with_zero(tmp_path):
    for i, flag in enumerate(["--location-permission-only", "-location-permission-only"]):
        with Service(tmp_path / f"l{i}").launch(args=[flag], lines=b"", hold_lock=False) as svc:
            assert svc.wait_exit(timeout=15) == 0
            log = svc.log_text()
            assert "Running in location-permission-only mode" in log
            assert "Dataplane will listen on" not in log


def test_environment(tmp_path):
    env = {"DATAPLANE_MAX_PROCS": "lots", "PROCESS_MODE": "User"}
    with Service.start(tmp_path / "e1", env=env) as svc:
        assert "Invalid DATAPLANE_MAX_PROCS value: lots" in svc.log_text()
        assert svc.call("/healthcheck").status_code == 200
    with Service.start(tmp_path / "e2", env={"DATAPLANE_MAX_PROCS": "3"}) as svc:
        assert "Set MAX_PROCS to 3" in svc.log_text()


def test_keychain_defaults_to_home(tmp_path):
    svc = Service(tmp_path / "h")
    svc.keychain = deskclient.private_dir(svc.workdir / ".halvo") / "System.keychain"
    with svc.launch(env={deskclient.KEYCHAIN_PATH_ENV: None}):
        svc.wait_port()
        assert svc.call("/healthcheck").status_code == 200
