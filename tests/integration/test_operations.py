"""What the people who run the service see: --help and --version, warnings at start, failure
reasons in the access log, Prometheus metrics, and the package sets of scripts/install-deps."""

import subprocess
from pathlib import Path

import pytest
import requests

from conftest import API_KEY, BIN, Api, relay_env, wait_until

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # pragma: no cover - depends on the machine
    text_string_to_metric_families = None

TOP = Path(__file__).resolve().parents[2]


def run_binary(*args):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=10)


def test_help_version_and_unknown_arguments():
    for flag in ("--help", "-h"):
        r = run_binary(flag)
        assert (r.returncode, r.stderr) == (0, ""), flag
        assert r.stdout.startswith("Quenlar Vantorel Service 1.0.0 - ")
        assert "SFTP_HOST" in r.stdout and "METRICS" in r.stdout and "README" in r.stdout
    r = run_binary("--version")
    assert (r.returncode, r.stdout, r.stderr) == (0, "Quenlar Vantorel Service 1.0.0\n", "")
    for args in (["--port=1"], ["serve"], ["--help", "extra"]):
        r = run_binary(*args)
        assert r.returncode == 2 and r.stdout == "", args
        assert r.stderr.startswith("vantorel: unknown argument ") and "Usage: vantorel" in r.stderr


def test_the_version_has_one_source(service):
    cmake = (TOP / "CMakeLists.txt").read_text()
    assert "project(vantorel VERSION 1.0.0 " in cmake
    assert requests.get(service.url + "/health").json()["version"] == "1.0.0"


def test_warnings_after_the_banner_name_the_setting_and_its_value_never_a_secrets(service_factory, tmp_path):
    secret = "hunter2-secret-value"
    service = service_factory(
        env={"SFTP_PORT": "22x", "SFTP_POOL_SIZE": "five", "HTTP_MAX_CONNECTIONS": "-1", "ARCHIVE_COMPRESSION": "zstd",
             "SFTP_TIMEOUT": "45 s", "SFTP_PASSWORD": secret + " # the old one", "SFTP_KNOWN_HOSTS": str(tmp_path / "absent")},
        dotenv="# fine\nexport SFTP_USERNAME=x\nNO_EQUALS_HERE\n=nameless\nSFTP_MAX_STARTUPS=3 # three\n")
    log = service.log()
    banner_end = log.rindex("=" * 50)
    warnings = [line.split(" Warning: ", 1)[1] for line in log[banner_end:].splitlines()[1:] if " Warning: " in line]
    comment = " looks like it holds a comment after its value (\" #\"); a comment must be on its own line, or it is part of the value"
    assert warnings == [
        '.env line 2 is ignored: "export SFTP_USERNAME" is no variable name, so no setting reads it',
        ".env line 3 is ignored: it holds no '='",
        ".env line 4 is ignored: no name before '='",
        'SFTP_PORT is ignored: its value "22x" is not a whole number; using 2223',
        "SFTP_PASSWORD" + comment,
        'SFTP_TIMEOUT is ignored: its value "45 s" is not a whole number; using 30',
        "SFTP_MAX_STARTUPS" + comment,
        'SFTP_MAX_STARTUPS is ignored: its value "3 # three" is not a whole number; using 8',
        'SFTP_POOL_SIZE is ignored: its value "five" is not a whole number; using 0',
        'HTTP_MAX_CONNECTIONS is ignored: its value "-1" is out of range (0 to 1000000); using 1024',
        'ARCHIVE_COMPRESSION is ignored: its value "zstd" is neither store nor deflate; using store',
        "API_KEY is empty: every API request will be refused",
        "SFTP_KNOWN_HOSTS %s cannot be read (No such file or directory); no host key is accepted, "
        "so every request will fail" % (tmp_path / "absent"),
    ], log
    assert secret not in log


def test_a_clean_start_warns_of_nothing(api):
    assert "Warning" not in api.service.log()


