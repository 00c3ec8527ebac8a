#!/usr/bin/env python3
"""A test policy decision point: XACML 2.0 requests in SOAP 1.1 over HTTP or HTTPS.

Written apart from the service's client (http.server, ssl and xml.etree). A POST whose body is
a SOAP envelope with an XACML context Request is answered with a Response holding the decision
set through /control. GET on any other path answers "HTTP/1.1 200 OK" (the member ping).

Control (POST /control, JSON; each key optional):
  {"decision": "Permit"|"Deny"|"Indeterminate"|"NotApplicable"|"none"|"deny-cdata"|"split"}
      "none": a Result without Decision; "deny-cdata": Deny whose status message carries the
      text ">Permit</" in a CDATA section; "split": two Results, Permit and Deny.
  {"obligation": ID or null, "transid": T or null}   an obligation fulfilled on Permit
  {"fault": true|false}                              answer with a SOAP fault
  {"reset": true}                                    counters and captures emptied
GET (or POST) /stats gives {"requests": N}; GET /last gives the last request: {"body": the raw POST
body, "attributes": [[category, AttributeId, [values...]], ...]}; GET /last-body gives that body
as it came.

With --tls the port takes TLS connections for the SOAP calls and the ping; a connection that
opens with plain HTTP there may only use /control, /stats, /last and /last-body, so that a
test steers a TLS peer without TLS of its own while a client that skips TLS still fails.

Usage: plxs_pdp.py [--port N] [--port-file F] [--host H] [--tls CERT KEY] [--basic U:P]
"""
import argparse
import base64
import json
import os
import socket
import ssl
import threading
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
CTX = "urn:oasis:names:tc:xacml:2.0:context:schema:os"
POL = "urn:oasis:names:tc:xacml:2.0:policy:schema:os"
TRANS = "urn:orvane:security:authentication:obligation.transactionId"


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.decision = "Permit"
        self.obligation = None
        self.transid = None
        self.fault = False
        self.requests = 0
        self.last = {"body": "", "attributes": []}


STATE = State()
BASIC = None


def esc(t):
    return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def result(decision, obligation, transid):
    if decision == "none":
        return "<c:Result><c:Status/></c:Result>"
    if decision == "deny-cdata":
        return ("<c:Result><c:Decision>Deny</c:Decision><c:Status><c:StatusMessage>"
                "<![CDATA[echo >Permit</ here]]></c:StatusMessage></c:Status></c:Result>")
    obl = ""
    if obligation is not None:
        assign = ""
        if transid is not None:
            assign = ('<p:AttributeAssignment AttributeId="%s" DataType="http://www.w3.org/2001/'
                      'XMLSchema#string">%s</p:AttributeAssignment>' % (TRANS, esc(transid)))
        obl = ('<p:Obligations xmlns:p="%s"><p:Obligation ObligationId="%s" FulfillOn="Permit">'
               '%s</p:Obligation></p:Obligations>' % (POL, esc(obligation), assign))
    return "<c:Result><c:Decision>%s</c:Decision>%s</c:Result>" % (decision, obl)


def answer():
    with STATE.lock:
        d, o, t = STATE.decision, STATE.obligation, STATE.transid
    if d == "split":
        body = result("Permit", None, None) + result("Deny", None, None)
    else:
        body = result(d, o, t)
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s"><s:Body>'
            '<c:Response xmlns:c="%s">%s</c:Response></s:Body></s:Envelope>' % (ENV, CTX, body))


def attributes(request):
    out = []
    for part in request:
        category = part.tag.split("}")[-1]
        for attr in part.iter("{%s}Attribute" % CTX):
            values = [v.text or "" for v in attr.findall("{%s}AttributeValue" % CTX)]
            out.append([category, attr.get("AttributeId"), values])
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Heads and bodies go out in separate writes: without this each answer waits for the
        # client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/xml; charset=utf-8"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def authorized(self):
        if BASIC is None:
            return True
        want = "Basic " + base64.b64encode(BASIC.encode()).decode()
        if self.headers.get("Authorization") == want:
            return True
        self.send(401, "unauthorized", "text/plain")
        return False

    def plain_on_tls(self):
        """A plain connection to a TLS peer: refused for anything but the test's commands."""
        if self.server.tls is None or isinstance(self.connection, ssl.SSLSocket):
            return False
        self.send(400, "TLS required", "text/plain")
        return True

    def do_GET(self):
        if self.path == "/stats":
            with STATE.lock:
                self.send(200, json.dumps({"requests": STATE.requests}), "application/json")
            return
        if self.path == "/last":
            with STATE.lock:
                self.send(200, json.dumps(STATE.last), "application/json")
            return
        if self.path == "/last-body":
            with STATE.lock:
                self.send(200, STATE.last["body"], "text/xml; charset=utf-8")
            return
        if self.plain_on_tls():
            return
        if self.authorized():
            self.send(200, "<html><body>PDP</body></html>", "text/html")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("utf-8", "replace")
        if self.path in ("/stats", "/last", "/last-body"):
            self.do_GET()
            return
        if self.path == "/control":
            c = json.loads(raw or "{}")
            with STATE.lock:
                if c.get("reset"):
                    STATE.requests = 0
                    STATE.last = {"body": "", "attributes": []}
                for key in ("decision", "obligation", "transid", "fault"):
                    if key in c:
                        setattr(STATE, key, c[key])
            self.send(200, "{}", "application/json")
            return
        if self.plain_on_tls() or not self.authorized():
            return
        try:
            env = ET.fromstring(raw)
            request = env.find("{%s}Body/{%s}Request" % (ENV, CTX))
            if request is None:
                raise ValueError("no XACML Request in the body")
            attrs = attributes(request)
        except (ET.ParseError, ValueError) as e:
            self.send(500, fault_text("Client", "bad request: %s" % e))
            return
        with STATE.lock:
            STATE.requests += 1
            STATE.last = {"body": raw, "attributes": attrs}
            fault = STATE.fault
        if fault:
            self.send(500, fault_text("Server", "decision point failure"))
            return
        self.send(200, answer())


def fault_text(code, text):
    return ('<s:Envelope xmlns:s="%s"><s:Body><s:Fault><faultcode>s:%s</faultcode>'
            '<faultstring>%s</faultstring></s:Fault></s:Body></s:Envelope>' % (ENV, code, esc(text)))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None  # the server's SSLContext with --tls

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls is None:
            return sock, addr
        # A TLS record opens with its content type 22 (handshake); anything else is plain.
        sock.settimeout(10)
        try:
            first = sock.recv(1, socket.MSG_PEEK)
        except OSError:
            first = b""
        sock.settimeout(None)
        if first == b"\x16":
            return self.tls.wrap_socket(sock, server_side=True), addr
        return sock, addr

    def handle_error(self, request, client_address):
        pass  # a client that went away (a benchmark's end, a stopped test) is no error


def main():
    global BASIC
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--basic")
    a = ap.parse_args()
    BASIC = a.basic
    server = Server((a.host, a.port), Handler)
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        server.tls = ctx
    port = server.server_address[1]
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, a.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
