"""HTTPS on the listener (TLS_CERT_FILE, TLS_KEY_FILE): real clients (curl, Python's ssl,
openssl s_client, testssl.sh) against a certificate chain made for the test; renewal without a
restart; the time limits and the cap during the handshake; nothing but TLS on the port."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess

import pytest

import servers
from conftest import API_KEY, raw_request, relay_env, start_service, wait_until
from test_resilience import REST_THREADS, idle_counts, threads
from tls_pki import Pki


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


def tls_env(pair, **extra):
    return {"TLS_CERT_FILE": str(pair.fullchain), "TLS_KEY_FILE": str(pair.privkey), **extra}


@pytest.fixture
def relay(sftp_server, pki, tmp_path, service_factory):
    """A service relaying the test SFTP server over HTTPS, with its certificate pair."""
    pair = pki.issue("relay")
    svc = service_factory(env=relay_env(sftp_server, tmp_path, **tls_env(pair)))
    return svc, pair


def client_context(pki, **versions):
    context = ssl.create_default_context(cafile=str(pki.root))
    for name, value in versions.items():
        setattr(context, name, value)
    return context


def serial_of(der):
    pem = ssl.DER_cert_to_PEM_cert(der)
    out = subprocess.run(["openssl", "x509", "-noout", "-serial"], input=pem.encode(), capture_output=True,
                         check=True).stdout.decode()
    return out.strip().removeprefix("serial=")


def s_client_serial(pki, port):
    """The serial of the certificate a new connection of openssl s_client is shown (the chain
    checked against the test root)."""
    out = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", str(pki.root),
                          "-verify_return_error", "-verify_ip", "127.0.0.1"],
                         input=b"", capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    pem = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out.stdout, re.S).group(0)
    return subprocess.run(["openssl", "x509", "-noout", "-serial"], input=pem, capture_output=True,
                          check=True).stdout.decode().strip().removeprefix("serial=")


def health(conn):
    conn.request("GET", "/health")
    reply = conn.getresponse()
    reply.read()
    return reply.status


def replace_pair(pair, new):
    """Puts new's files where pair's are, each replaced at once (as certbot switches its links)."""
    for source, target in ((new.fullchain, pair.fullchain), (new.privkey, pair.privkey)):
        staged = target.with_suffix(".new")
        shutil.copyfile(source, staged)
        staged.chmod(0o600 if target == pair.privkey else 0o644)
        os.replace(staged, target)


def test_curl_downloads_byte_exact_and_lists_over_https(relay, pki, sftp_tree, tmp_path):
    svc, _ = relay
    base = f"https://127.0.0.1:{svc.port}/api/sftp"
    out = tmp_path / "blob"
    name = "blob-5242887.bin"
    got = subprocess.run(["curl", "-sS", "--fail", "--cacert", str(pki.root), "-H", f"X-API-Key: {API_KEY}",
                          "-o", str(out), f"{base}/download?path=/data/{name}"], capture_output=True, timeout=60)
    assert got.returncode == 0, got.stderr
    assert out.read_bytes() == (sftp_tree / "data" / name).read_bytes()
    listed = subprocess.run(["curl", "-sS", "--fail", "--cacert", str(pki.root), "-H", f"X-API-Key: {API_KEY}",
                             f"{base}/list?path=/data/in"], capture_output=True, timeout=60)
    assert listed.returncode == 0, listed.stderr
    names = {item["name"] for item in json.loads(listed.stdout)["files"]}
    assert {"notes.txt", "report.csv", "README"} <= names


def test_a_keep_alive_connection_serves_a_large_reply_then_the_next_request(relay, pki, sftp_tree):
    svc, _ = relay
    conn = http.client.HTTPSConnection("127.0.0.1", svc.port, context=client_context(pki), timeout=30)
    for path in ("blob-5242887.bin", "blob-32769.bin", "in/notes.txt"):
        conn.request("GET", f"/api/sftp/download?path=/data/{path}", headers={"X-API-Key": API_KEY})
        reply = conn.getresponse()
        assert (reply.status, reply.read()) == (200, (sftp_tree / "data" / path).read_bytes())
    kept = conn.sock
    conn.request("GET", "/api/sftp/list?path=/data/in", headers={"X-API-Key": API_KEY})
    reply = conn.getresponse()
    assert reply.status == 200 and "notes.txt" in {f["name"] for f in json.loads(reply.read())["files"]}
    assert conn.sock is kept
    conn.close()


@pytest.fixture(scope="module")
def huge_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tls-huge")
    with open(root / "huge.bin", "wb") as f:
        f.truncate(1 << 30)  # sparse: far more than socket buffers hold
    return root


def test_a_client_that_stops_reading_is_dropped_and_its_session_closed(pki, huge_tree, tmp_path, service_factory):
    log = tmp_path / "connections.log"
    with servers.start_sftp_server(huge_tree, "--auth-log", str(log)) as server:
        svc = service_factory(env=relay_env(server, tmp_path, HTTP_SEND_TIMEOUT="1", **tls_env(pki.issue("stall"))))
        idle_counts(svc.proc.pid)
        with client_context(pki).wrap_socket(socket.create_connection(("127.0.0.1", svc.port), timeout=30),
                                             server_hostname="127.0.0.1") as tls:
            tls.sendall(f"GET /api/sftp/download?path=/huge.bin HTTP/1.1\r\nHost: x\r\nX-API-Key: {API_KEY}"
                        "\r\n\r\n".encode())
            assert tls.recv(4096).startswith(b"HTTP/1.1 200 ")
            # Reads nothing more: the writes stall, and after a second the service gives up.
            assert wait_until(lambda: '"lost"' in log.read_text())
        # Nothing left running for it: neither the connection's thread nor its sending thread.
        assert wait_until(lambda: threads(svc.proc.pid) == REST_THREADS), threads(svc.proc.pid)


@pytest.mark.filterwarnings("ignore:ssl.TLSVersion.TLSv1:DeprecationWarning")
@pytest.mark.parametrize("version, ciphers, accepted", [
    (ssl.TLSVersion.TLSv1, "DEFAULT:@SECLEVEL=0", False),
    (ssl.TLSVersion.TLSv1_1, "DEFAULT:@SECLEVEL=0", False),
    (ssl.TLSVersion.TLSv1_2, None, True),
    (ssl.TLSVersion.TLSv1_3, None, True),
    # TLS 1.2 without forward secrecy (RSA key exchange) or with CBC is not offered.
    (ssl.TLSVersion.TLSv1_2, "AES128-GCM-SHA256", False),
    (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-SHA256", False),
])
def test_protocol_versions_and_suites(pki, service_factory, version, ciphers, accepted):
    svc = service_factory(env=tls_env(pki.issue("versions")))
    context = client_context(pki, minimum_version=version, maximum_version=version)
    if ciphers:
        context.set_ciphers(ciphers)
    context.set_alpn_protocols(["h2", "http/1.1"])
    with socket.create_connection(("127.0.0.1", svc.port), timeout=10) as raw:
        if not accepted:
            with pytest.raises(ssl.SSLError) as refused:
                context.wrap_socket(raw, server_hostname="127.0.0.1")
            # The server's refusal, not the client's own: the hello went out.
            assert re.search(r"ALERT_PROTOCOL_VERSION|HANDSHAKE_FAILURE|alert protocol version|alert handshake "
                             r"failure", str(refused.value)), refused.value
            return
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            assert tls.version() == {ssl.TLSVersion.TLSv1_2: "TLSv1.2", ssl.TLSVersion.TLSv1_3: "TLSv1.3"}[version]
            assert tls.selected_alpn_protocol() == "http/1.1"
            tls.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert tls.recv(65536).startswith(b"HTTP/1.1 200 ")


def test_alpn_without_http11_gets_no_protocol(pki, service_factory):
    svc = service_factory(env=tls_env(pki.issue("alpn")))
    context = client_context(pki)
    context.set_alpn_protocols(["h2"])
    with context.wrap_socket(socket.create_connection(("127.0.0.1", svc.port), timeout=10),
                             server_hostname="127.0.0.1") as tls:
        assert tls.selected_alpn_protocol() is None


def test_renewal_reaches_new_connections_while_open_ones_keep_theirs(pki, service_factory):
    pair = pki.issue("renewed")
    svc = service_factory(env=tls_env(pair))
    old = http.client.HTTPSConnection("127.0.0.1", svc.port, context=client_context(pki), timeout=10)
    assert health(old) == 200
    kept = old.sock
    assert serial_of(kept.getpeercert(binary_form=True)) == pair.serial == s_client_serial(pki, svc.port)

    new = pki.issue("renewal")
    replace_pair(pair, new)
    os.kill(svc.proc.pid, signal.SIGHUP)
    assert wait_until(lambda: "TLS certificate reloaded (SIGHUP)" in svc.log()), svc.log()
    assert s_client_serial(pki, svc.port) == new.serial
    # The connection opened before goes on with the pair it began with.
    assert health(old) == 200 and old.sock is kept
    assert serial_of(kept.getpeercert(binary_form=True)) == pair.serial
    old.close()


@pytest.mark.parametrize("break_it, why", [
    (lambda pair, other: pair.fullchain.write_text("not a certificate\n"), "certificate file"),
    (lambda pair, other: shutil.copyfile(other.privkey, pair.privkey), "does not match"),
])
def test_a_bad_new_pair_keeps_the_old_one(pki, service_factory, break_it, why):
    pair = pki.issue("kept")
    svc = service_factory(env=tls_env(pair))
    other = pki.issue("other")
    break_it(pair, other)
    os.kill(svc.proc.pid, signal.SIGHUP)
    assert wait_until(lambda: "TLS certificate not reloaded (SIGHUP)" in svc.log()), svc.log()
    line = next(l for l in svc.log().splitlines() if "TLS certificate not reloaded" in l)
    assert "Warning:" in line and why in line and "keeping the one in force" in line
    assert s_client_serial(pki, svc.port) == pair.serial
    conn = http.client.HTTPSConnection("127.0.0.1", svc.port, context=client_context(pki), timeout=10)
    assert health(conn) == 200
    conn.close()


@pytest.mark.parametrize("files, why", [
    ({"TLS_CERT_FILE": "fullchain"}, "TLS_CERT_FILE is set without TLS_KEY_FILE"),
    ({"TLS_KEY_FILE": "privkey"}, "TLS_KEY_FILE is set without TLS_CERT_FILE"),
    ({"TLS_CERT_FILE": "missing", "TLS_KEY_FILE": "privkey"}, "No such file or directory"),
    ({"TLS_CERT_FILE": "fullchain", "TLS_KEY_FILE": "other-key"}, "does not match the certificate"),
    ({"TLS_CERT_FILE": "garbage", "TLS_KEY_FILE": "privkey"}, "certificate file"),
])
def test_tls_asked_for_and_unusable_ends_the_start(pki, tmp_path, files, why):
    pair, other = pki.issue("start"), pki.issue("start-other")
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
    paths = {"fullchain": pair.fullchain, "privkey": pair.privkey, "other-key": other.privkey,
             "missing": tmp_path / "missing.pem", "garbage": garbage}
    svc = start_service(tmp_path / "svc", env={name: str(paths[which]) for name, which in files.items()},
                        wait=False)
    try:
        assert svc.proc.wait(timeout=30) == 1
    finally:
        svc.stop()
    assert why in svc.log()
    assert "the process ends rather than serve plain HTTP" in svc.log()
    assert "running on port" not in svc.log()


def test_a_key_others_may_read_is_warned_of(pki, service_factory):
    pair = pki.issue("exposed")
    pair.privkey.chmod(0o644)
    svc = service_factory(env=tls_env(pair))
    assert re.search(r"Warning: TLS key file .*privkey.pem.* may be read by its group or others \(mode 0644\)",
                     svc.log()), svc.log()


def test_plain_http_on_the_tls_port_gets_no_http_answer(pki, service_factory):
    svc = service_factory(env=tls_env(pki.issue("plain")))
    answer = raw_request(svc.port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", timeout=10)
    assert not answer.endswith(b"<timeout>")  # closed
    assert b"HTTP/" not in answer and b"running" not in answer


def test_silent_clients_are_cut_at_the_header_limit_and_hold_places_meanwhile(pki, service_factory):
    # Below 4 places nothing is closed to make room: the cap alone decides.
    svc = service_factory(env=tls_env(pki.issue("silent"), HTTP_HEADER_TIMEOUT="2", HTTP_MAX_CONNECTIONS="2"))
    # Both places free first (the start-up's probe of the port has gone).
    assert wait_until(lambda: _served_together(svc.port, pki, 2))
    silent = [socket.create_connection(("127.0.0.1", svc.port), timeout=20) for _ in range(2)]
    assert _refused(svc.port, pki), "a third connection was served"
    for s in silent:
        assert s.recv(1) == b""  # cut without a word, no ClientHello ever came
        s.close()
    conn = http.client.HTTPSConnection("127.0.0.1", svc.port, context=client_context(pki), timeout=10)
    assert health(conn) == 200
    conn.close()


def _served_together(port, pki, count):
    """count TLS connections open at once each get /health answered; each is read to its close,
    which the server makes after giving up the connection's place."""
    try:
        conns = [client_context(pki).wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                                 server_hostname="127.0.0.1") for _ in range(count)]
    except (ssl.SSLError, OSError):
        return False
    answers = []
    for conn in conns:
        with conn:
            conn.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answers.append(b"".join(iter(lambda: conn.recv(65536), b"")))
    return all(a.startswith(b"HTTP/1.1 200 ") for a in answers)


