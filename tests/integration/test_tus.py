"""Resumable uploads (tus 1.0) against OpenSSH's sshd, with real clients: tuspy and tus-js-client.
The service keeps nothing of an upload: the offset is the temporary file's size on the server,
the rest is in the signed URL, so a connection cut mid-upload resumes, and a second instance
with the same LINK_SECRET goes on with it."""

import hashlib
import io
import json
import os
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest
import requests

import servers
from conftest import relay_env, wait_until

tusclient = pytest.importorskip("tusclient.client", reason="needs python3-tuspy (scripts/install-deps --test)")

NODE_MODULES = Path(os.environ.get("VANTOREL_NODE_MODULES", "/usr/local/lib/vantorel-test/node_modules"))
TUS_JS = Path(__file__).resolve().parents[1] / "fixtures" / "tus_js_upload.js"
TEMP_PREFIX = ".vantorel-upload-"
TUS = {"Tus-Resumable": "1.0.0"}

# Three keys: two that may write (each its own uploads) and one that may only read.
KEYS = {"writer": ("writer-key-1", "read,write"), "other": ("other-key-22", "read,write"),
        "reader": ("reader-key-333", "read")}
WRITER = KEYS["writer"][0]


@pytest.fixture(scope="module")
def served():
    """The folder sshd serves and the service's SFTP_ROOT: writable by the sshd account, with a
    sub-folder, and a link that leads out of it."""
    top = Path(tempfile.mkdtemp(prefix="vt-tus-"))
    top.chmod(0o755)
    root = top / "share"
    (root / "sub").mkdir(parents=True)
    (top / "outside").mkdir()
    (root / "out").symlink_to(top / "outside")
    for folder in (root, root / "sub", top / "outside"):
        folder.chmod(0o777)
    yield root
    shutil.rmtree(top)


@pytest.fixture
def clean(served):
    """The share as it was before each test: only sub/ and the link."""
    yield served
    for entry in served.iterdir():
        if entry.name in ("sub", "out"):
            continue
        shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
    for entry in (served / "sub").iterdir():
        entry.unlink()


def temporaries(root):
    return sorted(p.name for p in root.rglob(TEMP_PREFIX + "*"))


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def keyed_env(server, workdir, root, **extra):
    """Settings for a service against server with the three keys, confined to root."""
    keys_file = Path(workdir) / "keys"
    keys_file.write_text("".join(f"{name} sha256:{sha256(key.encode())} . {rights} -\n"
                                 for name, (key, rights) in KEYS.items()))
    return relay_env(server, workdir, API_KEY="", KEYS_FILE=str(keys_file), SFTP_ROOT=str(root), **extra)


@pytest.fixture
def start(service_factory, sshd, served, tmp_path):
    """Starts a service against sshd under SFTP_ROOT=served; extra settings as keywords."""
    return lambda **extra: service_factory(env=keyed_env(sshd, tmp_path, served, **extra))


def endpoint(service):
    return service.url + "/api/sftp/uploads"


def create(service, length, key=WRITER, metadata="path L2RhdGEuYmlu", data=None, **headers):  # path /data.bin
    return requests.post(endpoint(service), data=data, headers={
        **TUS, "X-API-Key": key, "Upload-Length": str(length), "Upload-Metadata": metadata, **headers})


def patch(url, offset, body, key=WRITER, **headers):
    return requests.patch(url, data=body, headers={
        **TUS, "X-API-Key": key, "Upload-Offset": str(offset), "Content-Type": "application/offset+octet-stream",
        **headers})


def head(url, key=WRITER):
    return requests.head(url, headers={**TUS, "X-API-Key": key})


def absolute(service, response):
    assert response.status_code == 201, (response.status_code, response.text)
    location = response.headers["Location"]
    assert location.startswith("/api/sftp/uploads/")
    return service.url + location


def audit(service, op):
    return [line for line in service.log().splitlines() if "audit:" in line and f" op={op} " in line]


def tuspy_upload(base_url, data, key=WRITER, chunk_size=None, **kw):
    """A tuspy uploader of data through the service at base_url (not started)."""
    client = tusclient.TusClient(base_url + "/api/sftp/uploads", headers={"X-API-Key": key})
    uploader = client.uploader(file_stream=io.BytesIO(data), chunk_size=chunk_size or len(data) or 1, **kw)
    return uploader


