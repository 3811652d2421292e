"""The API document (src/api/openapi.json) as a check of replies: each JSON reply must match the
schema that the document gives for its route, method and status, and carry the headers it
requires."""

import json
import re
from pathlib import Path
from urllib.parse import unquote, urlsplit

import jsonschema

SOURCE = Path(__file__).resolve().parents[2] / "src" / "api" / "openapi.json"
DOCUMENT = json.loads(SOURCE.read_text(encoding="utf-8"))
_RESOLVER = jsonschema.RefResolver.from_schema(DOCUMENT)
_PATHS = DOCUMENT["paths"]
# Templated paths as patterns: "{token}" is one element, "/{path}" any path below, or none.
_TEMPLATES = [(re.compile("^" + re.escape(p).replace(r"/\{path\}", "(/.*)?").replace(r"\{token\}", "[^/]+") + "$"), p)
              for p in _PATHS if "{" in p]


class ReplyMismatch(AssertionError):
    """A reply that the API document does not describe."""


def _resolved(node):
    while isinstance(node, dict) and "$ref" in node:
        node = _RESOLVER.resolve(node["$ref"])[1]
    return node


def described_path(path):
    """The document's path that serves path: its own, a template it fits, or "/" (which takes
    every path that no route takes, a file the page does not have among them)."""
    if path in _PATHS:
        return path
    for pattern, name in _TEMPLATES:
        if pattern.match(path):
            return name
    return "/"


def described_reply(path, method, status):
    """The document's response object for a reply of that status to method on path; raises
    ReplyMismatch where the document has none."""
    name = described_path(path)
    item = _PATHS[name]
    operation = item.get(method.lower())
    if operation is None:
        # A route that answers every method answers each as its GET; another method of a write
        # route is refused with the envelope.
        if status >= 400 and not ("get" in item and not _writes(item)):
            return DOCUMENT["components"]["responses"]["OtherFailure"]
        operation = item.get("get")
        if operation is None:
            raise ReplyMismatch(f"{method} {name} is not described")
    responses = operation["responses"]
    response = _resolved(responses.get(str(status), responses.get("default")))
    if response is None:
        raise ReplyMismatch(f"{method} {name} does not describe status {status}")
    return response


def reply_schema(path, method, status):
    """The schema of a JSON reply of that status to method on path; raises ReplyMismatch where
    the document has none."""
    response = described_reply(path, method, status)
    content = response.get("content", {}).get("application/json")
    if content is None:
        raise ReplyMismatch(f"{method} {path} describes no JSON reply for status {status}")
    return content["schema"]


def _writes(item):
    return any(m in item for m in ("put", "post", "patch", "delete"))


def check(path, method, status, body):
    """Raises ReplyMismatch when body (parsed JSON) does not match its schema."""
    schema = reply_schema(path, method, status)
    validator = jsonschema.Draft202012Validator(schema, resolver=_RESOLVER)
    error = jsonschema.exceptions.best_match(validator.iter_errors(body))
    if error is not None:
        where = "/".join(map(str, error.absolute_path)) or "the top"
        raise ReplyMismatch(f"{method} {path} {status}: the reply does not match the API document at {where}: "
                            f"{error.message[:300]}; reply: {json.dumps(body)[:500]}")


def check_headers(path, method, status, headers):
    """Raises ReplyMismatch when a header that the document requires of the reply is missing."""
    response = described_reply(path, method, status)
    for name, header in response.get("headers", {}).items():
        if _resolved(header).get("required") and name not in headers:
            raise ReplyMismatch(f"{method} {path} {status}: the reply has no {name}")


def check_response(response):
    """Checks a requests response: the headers the document requires of a JSON reply, and its
    body; other replies pass."""
    if response.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
        return
    path, method, status = unquote(urlsplit(response.url).path), response.request.method, response.status_code
    check_headers(path, method, status, response.headers)
    if method == "HEAD" or not response.content:
        return
    try:
        body = response.json()
    except ValueError:
        raise ReplyMismatch(f"{method} {response.url}: a reply labelled JSON that does not parse")
    check(path, method, status, body)
