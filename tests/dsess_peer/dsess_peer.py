#!/usr/bin/env python3
"""A test peer of the session management server's session service (SOAP 1.1, document style).

It speaks the eleven operations with sessions, replica sets, signing keys and a long-poll
getUpdates, written apart from the client's SOAP code (http.server and xml.etree). Tests steer
it through POST /control with a JSON command; any operation can be made to answer a given result
code, a SOAP fault, garbage, or nothing (the connection is closed).

Usage: dsess_peer.py [--port N] [--port-file FILE] [--record-dir DIR] [--tls-cert PEM --tls-key PEM]
Binds 127.0.0.1 (port 0 picks a free one) and writes the port to --port-file. With --tls-cert
and --tls-key it speaks HTTPS (TLS 1.2 or later) with that certificate and key.
"""
import argparse
import base64
import json
import os
import secrets
import ssl
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NS = "urn:kelvani:vr:dsess"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
OK = 0x38C5812C
ALREADY = 0x38C58146
NOT_FOUND = 0x38C58138
LIMIT_REACHED = 0x38C58130
# The items that name a session's user for the concurrent-session count.
USER_CLASS = "com.kelvani.vr.qz.user-name"
USER_INSTANCE = "ksv"
IN_USE = 0x38C58131
NOT_JOINED = 0x38C58133
OUT_OF_DATE = 0x38C58135

# Parameter names in wire order, as the service defines them.
PARAMS = {
    "registerAuthFailure": ["replica", "replicaSet", "userID", "reason"],
    "terminateSession": ["replica", "replicaSet", "sessionID", "level", "version", "reason"],
    "createSession": ["replica", "replicaSet", "sessionID", "sessionLimit", "data*"],
    "getUpdates": ["replica", "instance", "replicaSet", "responseBy"],
    "joinReplicaSet": ["replica", "instance", "capabilities", "replicaSet"],
    "replicaShutdown": ["replica"],
    "idleTimeout": ["replica", "replicaSet", "sessionID"],
    "getSession": ["replica", "replicaSet", "sessionID", "ssoType", "ssoSource"],
    "changeSession": ["replica", "replicaSet", "sessionID", "version", "push", "sessionLimit",
                      "data*"],
    "ping": ["something"],
    "getRealmName": ["replica", "replicaSet"],
}


class State:
    def __init__(self):
        self.lock = threading.Condition()
        # DSESS_PEER_KEY fixes the first signing key, as a server that keeps its keys across a
        # restart would.
        self.keys = [(1, os.environ.get("DSESS_PEER_KEY") or
                      base64.b64encode(secrets.token_bytes(20)).decode())]
        self.key_age = 0
        self.sessions = {}  # (set, id) -> {"version", "data": [(cls, inst, value)], "depth"}
        self.instances = {}  # instance -> {"replica", "sets": set(), "events": []}
        self.behaviour = {}  # op -> list of {"mode", "code"}
        self.calls = {}
        self.requests = []
        self.polling = 0
        self.realm = "realm-one"
        # Strict mode: changes name the version they build on (an older one is answered
        # "out of date"), a push keeps a second level over the session and a terminate at
        # level -1 pops it.
        self.strict = False

    def event_for_others(self, instance, event):
        for inst, info in self.instances.items():
            if inst != instance:
                info["events"].append(event)
        self.lock.notify_all()


STATE = State()
RECORD_DIR = None


def q(tag):
    return "{%s}%s" % (NS, tag)


def text_of(el, name):
    c = el.find(q(name))
    if c is None:
        c = el.find(name)
    if c is None or c.get("{%s}nil" % XSI) == "true":
        return None
    return c.text or ""


def parse_request(body):
    root = ET.fromstring(body)
    if root.tag != "{%s}Envelope" % ENV:
        raise ValueError("not an envelope")
    b = root.find("{%s}Body" % ENV)
    op_el = list(b)[0]
    if not op_el.tag.startswith("{%s}" % NS):
        raise ValueError("operation outside the service namespace")
    op = op_el.tag.split("}", 1)[1]
    names = [c.tag.split("}", 1)[1] for c in op_el]
    # Elements must come in the service's order.
    order = [p.rstrip("*") for p in PARAMS[op]]
    pos = 0
    for n in names:
        while pos < len(order) and order[pos] != n:
            pos += 1
        if pos == len(order):
            raise ValueError("element %s out of order in %s" % (n, op))
    args = {}
    for p in PARAMS[op]:
        if p.endswith("*"):
            items = []
            for c in op_el.findall(q(p[:-1])):
                if c.get("{%s}nil" % XSI) == "true":
                    continue
                items.append((text_of(c, "dataClass"), text_of(c, "instance"),
                              text_of(c, "value"), int(text_of(c, "changePolicy") or 0)))
            args[p[:-1]] = items
        else:
            args[p] = text_of(op_el, p)
    return op, args


