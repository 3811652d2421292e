"""LISTEN_ADDRESS: an IP address or a host name narrows where the service listens, and a value
that cannot be used ends the start; it never falls back to every interface."""

import os
import re
import socket
import subprocess

import pytest
import requests

import servers
from conftest import BIN, Service, start_service, wait_until
from test_frame import banner_of


def v6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


HAS_V6 = v6_loopback()
LOOPBACKS = ["127.0.0.1", "127.0.0.2"] + (["::1"] if HAS_V6 else [])
# What this machine's resolver makes of localhost (127.0.0.1, often ::1 too).
LOCALHOST = sorted({info[4][0] for info in socket.getaddrinfo("localhost", None, type=socket.SOCK_STREAM)}
                   & set(LOOPBACKS))


def reachable(host, port):
    try:
        with socket.create_connection((host, port), timeout=5):
            return True
    except OSError:
        return False


def assert_serves_only(port, served):
    """The service answers on each address of served and on no other loopback address."""
    for host in served:
        url_host = f"[{host}]" if ":" in host else host
        assert requests.get(f"http://{url_host}:{port}/health").status_code == 200, host
    for host in set(LOOPBACKS) - set(served):
        assert not reachable(host, port), host


@pytest.mark.parametrize("address, served", [
    ("127.0.0.1", ["127.0.0.1"]),
    ("localhost", LOCALHOST),
    pytest.param("::1", ["::1"], marks=pytest.mark.skipif(not HAS_V6, reason="no IPv6 loopback")),
    ("", LOOPBACKS),  # every interface
])
def test_listen_address_serves_there_and_nowhere_else(service_factory, address, served):
    svc = service_factory(env={"LISTEN_ADDRESS": address}, wait=False)
    assert wait_until(lambda: reachable(served[0], svc.port) or svc.proc.poll() is not None), svc.log()
    assert_serves_only(svc.port, served)


@pytest.mark.parametrize("address, why", [
    ("no-such-host.invalid", r"lookup no-such-host\.invalid: .+"),
    ("192.0.2.1", r"bind: Cannot assign requested address"),  # an address of another machine
], ids=["unresolvable-name", "foreign-address"])
def test_unusable_listen_address_ends_the_process(tmp_path, address, why):
    s = start_service(tmp_path, env={"LISTEN_ADDRESS": address}, wait=False)
    assert s.proc.wait(timeout=30) == 1
    line = banner_of(s.log())[-1]
    assert re.fullmatch(rf"Server error: listen tcp {re.escape(address)}:{s.port}: {why}", line), line


def private_hosts_work():
    try:
        return subprocess.run(["unshare", "--mount", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def start_with_hosts(workdir, hosts, env, port=None):
    """The service with an /etc/hosts of its own (bound over the real one in a mount namespace of
    its own): what a machine whose resolver names those addresses would give it."""
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "hosts").write_text(hosts)
    port = port or servers.free_port()
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(workdir), "TZ": "UTC",
                "PORT": str(port), **env}
    with open(workdir / "service.log", "wb") as log:
        proc = subprocess.Popen(["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$1"',
                                 str(workdir / "hosts"), BIN], cwd=workdir, env=full_env,
                                stdout=subprocess.DEVNULL, stderr=log)
    return Service(proc, port, workdir)


@pytest.mark.skipif(not HAS_V6, reason="no IPv6 loopback")
@pytest.mark.skipif(not private_hosts_work(), reason="no mount namespace for a private /etc/hosts")
@pytest.mark.parametrize("hosts, served, skipped", [
    ("127.0.0.1 localhost\n::1 localhost\n", ["127.0.0.1", "::1"], None),
    ("127.0.0.1 svc\n192.0.2.1 svc\n", ["127.0.0.1"], "192.0.2.1"),  # one address is another machine's
], ids=["both-loopbacks", "a-foreign-address-left-out"])
def test_a_name_listens_on_each_of_its_addresses(tmp_path, hosts, served, skipped):
    name = hosts.split()[1]
    svc = start_with_hosts(tmp_path, hosts, {"LISTEN_ADDRESS": name})
    try:
        assert wait_until(lambda: reachable(served[0], svc.port) or svc.proc.poll() is not None), svc.log()
        assert_serves_only(svc.port, served)
        notes = [line.split(" ", 2)[2] for line in svc.log().splitlines() if "not listening on" in line]
        assert notes == ([] if skipped is None else [
            f"http: not listening on {skipped}:{svc.port}: bind: Cannot assign requested address ({name}:{svc.port})"])
    finally:
        svc.stop()


@pytest.mark.skipif(not HAS_V6, reason="no IPv6 loopback")
@pytest.mark.skipif(not private_hosts_work(), reason="no mount namespace for a private /etc/hosts")
def test_a_name_with_an_address_in_use_ends_the_process(tmp_path):
    with socket.socket(socket.AF_INET6) as holder:
        holder.bind(("::1", 0))
        holder.listen()
        port = holder.getsockname()[1]
        svc = start_with_hosts(tmp_path, "127.0.0.1 svc\n::1 svc\n", {"LISTEN_ADDRESS": "svc"}, port)
        assert svc.proc.wait(timeout=30) == 1
    assert banner_of(svc.log())[-1] == f"Server error: listen tcp svc:{port}: [::1]:{port}: bind: Address already in use"