def test_the_access_log_gives_a_failures_reason(service_factory, sftp_server, tmp_path):
    api = Api(service_factory(env=relay_env(sftp_server, tmp_path, ACCESS_LOG="1")), sftp_server)
    assert api.get("list", path="/no/such\nfolder").status_code == 500
    assert api.get("download", path="/data/lf.txt").status_code == 200
    requests.get(api.service.url + "/api/sftp/list", params={"api_key": "wrong-key"})
    assert wait_until(lambda: api.service.log().count(" GET /api/sftp/") == 3)
    # A line is written once its reply is out, so the next request's may come first: found by target.
    def line(target):
        return next(l for l in api.service.log().splitlines() if " GET " + target in l)

    # The key's name ends the line of a request that ran as one; a wrong key has none.
    assert line("/api/sftp/list?path=").endswith(
        "ms \"Failed to read directory '/no/such\\nfolder': file does not exist\" key=default")
    assert line("/api/sftp/download?").endswith("ms key=default")  # a success carries no reason
    assert line("/api/sftp/list?api_key=***").endswith(
        "ms \"Unauthorized: Invalid or missing API Key. Set header 'X-API-Key'.\"")
    assert "wrong-key" not in api.service.log()


@pytest.mark.skipif(text_string_to_metric_families is None, reason="needs python3-prometheus-client")
def test_metrics_count_what_was_served(service_factory, sftp_server, tmp_path):
    api = Api(service_factory(env=relay_env(sftp_server, tmp_path, METRICS="1")), sftp_server)
    for _ in range(3):
        assert api.get("list", path="/data").status_code == 200
    body = api.get("download", path="/data/crlf.txt").content
    assert api.get("download", path="/data/absent.txt").status_code == 404
    assert requests.get(api.service.url + "/metrics").status_code == 401
    assert requests.get(api.service.url + "/health").status_code == 200

    r = requests.get(api.service.url + "/metrics", headers={"Authorization": "Bearer " + API_KEY})
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples = {}
    for family in text_string_to_metric_families(r.text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value

    def value(name, **labels):
        return samples.get((name, tuple(sorted(labels.items()))), 0)

    assert value("vantorel_http_requests_total", route="/api/sftp/list", status="200") == 3
    assert value("vantorel_http_requests_total", route="/api/sftp/download", status="200") == 1
    assert value("vantorel_http_requests_total", route="/api/sftp/download", status="404") == 1
    assert value("vantorel_http_requests_total", route="/metrics", status="401") == 1
    assert value("vantorel_http_requests_total", route="/health", status="200") == 1
    assert value("vantorel_http_request_duration_seconds_count", route="/api/sftp/list") == 3
    assert value("vantorel_http_response_body_bytes_total", route="/api/sftp/download") >= len(body)
    assert value("vantorel_ssh_dials_total", result="ok") == 5  # a session per request by default
    assert value("vantorel_ssh_dial_duration_seconds_count") == 5
    assert value("vantorel_sftp_sessions", state="in_use") == 0
    assert value("vantorel_http_connections_open") >= 1
    assert value("vantorel_build_info", version="1.0.0") == 1


def test_metrics_are_off_by_default(api):
    r = requests.get(api.service.url + "/metrics", headers={"X-API-Key": API_KEY})
    assert r.json()["status"] == "running"  # any other path is the status reply


def install_set(*flags):
    r = subprocess.run([str(TOP / "scripts" / "install-deps"), "--list", *flags], capture_output=True, text=True,
                       check=True)
    return set(r.stdout.split())


def test_the_default_install_holds_no_server():
    servers = {"openssh-server", "nginx", "proftpd-core", "dropbear-bin", "gesftpserver", "rclone", "chromium"}
    default, with_tests = install_set(), install_set("--test")
    assert not servers & default, servers & default
    assert {"python3-asyncssh", "prometheus-cpp-dev", "libssh-dev"} <= default  # the demo's server, the build
    assert servers <= with_tests and {"libgtest-dev", "python3-pytest"} <= with_tests