def esc(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def el(name, value):
    if value is None:
        return ""
    if isinstance(value, bool):
        value = "true" if value else "false"
    return "<ns:%s>%s</ns:%s>" % (name, esc(str(value)), name)


def data_items(tag, data):
    out = []
    for cls, inst, value in data:
        out.append("<ns:%s>%s%s%s</ns:%s>" % (tag, el("value", value), el("dataClass", cls),
                                             el("instance", inst), tag))
    return "".join(out)


def envelope(op, inner):
    return ('<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="%s" '
            'xmlns:ns="%s"><soapenv:Body><ns:%sResponse><ns:%sReturn>%s</ns:%sReturn>'
            '</ns:%sResponse></soapenv:Body></soapenv:Envelope>' % (ENV, NS, op, op, inner, op,
                                                                  op))


def fault_envelope(text):
    return ('<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="%s">'
            '<soapenv:Body><soapenv:Fault><faultcode>soapenv:Server</faultcode>'
            '<faultstring>%s</faultstring><detail>peer fault</detail></soapenv:Fault>'
            '</soapenv:Body></soapenv:Envelope>' % (ENV, esc(text)))


def update_response(result, version=0, depth=0, clear=False):
    return (el("result", result) + el("version", version) + el("stackDepth", depth) +
            el("clearOnReadDataPresent", clear))


def register(s, a):
    """Records the instance as a member of the replica set; True if it already was."""
    info = s.instances.setdefault(a["instance"], {"replica": a["replica"], "sets": set(),
                                                  "events": []})
    already = a.get("replicaSet") in info["sets"]
    info["sets"].add(a.get("replicaSet"))
    return already


def user_of(data):
    for c, i, v in data:
        if c == USER_CLASS and i == USER_INSTANCE:
            return v
    return None


def apply_limit(s, rs, key, inst, limit, data):
    """The user's concurrent-session limit: a positive limit refuses a session beyond it; -1
    ("displace") ends the user's other sessions, telling the members. True when refused."""
    user = user_of(data)
    if not user or limit == 0:
        return False
    others = [k for k, v in s.sessions.items()
              if k[0] == rs and k != key and user_of(v["data"]) == user]
    if limit > 0:
        return len(others) >= limit
    if limit == -1:
        for k in others:
            s.sessions.pop(k, None)
            for i, info in s.instances.items():
                info["events"].append(("terminate", rs, k[1]))
        s.lock.notify_all()
    return False


def handle(op, a):
    s = STATE
    rs = a.get("replicaSet")
    if op == "ping":
        return str(OK)
    if op == "joinReplicaSet":
        already = register(s, a)
        cur = s.keys[-1]
        inner = el("result", ALREADY if already else OK) + el("currentKey", cur[1])
        if len(s.keys) > 1:
            inner += el("oldKey", s.keys[-2][1])
        inner += el("currentKeyID", cur[0])
        if len(s.keys) > 1:
            inner += el("oldKeyID", s.keys[-2][0])
        inner += el("currentKeyAge", s.key_age)
        return inner
    if op == "replicaShutdown":
        for inst in [i for i, v in s.instances.items() if v["replica"] == a["replica"]]:
            del s.instances[inst]
        s.lock.notify_all()
        return str(OK)
    if op == "getUpdates":
        inst = a["instance"]
        info = s.instances.get(inst)
        deadline = time.time() + int(a["responseBy"] or 0)
        if info is None:
            return el("result", 0x38C5812E)
        s.polling += 1
        try:
            while not info["events"] and time.time() < deadline and inst in s.instances:
                s.lock.wait(max(0.01, deadline - time.time()))
        finally:
            s.polling -= 1
        events, info["events"] = info["events"], []
        inner = el("result", OK)
        newkey = [e for e in events if e[0] == "key"]
        if newkey:
            inner += el("newKey", newkey[-1][2]) + el("newKeyID", newkey[-1][1])
        for e in events:
            if e[0] == "update":
                _, set_name, sid, version, depth, data = e
                inner += ("<ns:updates><ns:key>%s%s</ns:key>%s%s%s%s</ns:updates>" %
                          (el("replicaSet", set_name), el("sessionID", sid), el("version", version),
                           el("stackDepth", depth), el("fullReplace", True),
                           data_items("data", data)))
        for e in events:
            if e[0] == "terminate":
                inner += "<ns:terminations>%s%s</ns:terminations>" % (el("replicaSet", e[1]),
                                                                     el("sessionID", e[2]))
        return inner
    inst = None
    for i, v in s.instances.items():
        if v["replica"] == a.get("replica") and rs in v["sets"]:
            inst = i
    if op == "getRealmName":
        return el("result", OK) + el("realm", s.realm)
    if op == "registerAuthFailure":
        return str(OK)
    key = (rs, a.get("sessionID"))
    if op == "createSession":
        if inst is None:
            return update_response(NOT_JOINED)
        if key in s.sessions:
            return update_response(IN_USE)
        data = [(c, i, v) for c, i, v, _ in a["data"]]
        if apply_limit(s, rs, key, inst, int(a.get("sessionLimit") or 0), data):
            return update_response(LIMIT_REACHED)
        s.sessions[key] = {"version": 0, "data": data, "depth": 1}
        s.event_for_others(inst, ("update", rs, key[1], 0, 1, data))
        return update_response(OK, 0, 1)
    if op == "changeSession":
        sess = s.sessions.get(key)
        if sess is None:
            return update_response(NOT_FOUND)
        if s.strict and int(a.get("version") or 0) != sess["version"]:
            return update_response(OUT_OF_DATE)
        merged = [d for d in sess["data"]
                  if (d[0], d[1]) not in {(c, i) for c, i, _, _ in a["data"]}]
        merged += [(c, i, v) for c, i, v, _ in a["data"]]
        if apply_limit(s, rs, key, inst, int(a.get("sessionLimit") or 0), merged):
            return update_response(LIMIT_REACHED)
        sess["version"] += 1
        if s.strict and a.get("push") in ("1", "true") and sess["depth"] == 1:
            sess["base"] = sess["data"]
            sess["depth"] = 2
            sess["data"] = []
        for c, i, v, _ in a["data"]:
            sess["data"] = [d for d in sess["data"] if (d[0], d[1]) != (c, i)] + [(c, i, v)]
        s.event_for_others(inst, ("update", rs, key[1], sess["version"], sess["depth"],
                                  sess["data"]))
        return update_response(OK, sess["version"], sess["depth"])
    if op == "getSession":
        sess = s.sessions.get(key)
        if sess is None:
            return el("result", NOT_FOUND)
        return (el("result", OK) + el("version", sess["version"]) +
                data_items("data", sess["data"]) + el("stackDepth", sess["depth"]))
    if (op == "terminateSession" and s.strict and a.get("level") == "-1" and
            s.sessions.get(key, {}).get("depth") == 2):
        sess = s.sessions[key]
        sess["depth"] = 1
        sess["data"] = sess.pop("base")
        sess["version"] += 1
        return update_response(OK, sess["version"], 1)
    if op in ("terminateSession", "idleTimeout"):
        sess = s.sessions.pop(key, None)
        if sess is None:
            return update_response(NOT_FOUND) if op == "terminateSession" else str(NOT_FOUND)
        s.event_for_others(inst, ("terminate", rs, key[1]))
        return update_response(OK, sess["version"] + 1, 0) if op == "terminateSession" else str(OK)
    return None


def control(cmd):
    s = STATE
    c = cmd["cmd"]
    if c == "behave":
        s.behaviour.setdefault(cmd["op"], []).extend(
            [{"mode": cmd["mode"], "code": cmd.get("code", 0), "delay": cmd.get("delay", 0)}] *
            cmd.get("times", 1))
        return {}
    if c == "forget":
        # The server loses every registration: polls end and members must join again.
        s.instances.clear()
        s.lock.notify_all()
        return {}
    if c == "newkey":
        kid = s.keys[-1][0] + cmd.get("step", 1)
        s.keys.append((kid, base64.b64encode(secrets.token_bytes(20)).decode()))
        for info in s.instances.values():
            info["events"].append(("key", kid, s.keys[-1][1]))
        s.lock.notify_all()
        return {"id": kid}
    if c == "strict":
        s.strict = bool(cmd.get("on", True))
        return {}
    if c == "session":
        # One session's version, depth and items, as the server holds them.
        sess = s.sessions.get((cmd["replicaSet"], cmd["sessionID"]))
        if sess is None:
            return {"found": False}
        return {"found": True, "version": sess["version"], "depth": sess["depth"],
                "data": [list(d) for d in sess["data"]]}
    if c == "put":
        # Writes a session as another server would (no event).
        key = (cmd["replicaSet"], cmd["sessionID"])
        sess = s.sessions.setdefault(key, {"version": 0, "data": [], "depth": 1})
        sess["version"] = cmd.get("version", sess["version"])
        sess["depth"] = cmd.get("depth", sess["depth"])
        if "data" in cmd:
            sess["data"] = [tuple(d) for d in cmd["data"]]
        return {}
    if c == "keyage":
        s.key_age = cmd["age"]
        return {}
    if c == "push":
        for info in s.instances.values():
            if cmd.get("terminate"):
                info["events"].append(("terminate", cmd["replicaSet"], cmd["sessionID"]))
            else:
                info["events"].append(("update", cmd["replicaSet"], cmd["sessionID"],
                                       cmd.get("version", 0), cmd.get("depth", 1),
                                       [tuple(d) for d in cmd.get("data", [])]))
        s.lock.notify_all()
        return {}
    if c == "end":
        # Ends a session as a log-out at another server does: gone from the store, and every
        # member told.
        key = (cmd["replicaSet"], cmd["sessionID"])
        found = s.sessions.pop(key, None) is not None
        for info in s.instances.values():
            info["events"].append(("terminate", key[0], key[1]))
        s.lock.notify_all()
        return {"found": found}
    if c == "stats":
        return {"calls": s.calls, "sessions": len(s.sessions), "polling": s.polling,
                "instances": len(s.instances), "keys": [k for k, _ in s.keys],
                # Events not yet taken by a member's poll: 0 once every member heard them.
                "pending": sum(len(i["events"]) for i in s.instances.values()),
                "session_ids": ["%s|%s" % k for k in s.sessions]}
    if c == "requests":
        return {"requests": [r for r in s.requests if r["op"] == cmd.get("op", r["op"])]}
    raise ValueError("unknown command")


class Server(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up (shut-down, aborted long polls) are part of the tests.
        pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body, ctype="text/xml; charset=utf-8"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/control":
            with STATE.lock:
                try:
                    self.send(200, json.dumps(control(json.loads(body))), "application/json")
                except Exception as e:  # the test sees the reason
                    self.send(400, json.dumps({"error": str(e)}), "application/json")
            return
        try:
            op, args = parse_request(body)
        except Exception as e:
            self.send(500, fault_envelope("bad request: %s" % e))
            return
        action = (self.headers.get("SOAPAction") or "").strip('"')
        with STATE.lock:
            STATE.calls[op] = STATE.calls.get(op, 0) + 1
            STATE.requests.append({"op": op, "action": action, "body": body.decode(),
                                   "args": {k: v for k, v in args.items() if k != "data"},
                                   "data": args.get("data", [])})
            if RECORD_DIR:
                with open(os.path.join(RECORD_DIR, "%04d-%s.xml" % (len(STATE.requests), op)),
                          "wb") as f:
                    f.write(body)
            if action != op:
                self.send(500, fault_envelope("SOAPAction %r does not name %s" % (action, op)))
                return
            plan = STATE.behaviour.get(op)
            b = plan.pop(0) if plan else None
        if b is not None:
            mode = b["mode"]
            if b.get("delay"):
                time.sleep(b["delay"])
            if mode == "silent":
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if mode == "garbage":
                self.send(200, "this is not XML <<<")
                return
            if mode == "fault":
                self.send(500, fault_envelope("steered fault"))
                return
            if mode == "noreturn":
                self.send(200, '<?xml version="1.0"?><e:Envelope xmlns:e="%s"><e:Body>'
                          '<n:%sResponse xmlns:n="%s"/></e:Body></e:Envelope>' % (ENV, op, NS))
                return
            if mode == "result":
                code = b["code"]
                if op == "joinReplicaSet" and code == ALREADY:
                    # "Already registered" means the server holds the membership: keep it, so
                    # the member's updates are answered and it does not keep re-joining.
                    with STATE.lock:
                        register(STATE, args)
                if op in ("ping", "idleTimeout", "registerAuthFailure", "replicaShutdown"):
                    self.send(200, envelope(op, str(code)))
                else:
                    self.send(200, envelope(op, el("result", code)))
                return
        with STATE.lock:
            inner = handle(op, args)
        self.send(200, envelope(op, inner))


def main():
    global RECORD_DIR
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--record-dir")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    RECORD_DIR = args.record_dir
    server = Server(("127.0.0.1", args.port), Handler)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
