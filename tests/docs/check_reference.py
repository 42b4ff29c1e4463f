"""Checks docs/openapi.json against a live gateway in front of a development node.

    check_reference.py OPENAPI_JSON GATEWAY_PORT

Sends a fixed set of requests (the common operations, requests in every form
the gateway accepts, and the replies it writes by itself) and validates with
a JSON Schema 2020-12 validator:
  - every reply: its status and Content-Type are declared for the operation,
    and a JSON body matches the declared schema, made strict (no undeclared
    members in reply objects, base64 checked);
  - every accepted request: its body matches the declared request schema and
    each query value its parameter's schema;
  - every worked example in the document matches its schema.
Prints each mismatch and exits 1 when there is one. Every request has a time
limit, and the whole run an alarm.
"""
import base64
import copy
import http.client
import json
import signal
import socket
import sys
import time
import urllib.parse

import jsonschema
from jsonschema import Draft202012Validator

ALICE = "QRERERERERERERERERERERERERER"
BOB = "QSIiIiIiIiIiIiIiIiIiIiIiIiIi"
WITNESS = "QaGhoaGhoaGhoaGhoaGhoaGhoaGh"
FORM = "application/x-www-form-urlencoded"


def base64_keyword(validator, value, instance, schema):
    if value != "base64" or not isinstance(instance, str):
        return
    try:
        ok = len(instance) % 4 == 0 and base64.b64encode(base64.b64decode(instance, validate=True)).decode() == instance
    except ValueError:
        ok = False
    if not ok:
        yield jsonschema.ValidationError("%r is not standard padded base64" % instance)


Validator = jsonschema.validators.extend(Draft202012Validator, {"contentEncoding": base64_keyword})


def strict(doc):
    """The document with every reply object closed to undeclared members."""
    doc = copy.deepcopy(doc)

    def close(node):
        if isinstance(node, dict):
            if node.get("type") == "object" and "properties" in node and "additionalProperties" not in node:
                node["additionalProperties"] = False
            for v in node.values():
                close(v)
        elif isinstance(node, list):
            for v in node:
                close(v)

    for name, schema in doc["components"]["schemas"].items():
        if not name.endswith(".Input"):
            close(schema)
    return doc


