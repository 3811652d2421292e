"""The API document at /api/openapi.json: served to anyone as the source says, valid OpenAPI 3.1
to a real validator, and a check of replies that refuses what it does not describe. (Every JSON
reply of the suite goes through that check: see conftest.)"""

import copy
import json
import os
import subprocess
from pathlib import Path

import pytest
import requests

import api_document

NODE_MODULES = Path(os.environ.get("VANTOREL_NODE_MODULES", "/usr/local/lib/vantorel-test/node_modules"))
VALIDATOR = Path(__file__).resolve().parents[1] / "fixtures" / "validate_openapi.mjs"


@pytest.fixture
def served(service):
    reply = requests.get(service.url + "/api/openapi.json")
    assert reply.status_code == 200
    return reply


def test_served_without_a_key_as_the_source_with_the_builds_version(served, service):
    assert served.headers["Content-Type"] == "application/json"
    document = served.json()
    version = requests.get(service.url + "/health").json()["version"]
    assert document["info"]["version"] == version
    assert document == {**api_document.DOCUMENT, "info": {**api_document.DOCUMENT["info"], "version": version}}


def validate(document):
    if not (NODE_MODULES / "@seriousme" / "openapi-schema-validator" / "package.json").is_file():
        pytest.skip(f"needs @seriousme/openapi-schema-validator in {NODE_MODULES} (scripts/install-deps --test)")
    done = subprocess.run(["node", str(VALIDATOR)], input=json.dumps(document), capture_output=True, text=True,
                          timeout=60, env={**os.environ, "VANTOREL_NODE_MODULES": str(NODE_MODULES)})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def a_parameter_without_its_place(document):
    broken = copy.deepcopy(document)
    del broken["paths"]["/api/sftp/list"]["get"]["parameters"][0]["in"]
    return broken


def with_a_bad_security_scheme(document):
    broken = copy.deepcopy(document)
    broken["components"]["securitySchemes"]["apiKeyHeader"]["in"] = "body"
    return broken


@pytest.mark.parametrize("change, valid", [
    (lambda d: d, True),
    (a_parameter_without_its_place, False),
    (with_a_bad_security_scheme, False),
])
def test_a_real_validator_takes_the_document_as_openapi_3_1(served, change, valid):
    result = validate(change(served.json()))
    assert result["version"] == "3.1"
    assert result["valid"] is valid, json.dumps(result.get("errors"), indent=1)[:3000]


FILE = {"name": "a.txt", "path": "/a.txt", "is_dir": False, "size": 1, "size_human": "1 B",
        "mtime": "2027-01-02 21:51:35", "extension": "txt"}


@pytest.mark.parametrize("path, method, status, body, fault", [
    ("/api/sftp/list", "GET", 200, {"files": [FILE], "path": "/", "success": True, "total": 1}, None),
    ("/api/sftp/list", "POST", 200, {"files": None, "path": "/", "success": True, "total": 0}, None),
    ("/api/sftp/list", "GET", 200, {"files": [FILE], "path": "/", "success": True}, "'total' is a required property"),
    ("/api/sftp/list", "GET", 200, {"files": [{**FILE, "owner": "x"}], "path": "/", "success": True, "total": 1},
     "files/0"),
    ("/api/sftp/list", "GET", 500, {"message": "m", "success": False, "code": 5}, "Additional properties"),
    ("/api/sftp/mkdir", "GET", 405, {"message": "m", "success": False}, None),
    ("/api/sftp/uploads/abc", "PATCH", 409, {"message": "m", "success": True}, "False was expected"),
    ("/nothing/here", "GET", 200, {"service": "s"}, "is a required property"),
    ("/ui/", "GET", 200, {"a": 1}, "describes no JSON reply"),
])
def test_a_reply_is_checked_against_its_routes_schema(path, method, status, body, fault):
    api_document.check_headers(path, method, status, {"X-Request-Id": "1"})
    if fault is None:
        api_document.check(path, method, status, body)
    else:
        with pytest.raises(api_document.ReplyMismatch, match=fault):
            api_document.check(path, method, status, body)


def test_a_reply_without_a_header_the_document_requires_is_refused():
    with pytest.raises(api_document.ReplyMismatch, match="has no X-Request-Id"):
        api_document.check_headers("/api/sftp/list", "GET", 200, {})


def examples():
    """Every example of a JSON reply in the document, with where it stands."""
    for path, item in api_document.DOCUMENT["paths"].items():
        for method, operation in item.items():
            if not isinstance(operation, dict) or "responses" not in operation:
                continue
            for status, response in operation["responses"].items():
                content = api_document._resolved(response).get("content", {}).get("application/json", {})
                found = [content["example"]] if "example" in content else []
                found += [e["value"] for e in content.get("examples", {}).values()]
                for example in found:
                    yield path, method.upper(), status, example


def test_every_example_of_a_reply_matches_its_schema():
    checked = 0
    for path, method, status, example in examples():
        concrete = path.replace("{token}", "t").replace("{path}", "p")
        api_document.check(concrete, method, 500 if status == "default" else int(status), example)
        checked += 1
    assert checked > 0