def run_tus_js(**job):
    if not (NODE_MODULES / "tus-js-client" / "package.json").is_file():
        pytest.skip(f"needs tus-js-client in {NODE_MODULES} (scripts/install-deps --test)")
    done = subprocess.run(["node", str(TUS_JS), json.dumps(job)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "NODE_PATH": str(NODE_MODULES)})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("size, chunk", [(1, None), (3 * 1024 * 1024 + 7, 1024 * 1024)])
def test_tuspy_uploads_in_chunks_and_the_file_lands_whole(start, clean, size, chunk):
    service = start()
    (clean / "data.bin").write_bytes(b"the file before")  # replaced once the upload is whole
    data = os.urandom(size)
    uploader = tuspy_upload(service.url, data, chunk_size=chunk, metadata={"path": "/data.bin"})
    uploader.upload()
    assert sha256((clean / "data.bin").read_bytes()) == sha256(data)
    assert temporaries(clean) == []
    patches = -(-size // (chunk or size))
    assert len(audit(service, "tus-create")) == 1
    assert [line.split(" status=")[1] for line in audit(service, "tus-patch")] == ["204"] * patches
    # Once in place the upload is gone: its URL finds nothing to continue.
    assert head(uploader.url).status_code == 404


def test_tus_js_client_sends_the_first_bytes_with_the_creation_into_a_folder(start, clean, tmp_path):
    service = start()
    data = os.urandom(2 * 1024 * 1024 + 1)
    source = tmp_path / "source.bin"
    source.write_bytes(data)
    result = run_tus_js(endpoint=endpoint(service) + "?path=/sub", key=WRITER, file=str(source),
                        metadata={"filename": "r\u00e9sum\u00e9 1.bin"}, chunkSize=512 * 1024, withCreation=True)
    assert result["ok"], result
    assert sha256((clean / "sub" / "r\u00e9sum\u00e9 1.bin").read_bytes()) == sha256(data)
    assert temporaries(clean) == []
    # The POST carried the first chunk: one creation, then the four chunks left.
    assert audit(service, "tus-create")[0].split(" bytes=")[1].startswith(f"{512 * 1024} status=201")
    assert len(audit(service, "tus-patch")) == 4


def test_tus_js_client_uploads_an_empty_file_and_terminates_an_upload(start, clean, tmp_path):
    service = start()
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert run_tus_js(endpoint=endpoint(service), key=WRITER, file=str(empty), metadata={"path": "/empty.txt"})["ok"]
    assert (clean / "empty.txt").read_bytes() == b""

    source = tmp_path / "big.bin"
    source.write_bytes(os.urandom(1024 * 1024))
    stopped = run_tus_js(endpoint=endpoint(service), key=WRITER, file=str(source), metadata={"path": "/big.bin"},
                         chunkSize=256 * 1024, stopAfter=256 * 1024)
    assert stopped["ok"] and stopped["offset"] == 256 * 1024, stopped
    assert len(temporaries(clean)) == 1
    assert head(stopped["url"]).headers["Upload-Offset"] == str(256 * 1024)
    assert run_tus_js(terminate=stopped["url"], key=WRITER)["ok"]
    assert temporaries(clean) == [] and not (clean / "big.bin").exists()
    assert head(stopped["url"]).status_code == 404
    assert audit(service, "tus-delete")[0].endswith("status=204")


def test_discovery_answers_without_a_key(start):
    service = start(UPLOAD_MAX_BYTES="1000")
    r = requests.options(endpoint(service))
    assert r.status_code in (200, 204)
    assert r.headers["Tus-Version"] == "1.0.0"
    assert r.headers["Tus-Resumable"] == "1.0.0"
    assert r.headers["Tus-Extension"] == "creation,creation-with-upload,termination,expiration"
    assert r.headers["Tus-Max-Size"] == "1000"
    assert "Upload-Offset" in r.headers["Access-Control-Expose-Headers"]


def test_progress_is_the_temporary_files_size(start, clean):
    service = start()
    url = absolute(service, create(service, 10))
    first = head(url)
    assert (first.status_code, first.headers["Upload-Offset"], first.headers["Upload-Length"]) == (200, "0", "10")
    assert first.headers["Cache-Control"] == "no-store"
    assert first.headers["Tus-Resumable"] == "1.0.0"
    assert "GMT" in first.headers["Upload-Expires"]
    r = patch(url, 0, b"0123")
    assert (r.status_code, r.headers["Upload-Offset"]) == (204, "4")
    (name,) = temporaries(clean)
    assert (clean / name).read_bytes() == b"0123"
    assert head(url).headers["Upload-Offset"] == "4"
    # A client whose platform sends no PATCH names it in a POST.
    r = requests.post(url, data=b"456789", headers={
        **TUS, "X-API-Key": WRITER, "X-HTTP-Method-Override": "PATCH", "Upload-Offset": "4",
        "Content-Type": "application/offset+octet-stream"})
    assert (r.status_code, r.headers["Upload-Offset"]) == (204, "10")
    assert (clean / "data.bin").read_bytes() == b"0123456789"


def test_an_upload_found_whole_is_put_in_place_when_asked(start, clean):
    # Every byte reached the server but the file never took its place (the connection to the
    # server broke at the end): asking how far it has come finishes it.
    service = start()
    url = absolute(service, create(service, 4))
    (name,) = temporaries(clean)
    (clean / name).write_bytes(b"abcd")
    r = head(url)
    assert (r.status_code, r.headers["Upload-Offset"]) == (200, "4")
    assert (clean / "data.bin").read_bytes() == b"abcd" and temporaries(clean) == []
    assert audit(service, "tus-patch")[0].endswith("status=200")


def test_a_chunked_body_past_the_length_gives_the_upload_up(start, clean):
    service = start()
    url = absolute(service, create(service, 4))
    r = patch(url, 0, iter([b"01", b"2345"]))  # no Content-Length: the overrun shows only at the end
    assert r.status_code == 400
    assert temporaries(clean) == [] and not (clean / "data.bin").exists()
    assert head(url).status_code == 404


def test_requests_the_protocol_refuses(start, clean):
    service = start(UPLOAD_MAX_BYTES="100")
    url = absolute(service, create(service, 10))
    assert patch(url, 0, b"0123").status_code == 204
    tampered = url[:-3] + ("AAA" if not url.endswith("AAA") else "BBB")
    cases = [
        # (what, request, status)
        ("no Tus-Resumable", lambda: requests.post(endpoint(service), headers={"X-API-Key": WRITER,
                                                                                "Upload-Length": "1"}), 412),
        ("another version", lambda: create(service, 1, **{"Tus-Resumable": "0.2.2"}), 412),
        ("no Upload-Length", lambda: requests.post(endpoint(service), headers={**TUS, "X-API-Key": WRITER}), 400),
        ("a length told later", lambda: create(service, 1, **{"Upload-Defer-Length": "1"}), 400),
        ("a negative length", lambda: create(service, -1), 400),
        ("past UPLOAD_MAX_BYTES", lambda: create(service, 101), 413),
        ("metadata that is no base64", lambda: create(service, 1, metadata="path L2$"), 400),
        ("no path nor filename", lambda: create(service, 1, metadata="type dGV4dA=="), 400),
        ("a filename that is a path", lambda: create(service, 1, metadata="filename YS9i"), 400),  # a/b
        ("a folder in the way", lambda: create(service, 1, metadata="path L3N1Yg=="), 409),  # /sub
        ("a missing folder", lambda: create(service, 1, metadata="path L25vcGUveA=="), 404),  # /nope/x
        ("a link out of the share", lambda: create(service, 1, metadata="path L291dC94"), 403),  # /out/x
        ("a key without write", lambda: create(service, 1, key=KEYS["reader"][0]), 403),
        ("the key in the query", lambda: requests.post(endpoint(service) + "?api_key=" + WRITER, headers={
            **TUS, "Upload-Length": "1", "Upload-Metadata": "path L3g="}), 401),
        ("a body of another type", lambda: create(service, 4, data=b"abcd", **{"Content-Type": "text/plain"}), 415),
        ("a PATCH of another type", lambda: patch(url, 4, b"x", **{"Content-Type": "text/plain"}), 415),
        ("a PATCH without offset", lambda: requests.patch(url, data=b"x", headers={
            **TUS, "X-API-Key": WRITER, "Content-Type": "application/offset+octet-stream"}), 400),
        ("a PATCH at another offset", lambda: patch(url, 3, b"3456"), 409),
        ("a PATCH past the length", lambda: patch(url, 4, b"4567890"), 400),
        ("a token changed", lambda: patch(tampered, 4, b"4"), 404),
        ("a token of another key", lambda: patch(url, 4, b"4", key=KEYS["other"][0]), 403),
        ("another key's termination", lambda: requests.delete(url, headers={**TUS, "X-API-Key": KEYS["other"][0]}),
         403),
        ("a method the URL has not", lambda: requests.put(url, headers={**TUS, "X-API-Key": WRITER}), 405),
        ("a POST to the URL naming no method", lambda: requests.post(url, headers={**TUS, "X-API-Key": WRITER}), 405),
    ]
    got = [(what, request().status_code) for what, request, _ in cases]
    assert got == [(what, status) for what, _, status in cases]
    # None of them moved the upload, and its owner goes on with it.
    assert head(url).headers["Upload-Offset"] == "4"
    assert patch(url, 4, b"456789").status_code == 204
    assert (clean / "data.bin").read_bytes() == b"0123456789"
    assert temporaries(clean) == []


def test_an_expired_upload_is_gone_and_its_file_removed(start, clean):
    service = start(UPLOAD_EXPIRES_SEC="1")
    url = absolute(service, create(service, 10))
    assert patch(url, 0, b"01").status_code == 204
    assert len(temporaries(clean)) == 1
    assert wait_until(lambda: head(url).status_code == 410)
    assert temporaries(clean) == []
    assert patch(url, 2, b"2").status_code == 410
    assert audit(service, "tus-delete")[0].endswith('status=410 "This upload has expired"')


def test_a_connection_cut_mid_upload_resumes_where_the_server_stands(start, clean):
    service = start()
    data = os.urandom(8 * 1024 * 1024)
    # A slow link, so that the cut comes mid-body.
    with servers.start_delay_proxy("127.0.0.1", service.port, 5, rate=1024 * 1024) as proxy:
        uploader = tuspy_upload(f"http://127.0.0.1:{proxy.port}", data, metadata={"path": "/cut.bin"})
        url = uploader.create_url()
        uploader.set_url(url)
        failure = []
        sending = threading.Thread(target=lambda: failure.append(_raises(uploader.upload_chunk)))
        sending.start()
        assert wait_until(lambda: any((clean / n).stat().st_size > 0 for n in temporaries(clean)), timeout=60)
        proxy.stop()
        sending.join(timeout=60)
    assert failure == [True]
    # Once the PATCH that broke off has ended, the offset is what reached the server.
    assert wait_until(lambda: len(audit(service, "tus-patch")) == 1, timeout=60)
    direct = service.url + url[url.index("/api/"):]
    offset = int(head(direct).headers["Upload-Offset"])
    assert 0 < offset < len(data)
    resumed = tuspy_upload(service.url, data, url=direct)
    assert resumed.offset == offset
    resumed.upload()
    assert sha256((clean / "cut.bin").read_bytes()) == sha256(data)
    assert temporaries(clean) == []


def _raises(call):
    try:
        call()
    except Exception:  # the client's error, whichever it raises for a broken connection
        return True
    return False


def test_a_second_instance_with_the_same_secret_goes_on_with_the_upload(start, clean):
    first = start(LINK_SECRET="shared-secret")
    second = start(LINK_SECRET="shared-secret")
    stranger = start(LINK_SECRET="another-secret")
    alone = start()
    data = os.urandom(3 * 1024 * 1024)
    uploader = tuspy_upload(first.url, data, chunk_size=1024 * 1024, metadata={"path": "/shared.bin"})
    uploader.upload(stop_at=1024 * 1024)
    token = uploader.url[uploader.url.index("/api/"):]
    assert head(stranger.url + token).status_code == 404
    assert head(alone.url + token).status_code == 404
    resumed = tuspy_upload(second.url, data, url=second.url + token, chunk_size=1024 * 1024)
    assert resumed.offset == 1024 * 1024
    resumed.upload()
    assert sha256((clean / "shared.bin").read_bytes()) == sha256(data)
    assert len(audit(second, "tus-patch")) == 2


def test_a_server_that_refuses_part_way_keeps_what_it_confirmed(service_factory, tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    data = os.urandom(1024 * 1024)
    with servers.start_sftp_server(tree, "--refuse-write-after", "300000") as full, \
            servers.start_sftp_server(tree) as roomy:
        refusing = service_factory(env=keyed_env(full, tmp_path, "/", LINK_SECRET="s"))
        url = absolute(refusing, create(refusing, len(data)))
        r = patch(url, 0, data)
        assert (r.status_code, "disk full" in r.json()["message"]) == (500, True)
        offset = int(head(url).headers["Upload-Offset"])
        (name,) = temporaries(tree)
        assert 0 < offset <= 300000
        assert (tree / name).read_bytes() == data[:offset]
        # Where there is room again, the upload goes on from there.
        other = service_factory(env=keyed_env(roomy, tmp_path, "/", LINK_SECRET="s"))
        token = url[url.index("/api/"):]
        assert patch(other.url + token, offset, data[offset:]).status_code == 204
    assert (tree / "data.bin").read_bytes() == data
    assert temporaries(tree) == []