class Checker:
    def __init__(self, doc, port):
        self.doc = doc
        self.strict_doc = strict(doc)
        self.port = port
        self.failures = []

    def fail(self, what, text):
        self.failures.append("%s: %s" % (what, text))

    def validate(self, what, instance, schema, reply):
        # The schema as a member of the whole document, so that its "$ref"s
        # resolve there.
        root = dict(self.strict_doc if reply else self.doc)
        root.pop("$schema", None)
        root["$ref"] = "#/x-check"
        root["x-check"] = schema
        for error in Validator(root).iter_errors(instance):
            self.fail(what, "%s at %s" % (error.message, "/".join(str(p) for p in error.absolute_path)))

    def deref(self, node):
        while isinstance(node, dict) and set(node) == {"$ref"}:
            target = self.doc
            for part in node["$ref"][2:].split("/"):
                target = target[part]
            node = target
        return node

    def send(self, method, target, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.getheader("Content-Type", ""), r.read()
        finally:
            conn.close()

    def check(self, method, target, body=None, headers=None, want=None):
        """Sends one request and checks request and reply against the document."""
        what = "%s %s" % (method, target)
        status, ctype, data = self.send(method, target, body, headers)
        if want is not None and status != want:
            self.fail(what, "status %d, expected %d: %r" % (status, want, data[:200]))
        path, _, query = target.partition("?")
        op = self.doc["paths"].get(path, {}).get(method.lower())
        if op is None:
            self.fail(what, "no such operation in the document")
            return status, data
        responses = op["responses"]
        response = self.deref(responses.get(str(status), responses.get("default")))
        if response is None:
            self.fail(what, "status %d is not declared" % status)
            return status, data
        media = ctype.split(";")[0].strip()
        content = response.get("content", {})
        if data or content:
            if media not in content:
                self.fail(what, "Content-Type %r is not declared for %d" % (ctype, status))
            elif media == "application/json":
                self.validate(what + " reply", json.loads(data), content[media]["schema"], reply=True)
        if status < 400:
            # An overridden POST carries a form, which the GET route reads.
            form = (headers or {}).get("Content-Type") == FORM
            self.check_request(what, op, query, None if form else body)
        return status, data

    def check_request(self, what, op, query, body):
        params = {}
        for p in op.get("parameters", []):
            p = self.deref(p)
            if p["in"] == "query":
                params[p["name"]] = p
        for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True):
            name = key.split("[")[0]
            if name in params:
                schema = params[name]["schema"]
                if "[" in key:
                    schema = schema["additionalProperties"]
                self.validate(what + " query " + key, value, schema, reply=False)
        if body and "requestBody" in op:
            content = op["requestBody"]["content"]
            media = content.get("*/*", content.get("application/json"))
            self.validate(what + " body", json.loads(body), media["schema"], reply=False)

    def check_examples(self):
        for path, item in self.doc["paths"].items():
            for method, op in item.items():
                if not isinstance(op, dict):
                    continue
                bodies = [("request", op.get("requestBody", {}), False)]
                bodies += [("reply", self.deref(r), True) for r in op.get("responses", {}).values()]
                for kind, holder, reply in bodies:
                    for media in holder.get("content", {}).values():
                        for name, example in media.get("examples", {}).items():
                            self.validate("%s %s %s example" % (method, path, kind), example["value"],
                                          media["schema"], reply)

    def check_schemas(self):
        for name, schema in self.doc["components"]["schemas"].items():
            try:
                Draft202012Validator.check_schema(schema)
            except jsonschema.SchemaError as e:
                self.fail("schema " + name, e.message)

    def raw(self, head):
        """Sends raw request bytes; the reply's status and body."""
        reply = b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            try:
                s.sendall(head)
            except OSError:
                pass  # the server may answer and close before taking it all
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                reply += chunk
        status = int(reply.split(b" ", 2)[1])
        headers, _, body = reply.partition(b"\r\n\r\n")
        return status, headers.decode("latin-1"), body


def wait_for_block(c, number):
    """Waits (at most 20 s) until the node's head block has `number`."""
    for _ in range(200):
        status, _, data = c.send("GET", "/wallet/getnowblock")
        if status == 200 and int(json.loads(data).get("block_header", {}).get("raw_data", {}).get("number", "0")) >= number:
            return
        time.sleep(0.1)
    c.fail("node", "no block %d after 20 s" % number)


