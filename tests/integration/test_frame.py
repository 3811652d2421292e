"""The service frame seen from outside: settings, banner, status reply, routing, the HTTP layer
and the access guard."""

import re
import socket

import pytest
import requests

from conftest import ALLOW_HEADERS, ALLOW_METHODS, API_KEY, EXPOSE_HEADERS, raw_request, start_service

BANNER = [
    "=" * 50,
    "\U0001F680 Vantorel Service running on port {port}",
    "\U0001F4CD Target SFTP Server : {host}:{sftp_port} (User: {user})",
    "\U0001F511 API Key Protected : ********",
    "Endpoints:",
    "  - GET  /health",
    "  - GET  /api/sftp/test",
    "  - GET  /api/sftp/list?path=.",
    "  - GET  /api/sftp/download?path=/path/to/file.csv",
    "  - GET  /api/sftp/content?path=/path/to/file.csv",
    "=" * 50,
]
STAMP = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
UNAUTHORIZED = b'{"message":"Unauthorized: Invalid or missing API Key. Set header \'X-API-Key\'.","success":false}\n'
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": ALLOW_METHODS,
    "Access-Control-Allow-Headers": ALLOW_HEADERS,
    "Access-Control-Expose-Headers": EXPOSE_HEADERS,
}


def banner_of(log):
    """The log's lines without their time stamps, the warnings after the banner left out."""
    lines = log.splitlines()
    assert all(STAMP.match(line) for line in lines), lines
    return [STAMP.sub("", line) for line in lines if " Warning: " not in line]


@pytest.mark.parametrize("key", ["", "super-secret"])
def test_banner_hides_the_key(service_factory, key):
    s = service_factory(env={"API_KEY": key, "SFTP_HOST": "files.example", "SFTP_PORT": "0", "SFTP_USERNAME": "amy"})
    expected = [line.format(port=s.port, host="files.example", sftp_port=0, user="amy") for line in BANNER]
    assert banner_of(s.log()) == expected
    if key:
        assert key not in s.log()


def test_status_reply_byte_for_byte(service_factory):
    s = service_factory(env={"SFTP_HOST": "192.0.2.10", "SFTP_PORT": "2223", "SFTP_USERNAME": "reader"})
    r = requests.get(s.url + "/health")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json"
    assert "Access-Control-Allow-Origin" not in r.headers
    body = r.content.decode()
    assert body.endswith("}\n")
    assert re.fullmatch(
        r'\{"service":"Quenlar Vantorel Service","sftp_host":"192.0.2.10","sftp_port":2223,"sftp_user":"reader",'
        r'"status":"running","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","version":"1.0.0"\}\n',
        body,
    ), body


@pytest.mark.parametrize("tz,suffix", [("UTC", "Z"), ("XYZ-1", "+01:00"), ("ABC+05:30", "-05:30")])
def test_status_time_carries_the_local_offset(service_factory, tz, suffix):
    s = service_factory(env={"TZ": tz})
    assert requests.get(s.url + "/").json()["time"].endswith(suffix)


def test_defaults_without_settings(service_factory):
    s = service_factory()
    body = requests.get(s.url + "/health").json()
    assert body["sftp_port"] == 2223
    assert body["sftp_host"] and body["sftp_user"]


@pytest.mark.parametrize(
    "env,dotenv,expected",
    [
        ({}, "SFTP_PORT=22\nSFTP_PORT=2200\n", 22),
        ({}, "SFTP_PORT=\nSFTP_PORT=2200\n", 2200),
        ({"SFTP_PORT": "8080"}, "SFTP_PORT=9000\n", 8080),
        ({"SFTP_PORT": ""}, "SFTP_PORT=9000\n", 9000),
        ({}, 'SFTP_PORT = "2200"\r\n', 2200),
        ({}, "SFTP_PORT='45\"\n", 45),
        ({}, "SFTP_PORT=22 # ssh\n", 2223),
        ({}, "export SFTP_PORT=22\n", 2223),
        ({}, "\ufeffSFTP_PORT=22\n", 2223),
        ({}, "  # SFTP_PORT=1\nSFTP_PORT=+0022\n", 22),
        ({"SFTP_PORT": "22 "}, "", 2223),
        ({"SFTP_PORT": "-1"}, "", -1),
        ({}, "A=1\nB=2\n" + "C=" + "x" * 65536 + "\nSFTP_PORT=22\n", 2223),
        ({}, "A=" + "x" * 65533 + "\nSFTP_PORT=22\n", 22),
    ],
    ids=["first-wins", "empty-skipped", "env-beats-file", "empty-env-filled", "quotes-crlf", "mixed-quotes",
         "inline-hash", "export", "bom", "comment-and-sign", "env-blank", "negative", "long-line-stops", "longest-line"],
)
def test_settings_from_env_and_dotenv(service_factory, env, dotenv, expected):
    s = service_factory(env=env, dotenv=dotenv)
    assert requests.get(s.url + "/health").json()["sftp_port"] == expected


