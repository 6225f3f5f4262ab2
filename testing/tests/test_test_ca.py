"""The per-run test CA: chain shape, names, and real TLS handshakes on loopback."""
import os
import socket
import ssl
import subprocess
import threading
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "test-ca.sh"


def run(*args, check=True):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True, check=check)


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    d = tmp_path_factory.mktemp("ca")
    run("init", d)
    return d


def handshake(ca_dir, leaf, host, family=socket.AF_INET, server_name=None):
    """Serves `leaf`'s chain on `host` and connects with a client trusting only the root.
    Returns None on success or the client's SSL error."""
    sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    sctx.load_cert_chain(ca_dir / f"{leaf}-chain.pem", ca_dir / f"{leaf}.key")
    lsock = socket.socket(family, socket.SOCK_STREAM)
    lsock.bind((host, 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]

    def serve():
        conn, _ = lsock.accept()
        try:
            with sctx.wrap_socket(conn, server_side=True) as s:
                s.recv(1)
        except (ssl.SSLError, OSError):
            pass

    t = threading.Thread(target=serve)
    t.start()
    cctx = ssl.create_default_context(cafile=str(ca_dir / "ca.pem"))
    try:
        with socket.create_connection((host, port)) as raw:
            with cctx.wrap_socket(raw, server_hostname=server_name or host) as s:
                s.sendall(b"x")
        return None
    except ssl.SSLError as e:
        return e
    finally:
        t.join()
        lsock.close()


def test_init_makes_root_intermediate_and_localhost_leaf(ca):
    for f in ["ca.pem", "root.pem", "intermediate.pem", "localhost.pem", "localhost.key", "localhost-chain.pem"]:
        assert (ca / f).is_file(), f
    r = subprocess.run(["openssl", "verify", "-CAfile", ca / "ca.pem", "-untrusted", ca / "intermediate.pem",
                        ca / "localhost.pem"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    # The leaf alone is not trusted: the intermediate is needed, so chains are really exercised.
    r = subprocess.run(["openssl", "verify", "-CAfile", ca / "ca.pem", ca / "localhost.pem"],
                       capture_output=True, text=True)
    assert r.returncode != 0
    text = subprocess.run(["openssl", "x509", "-in", ca / "localhost.pem", "-noout", "-text"],
                          capture_output=True, text=True, check=True).stdout
    assert "DNS:localhost" in text and "IP Address:127.0.0.1" in text and "IP Address:0:0:0:0:0:0:0:1" in text
    assert "CA:FALSE" in text and "TLS Web Server Authentication" in text
    assert oct(os.stat(ca / "root.key").st_mode & 0o777) == "0o600"


@pytest.mark.parametrize("host,family,name", [
    ("127.0.0.1", socket.AF_INET, None),
    ("::1", socket.AF_INET6, None),
    ("127.0.0.1", socket.AF_INET, "localhost"),
])
def test_localhost_leaf_passes_verification(ca, host, family, name):
    if family == socket.AF_INET6 and not socket.has_ipv6:
        pytest.skip("no IPv6 loopback")
    assert handshake(ca, "localhost", host, family, name) is None


def test_init_is_idempotent(ca):
    before = (ca / "ca.pem").read_bytes()
    run("init", ca)
    assert (ca / "ca.pem").read_bytes() == before


def test_each_run_gets_its_own_root(ca, tmp_path):
    run("init", tmp_path)
    assert (tmp_path / "root.key").read_bytes() != (ca / "root.key").read_bytes()
    # A client trusting another run's root rejects this run's leaf.
    (tmp_path / "localhost-chain.pem").write_bytes((ca / "localhost-chain.pem").read_bytes())
    (tmp_path / "localhost.key").write_bytes((ca / "localhost.key").read_bytes())
    err = handshake(tmp_path, "localhost", "127.0.0.1")
    assert err is not None and "certificate verify failed" in str(err)


@pytest.mark.parametrize("name,args,host,verify_error", [
    ("other", ["DNS:other.test", "IP:127.0.0.2"], "127.0.0.1", "IP address mismatch"),
    ("other2", ["DNS:other.test", "IP:127.0.0.1"], "127.0.0.1", None),
    ("old", ["--start", "20190101000000Z", "--end", "20200101000000Z"], "127.0.0.1", "certificate has expired"),
    ("selfie", ["--self"], "127.0.0.1", "self-signed certificate"),
    ("byroot", ["--issuer", "root", "--rsa"], "127.0.0.1", None),
])
def test_extra_leaves(ca, name, args, host, verify_error):
    run("leaf", ca, name, *args)
    err = handshake(ca, name, host)
    if verify_error is None:
        assert err is None
    else:
        assert err is not None and verify_error in str(err)


def test_client_leaf_has_client_usage(ca):
    run("leaf", ca, "client1", "--client", "--cn", "device 1")
    text = subprocess.run(["openssl", "x509", "-in", ca / "client1.pem", "-noout", "-text"],
                          capture_output=True, text=True, check=True).stdout
    assert "TLS Web Client Authentication" in text and "CN = device 1" in text


@pytest.mark.parametrize("args,message", [
    (["leaf", "{nodir}", "x"], "holds no test CA"),
    (["leaf", "{ca}", "../escape"], "leaf name"),
    (["leaf", "{ca}", "x", "--bogus"], "unknown argument"),
    (["frob"], "usage"),
])
def test_bad_use_is_reported(ca, tmp_path, args, message):
    args = [a.format(ca=ca, nodir=tmp_path / "none") for a in args]
    r = run(*args, check=False)
    assert r.returncode != 0 and message in r.stderr