def run(c):
    wait_for_block(c, 2)
    c.check_schemas()
    c.check_examples()
    json_type = {"Content-Type": "application/json"}
    # The common operations.
    c.check("POST", "/wallet/getaccount", json.dumps({"address": ALICE}), json_type, 200)
    c.check("GET", "/wallet/getaccount?address=" + ALICE, want=200)
    _, tx = c.check("POST", "/wallet/createtransaction",
                    json.dumps({"owner_address": ALICE, "to_address": BOB, "amount": 1000000}), json_type, 200)
    c.check("POST", "/wallet/broadcasttransaction", tx, json_type, 200)
    _, refused = c.check("POST", "/wallet/broadcasttransaction", tx, json_type, 200)
    if b"DUP_TRANSACTION_ERROR" not in refused:
        c.fail("second broadcast", "not refused: %r" % refused)
    c.check("GET", "/wallet/getnowblock", want=200)
    c.check("POST", "/wallet/getnowblock", want=200)
    c.check("POST", "/wallet/getblockbynum", json.dumps({"num": 1}), json_type, 200)
    c.check("GET", "/wallet/getblockbynum?num=0x1", want=200)
    c.check("GET", "/wallet/getblockbylimitnext?startNum=0&endNum=3", want=200)
    c.check("GET", "/wallet/getblockbylatestnum?num=2", want=200)
    for path in ("listaccounts", "listwitnesses", "listnodes", "getassetissuelist", "totaltransaction"):
        c.check("GET", "/wallet/" + path, want=200)
        c.check("GET", "/walletsolidity/" + path if path != "listnodes" else "/walletsolidity/getnowblock", want=200)
    c.check("GET", "/wallet/getassetissuebyname?value=" + urllib.parse.quote(base64.b64encode(b"DevCoin")), want=200)
    c.check("GET", "/walletsolidity/getassetissuebyaccount?address=QTMzMzMzMzMzMzMzMzMzMzMzMzMz", want=200)
    c.check("GET", "/walletsolidity/gettransactionsbytimestamp?beginInMilliseconds=0", want=200)
    # Forms the gateway accepts beyond what it writes: numbers for 64-bit
    # integers and enumerations, JSON names, any Content-Type, enum numbers
    # and names in the query, a chunked body.
    c.check("POST", "/wallet/freezebalance",
            json.dumps({"ownerAddress": ALICE, "frozenBalance": 2000000, "frozen_duration": "3"}),
            {"Content-Type": "text/plain"}, 200)
    c.check("POST", "/wallet/votewitnessaccount",
            json.dumps({"owner_address": ALICE, "votes": [{"vote_address": WITNESS, "vote_count": 1}]}), None, 200)
    contract = json.loads(tx)
    contract["raw_data"]["contract"][0]["type"] = 1
    c.check("POST", "/wallet/broadcasttransaction", json.dumps(contract), json_type, 200)
    c.check("GET", "/wallet/getaccount?address=%s&type=1" % ALICE, want=200)
    c.check("GET", "/wallet/getaccount?address=%s&type=AssetIssue&isWitness=True" % ALICE, want=200)
    status, _, _ = c.raw(b"POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n9\r\n{\"num\":1}\r\n0\r\n\r\n")
    if status != 200:
        c.fail("chunked body", "status %d" % status)
    # Errors, JSON and plain text.
    c.check("GET", "/wallet/getblockbynum?num=99999", want=404)
    c.check("POST", "/wallet/getblockbynum", "{\"num\":", json_type, 400)
    c.check("GET", "/wallet/getblockbynum?num=abc", want=400)
    c.check("GET", "/wallet/getnowblock", headers={"Grpc-Timeout": "1x"}, want=400)
    c.check("HEAD", "/wallet/getnowblock", want=405)
    c.check("OPTIONS", "/wallet/getnowblock", headers={"Origin": "http://page", "Access-Control-Request-Method": "POST"},
            want=200)
    c.check("OPTIONS", "/wallet/getnowblock", want=405)
    c.check("POST", "/wallet/createtransaction", "a=1", {"X-HTTP-Method-Override": "GET", "Content-Type": FORM}, 405)
    c.check("POST", "/wallet/getblockbynum", "num=1", {"X-HTTP-Method-Override": "get", "Content-Type": FORM}, 200)
    c.check("POST", "/wallet/getblockbynum", "x=%zz", {"X-HTTP-Method-Override": "get", "Content-Type": FORM}, 400)
    # The server's own replies, declared on every operation.
    for head, want in ((b"POST /wallet/getnowblock HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413),
                       (b"GET /wallet/getnowblock HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", 431),
                       (b"GET /wallet/getnowblock HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", 400)):
        status, headers, _ = c.raw(head)
        op = c.doc["paths"]["/wallet/getnowblock"]["get"]
        declared = c.deref(op["responses"].get(str(status), {}))
        if status != want or "text/plain" not in declared.get("content", {}) or "text/plain" not in headers:
            c.fail("server reply %d" % want, "status %d, declared %s" % (status, list(declared.get("content", {}))))


def main():
    doc = json.load(open(sys.argv[1]))
    signal.alarm(120)
    c = Checker(doc, int(sys.argv[2]))
    run(c)
    for f in c.failures:
        print(f)
    print("%d mismatches" % len(c.failures))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