def test_dotenv_value_keeps_blanks_inside_quotes(service_factory):
    s = service_factory(dotenv='SFTP_HOST=" spaced host "\nSFTP_USERNAME=\'amy\'\n')
    body = requests.get(s.url + "/health").json()
    assert (body["sftp_host"], body["sftp_user"]) == (" spaced host ", "amy")


def test_settings_mistakes_are_named_at_start(service_factory, tmp_path):
    """What a settings file commonly gets wrong is named after the banner: a comment after a value
    (a secret's value never shown), a value that is no on/off word, a misspelled name with the
    closest setting. The proxy variables of other programs are left alone, and on/off settings
    take words."""
    secret = "hunter2-link-secret"
    known_hosts = tmp_path / "known_hosts"
    known_hosts.write_text("")
    s = service_factory(
        env={"API_KEY": API_KEY, "SFTP_KNOWN_HOSTS": str(known_hosts), "SFTP_HOSTNAME": "files.example.com",
             "HTTP_PROXY": "http://proxy:3128", "http_proxy": "http://proxy:3128", "ACCESS_LOG": "enabled"},
        dotenv=f"SFTP_PORT=22 # ssh\nLINK_SECRET={secret} # openssl rand\nLINK_SECERT=x\nMETRICS=Yes\n")
    log = s.log()
    after_banner = log[log.rindex("=" * 50):].splitlines()[1:]
    warnings = [line.split(" Warning: ", 1)[1] for line in after_banner if " Warning: " in line]
    comment = " looks like it holds a comment after its value (\" #\"); a comment must be on its own line, or it is part of the value"
    assert sorted(warnings) == sorted([
        "SFTP_PORT" + comment,
        'SFTP_PORT is ignored: its value "22 # ssh" is not a whole number; using 2223',
        'ACCESS_LOG is ignored: its value "enabled" is neither on (1, true, yes, on) nor off (0, false, no, off); using 0',
        "LINK_SECRET" + comment,
        "SFTP_HOSTNAME is read by no setting; did you mean SFTP_HOST?",
        "LINK_SECERT is read by no setting; did you mean LINK_SECRET?",
    ]), log
    assert secret not in log
    assert requests.get(s.url + "/health").json()["sftp_port"] == 2223
    r = requests.get(s.url + "/metrics", headers={"X-API-Key": API_KEY})  # METRICS=Yes is on
    assert r.status_code == 200 and r.headers["Content-Type"].startswith("text/plain"), r.text


@pytest.mark.parametrize("method", ["GET", "POST", "DELETE", "OPTIONS", "PUT"])
@pytest.mark.parametrize("path", ["/", "/health", "/favicon.ico", "/api/sftp", "/api/sftp/list/", "/API/SFTP/LIST"])
def test_unrouted_paths_get_the_status_reply(service, method, path):
    r = requests.request(method, service.url + path)
    assert r.status_code == 200
    assert r.json()["service"] == "Quenlar Vantorel Service"
    assert not set(CORS) & set(r.headers)


def test_head_gets_headers_only(service):
    reply = raw_request(service.port, b"HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK")
    assert b"Content-Type: application/json" in head
    assert body == b""