def _refused(port, pki):
    """A TLS connection past the cap is closed before its handshake completes."""
    try:
        with client_context(pki).wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                             server_hostname="127.0.0.1"):
            return False
    except (ssl.SSLError, OSError):
        return True


TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")


@pytest.mark.skipif(TESTSSL is None, reason="testssl.sh is not installed (scripts/install-deps --test installs it)")
def test_testssl_finds_nothing_high_or_critical(pki, service_factory, tmp_path):
    svc = service_factory(env=tls_env(pki.issue("testssl")))
    report = tmp_path / "testssl.json"
    # --fast: one connection per check where testssl can, about half a minute in all.
    run = subprocess.run([TESTSSL, "--quiet", "--color", "0", "--warnings", "batch", "--fast",
                          "--add-ca", str(pki.root), "--jsonfile", str(report), f"127.0.0.1:{svc.port}"],
                         capture_output=True, timeout=600)
    findings = json.loads(report.read_text())
    assert findings, run.stdout.decode(errors="replace")
    serious = [(f["id"], f["severity"], f["finding"]) for f in findings if f["severity"] in ("HIGH", "CRITICAL")]
    assert serious == []
    ids = {f["id"] for f in findings}
    assert {"TLS1_2", "TLS1_3", "cipher_order"} <= ids  # the checks did run