@pytest.mark.parametrize(
    "target,location",
    [
        ("//health", "/health"),
        ("/api/sftp/./list?path=/data", "/api/sftp/list?path=/data"),
        ("/api//sftp/list?path=/data", "/api/sftp/list?path=/data"),
        ("/api/sftp/../../health", "/health"),
        ("/a/./b/", "/a/b/"),
        ("/a%2F%2Fb%20c", "/a/b%20c"),
    ],
)
def test_unclean_paths_are_redirected(service, target, location):
    reply = raw_request(service.port, f"GET {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    head = reply.partition(b"\r\n\r\n")[0].decode()
    assert head.startswith("HTTP/1.1 301 ")
    assert f"\r\nLocation: {location}\r\n" in head
    assert "Access-Control" not in head


def test_keep_alive_serves_several_requests_on_one_connection(service):
    reply = raw_request(
        service.port,
        b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    )
    assert reply.count(b"HTTP/1.1 200 OK") == 3


@pytest.mark.parametrize(
    "data,status",
    [
        (b"GARBAGE\r\n\r\n", b"400"),
        (b"GET /health HTTP/1.1\r\nBad Header Line\r\n\r\n", b"400"),
        (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"400"),
        (b"GET /health HTTP/1.1\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n", b"431"),
    ],
    ids=["request-line", "header-line", "bad-escape", "huge-header"],
)
def test_malformed_requests_get_an_answer_and_the_service_goes_on(service, data, status):
    reply = raw_request(service.port, data)
    assert reply.startswith(b"HTTP/1.1 " + status), reply[:80]
    assert requests.get(service.url + "/health").status_code == 200


def test_client_gone_mid_request_logs_nothing(service):
    for data in (b"GET /hea", b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"):
        with socket.create_connection(("127.0.0.1", service.port)) as s:
            s.sendall(data)
    assert requests.get(service.url + "/health").status_code == 200
    assert len(banner_of(service.log())) == len(BANNER)


def test_listener_failure_ends_the_process(tmp_path):
    with socket.socket(socket.AF_INET6) as holder:
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", 0))
        holder.listen()
        port = holder.getsockname()[1]
        s = start_service(tmp_path, env={"SFTP_HOST": "h", "SFTP_USERNAME": "u"}, port=port, wait=False)
        assert s.proc.wait(timeout=10) == 1
    lines = banner_of(s.log())
    assert lines[:-1] == [line.format(port=port, host="h", sftp_port=2223, user="u") for line in BANNER]
    assert re.fullmatch(r"Server error: .*address already in use.*", lines[-1], re.IGNORECASE), lines[-1]


def test_unusable_port_text_ends_the_process(tmp_path):
    s = start_service(tmp_path, env={"PORT": "notaport"}, wait=False)
    assert s.proc.wait(timeout=10) == 1
    assert banner_of(s.log())[-1].startswith("Server error: ")


# The access guard on each of the four API routes.
API_ROUTES = ["/api/sftp/test", "/api/sftp/list", "/api/sftp/download", "/api/sftp/content"]


def guarded(service, route, method="GET", headers=None, query=""):
    return requests.request(method, service.url + route + query, headers=headers or {})


@pytest.mark.parametrize("route", API_ROUTES)
def test_preflight_needs_no_key(service, route):
    r = guarded(service, route, "OPTIONS")
    assert r.status_code == 200 and r.content == b""
    assert r.headers["Content-Length"] == "0"
    for name, value in CORS.items():
        assert r.headers[name] == value


@pytest.mark.parametrize(
    "method,headers,query",
    [
        ("GET", {}, ""),
        ("GET", {"X-API-Key": "wrong"}, ""),
        ("GET", {"X-API-Key": "wrong", "Authorization": "Bearer secret-key"}, ""),
        ("GET", {"X-API-Key": "wrong"}, "?api_key=secret-key"),
        ("GET", {"Authorization": "Bearer wrong"}, "?api_key=secret-key"),
        ("GET", {"Authorization": "bearer secret-key"}, ""),
        ("GET", {"Authorization": "Bearer  secret-key"}, ""),
        ("GET", {"X-API-Key": "SECRET-KEY"}, ""),
    ],
    ids=["none", "wrong", "wrong-then-bearer", "wrong-then-query", "wrong-bearer-then-query", "lowercase-bearer",
         "two-blanks", "case"],
)
def test_refused_requests(service, method, headers, query):
    r = guarded(service, "/api/sftp/list", method, headers, query)
    assert r.status_code == 401
    assert r.content == UNAUTHORIZED
    assert r.headers["Content-Type"] == "application/json"
    for name, value in CORS.items():
        assert r.headers[name] == value


def test_lowercase_options_is_no_preflight(service):
    reply = raw_request(service.port, b"options /api/sftp/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 401 ") and reply.endswith(UNAUTHORIZED)


@pytest.mark.parametrize(
    "method,headers,query",
    [
        ("GET", {"X-API-Key": "secret-key"}, ""),
        ("GET", {"x-api-key": "secret-key"}, ""),
        ("DELETE", {"Authorization": "Bearer secret-key"}, ""),
        ("PUT", {"X-API-Key": "", "Authorization": "Bearer secret-key"}, ""),
        ("GET", {"Authorization": "Basic abc"}, "?api_key=secret-key"),
        ("GET", {"Authorization": "Bearer"}, "?api_key=secret-key"),
        ("GET", {}, "?api_key=secret-key&api_key=other"),
        ("GET", {}, "?api_key=secret%2Dkey"),
    ],
    ids=["header", "lowercase-name", "bearer", "empty-header-then-bearer", "basic-then-query", "bare-bearer",
         "first-query", "escaped-query"],
)
def test_admitted_requests_reach_the_endpoint(service, method, headers, query):
    r = guarded(service, "/api/sftp/list", method, headers, query)
    assert r.status_code != 401, r.content


def test_query_key_is_url_decoded(service_factory):
    s = service_factory(env={"API_KEY": "a b"})
    assert guarded(s, "/api/sftp/list", query="?api_key=a+b").status_code != 401
    assert guarded(s, "/api/sftp/list", query="?api_key=a%2Bb").status_code == 401
    s2 = service_factory(env={"API_KEY": "a+b"})
    assert guarded(s2, "/api/sftp/list", query="?api_key=a%2Bb").status_code != 401


def test_no_configured_key_refuses_everything_but_preflight(service_factory):
    s = service_factory(env={"API_KEY": ""})
    for route in API_ROUTES:
        assert guarded(s, route, headers={"X-API-Key": ""}).status_code == 401
        assert guarded(s, route, query="?api_key=").status_code == 401
        assert guarded(s, route, "OPTIONS").status_code == 200
