#!/usr/bin/env python3
"""A test security-token service: WS-Trust 1.3 issue requests over SOAP 1.1.

Written apart from the daemon's client (http.server and xml.etree). It answers a
RequestSecurityTokenCollection (or a single RequestSecurityToken) with a
RequestSecurityTokenResponseCollection, one response per request, each token issued on behalf of
the user named in OnBehalfOf/UsernameToken/Username:
- a token type of the Kerberos token profile 1.1: a GSS-API Kerberos AP-REQ for the service
  "HTTP@<host of AppliesTo>", made with the user's password from --kerberos-passwords (lines
  "user=password"; KRB5_CONFIG names the realm), base64 in a BinarySecurityToken;
- any other type: an opaque text "tok.<user as base64url>.<serial>.<random>".
Every token expires --lifetime seconds after issue (Lifetime/Expires).

A RequestSecurityToken whose RequestType is the Validate URI of February 2005 asks it to
validate a request's OAuth data (the context attributes of an STSUniversalUser): it answers the
valid status when the bearer token (access_token) or, for OAuth 1.0, "consumer:<key>" is one
that {"accept": {KEY: {"authorized": TEXT, "attributes": {NAME: [VALUES]}}}} named, with the
decision attribute "authorized", those response attributes and an EXPIRES attribute
--lifetime seconds ahead; else the invalid status. GET /last-rst gives the last such request's
RequestSecurityToken element as it came.

Tests steer it through POST /control with JSON: {"lifetime": N}, {"fault": true|false} (answer
every request with a SOAP fault), {"garbage": true|false} (answer with text that is not XML),
{"reset": true} (counters to 0). GET (or POST) /stats gives {"requests", "tokens", "users"}. With --basic
USER:PASSWORD a request without those Basic credentials gets HTTP 401.

With --tls-cert and --tls-key it listens with HTTPS.

Usage: sts_peer.py [--port N] [--port-file FILE] [--basic U:P] [--lifetime S]
                   [--kerberos-passwords FILE] [--tls-cert PEM --tls-key PEM]
"""
import argparse
import base64
import json
import os
import re
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
WST = "http://docs.oasis-open.org/ws-sx/ws-trust/200512"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
WSA = "http://www.w3.org/2005/08/addressing"
KERBEROS = "http://docs.oasis-open.org/wss/oasis-wss-kerberos-token-profile-1.1"
VALIDATE = "http://schemas.xmlsoap.org/ws/2005/02/trust/Validate"
STSUUSER = "urn:orvane:names:ONEXO:1.0:stsuuser"
RESPONSE_ATTR = "urn:orvane:names:ONEXO:oauth:response:attribute"
RESPONSE_DECISION = "urn:orvane:names:ONEXO:oauth:response:decision"


class State:
    def __init__(self, lifetime):
        self.lock = threading.Lock()
        self.lifetime = lifetime
        self.fault = False
        self.garbage = False
        self.requests = 0
        self.tokens = 0
        self.users = []
        self.serial = 0
        self.accept = {}
        self.last_rst = ""


def kerberos_token(user, password, applies_to):
    import gssapi  # only this token type needs it

    host = urllib.parse.urlsplit(applies_to).hostname or "localhost"
    name = gssapi.Name(user, gssapi.NameType.kerberos_principal)
    creds = gssapi.raw.acquire_cred_with_password(name, password.encode(), usage="initiate").creds
    target = gssapi.Name("HTTP@" + host, gssapi.NameType.hostbased_service)
    ctx = gssapi.SecurityContext(name=target, creds=creds, usage="initiate",
                                 mech=gssapi.MechType.kerberos)
    return base64.b64encode(ctx.step()).decode()


def xml_text(t):
    return t.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            f'<S:Envelope xmlns:S="{ENV}"><S:Body>{body}</S:Body></S:Envelope>')


def fault(code, text):
    return envelope(f"<S:Fault><faultcode>{code}</faultcode>"
                    f"<faultstring>{xml_text(text)}</faultstring></S:Fault>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body are two writes: without this the body waits for the client's
    # delayed acknowledgement of the head on every kept-alive request.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/xml; charset=utf-8"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        st = self.server.state
        if self.path == "/last-rst":
            with st.lock:
                self.send(200, st.last_rst, "text/xml")
        elif self.path == "/stats":
            with st.lock:
                self.send(200, json.dumps({"requests": st.requests, "tokens": st.tokens,
                                           "users": st.users}), "application/json")
        else:
            self.send(404, "")

    def do_POST(self):
        st = self.server.state
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path in ("/stats", "/last-rst"):
            self.do_GET()
            return
        if self.path == "/control":
            cmd = json.loads(body or b"{}")
            with st.lock:
                if "lifetime" in cmd:
                    st.lifetime = int(cmd["lifetime"])
                if "fault" in cmd:
                    st.fault = bool(cmd["fault"])
                if "garbage" in cmd:
                    st.garbage = bool(cmd["garbage"])
                if "accept" in cmd:
                    st.accept = dict(cmd["accept"])
                if cmd.get("reset"):
                    st.requests, st.tokens, st.users = 0, 0, []
            self.send(200, "{}", "application/json")
            return
        if self.server.basic is not None:
            want = "Basic " + base64.b64encode(self.server.basic.encode()).decode()
            if self.headers.get("Authorization") != want:
                self.send(401, "unauthorized", "text/plain")
                return
        with st.lock:
            st.requests += 1
            lifetime, do_fault, garbage = st.lifetime, st.fault, st.garbage
        if garbage:
            self.send(200, "this is not a SOAP answer", "text/plain")
            return
        if do_fault:
            self.send(500, fault("S:Server", "the service is refusing requests"))
            return
        try:
            root = ET.fromstring(body)
            rsts = root.findall(f".//{{{WST}}}RequestSecurityToken")
            if not rsts:
                raise ValueError("no RequestSecurityToken")
            if (rsts[0].findtext(f"{{{WST}}}RequestType") or "").strip() == VALIDATE:
                m = re.search(rb"<([A-Za-z0-9_.-]+:)?RequestSecurityToken[ >].*"
                              rb"</([A-Za-z0-9_.-]+:)?RequestSecurityToken>", body, re.S)
                with st.lock:
                    st.last_rst = m.group(0).decode() if m else ""
                self.send(200, envelope(self.validate(rsts[0], lifetime)))
                return
            answers = [self.issue(rst, lifetime) for rst in rsts]
        except Exception as e:  # any unusable request is the client's fault
            print(f"sts_peer: refused: {e}", file=sys.stderr, flush=True)
            self.send(500, fault("S:Client", str(e)))
            return
        self.send(200, envelope(f'<wst:RequestSecurityTokenResponseCollection xmlns:wst="{WST}" '
                                f'xmlns:wsse="{WSSE}" xmlns:wsu="{WSU}">'
                                + "".join(answers)
                                + "</wst:RequestSecurityTokenResponseCollection>"))

    def validate(self, rst, lifetime):
        """The answer to an OAuth data validation."""
        st = self.server.state
        values = {}
        for a in rst.iter(f"{{{STSUUSER}}}Attribute"):
            values[a.get("name")] = [v.text or "" for v in a.findall(f"{{{STSUUSER}}}Value")]
        if "access_token" in values:
            key = values["access_token"][0]
        else:
            key = "consumer:" + (values.get("oauth_consumer_key") or [""])[0]
        with st.lock:
            grant = st.accept.get(key)
            st.tokens += 1 if grant is not None else 0
        code = WST + ("/status/valid" if grant is not None else "/status/invalid")
        attrs = ""
        if grant is not None:
            def attr(name, typ, vals):
                return (f'<stsuuser:Attribute name="{xml_text(name)}" type="{typ}">'
                        + "".join(f"<stsuuser:Value>{xml_text(v)}</stsuuser:Value>" for v in vals)
                        + "</stsuuser:Attribute>")
            attrs += attr("authorized", RESPONSE_DECISION, [grant.get("authorized", "TRUE")])
            for name, vals in grant.get("attributes", {}).items():
                attrs += attr(name, RESPONSE_ATTR, vals)
            expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + lifetime))
            attrs += attr("EXPIRES", RESPONSE_ATTR, [expires])
        return (f'<wst:RequestSecurityTokenResponseCollection xmlns:wst="{WST}">'
                "<wst:RequestSecurityTokenResponse>"
                f"<wst:Status><wst:Code>{code}</wst:Code></wst:Status>"
                f'<stsuuser:STSUniversalUser xmlns:stsuuser="{STSUUSER}">'
                f"<stsuuser:AttributeList>{attrs}</stsuuser:AttributeList>"
                "</stsuuser:STSUniversalUser>"
                "</wst:RequestSecurityTokenResponse>"
                "</wst:RequestSecurityTokenResponseCollection>")

    def issue(self, rst, lifetime):
        st = self.server.state
        token_type = (rst.findtext(f"{{{WST}}}TokenType") or "").strip()
        user = (rst.findtext(f"{{{WST}}}OnBehalfOf/{{{WSSE}}}UsernameToken/{{{WSSE}}}Username")
                or "").strip()
        applies_to = (rst.findtext(f".//{{{WSA}}}Address") or "").strip()
        if not user:
            raise ValueError("no OnBehalfOf user")
        if token_type.startswith(KERBEROS):
            password = self.server.passwords.get(user)
            if password is None:
                raise ValueError("no Kerberos principal for " + user)
            token = kerberos_token(user, password, applies_to)
            element = (f'<wsse:BinarySecurityToken ValueType="{xml_text(token_type)}" '
                       'EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-'
                       f'soap-message-security-1.0#Base64Binary">{token}</wsse:BinarySecurityToken>')
        else:
            with st.lock:
                st.serial += 1
                serial = st.serial
            who = base64.urlsafe_b64encode(user.encode()).decode().rstrip("=")
            token = f"tok.{who}.{serial}.{secrets.token_hex(4)}"
            element = xml_text(token)
        with st.lock:
            st.tokens += 1
            st.users.append(user)
        now = time.time()
        fmt = "%Y-%m-%dT%H:%M:%SZ"
        return ("<wst:RequestSecurityTokenResponse>"
                f"<wst:TokenType>{xml_text(token_type)}</wst:TokenType>"
                f"<wst:RequestedSecurityToken>{element}</wst:RequestedSecurityToken>"
                f"<wst:Lifetime><wsu:Created>{time.strftime(fmt, time.gmtime(now))}</wsu:Created>"
                f"<wsu:Expires>{time.strftime(fmt, time.gmtime(now + lifetime))}</wsu:Expires>"
                "</wst:Lifetime></wst:RequestSecurityTokenResponse>")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--basic")
    ap.add_argument("--lifetime", type=int, default=300)
    ap.add_argument("--kerberos-passwords")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    a = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    if a.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.state = State(a.lifetime)
    server.basic = a.basic
    server.passwords = {}
    if a.kerberos_passwords:
        with open(a.kerberos_passwords) as f:
            for line in f:
                user, sep, password = line.rstrip("\n").partition("=")
                if sep:
                    server.passwords[user] = password
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.rename(tmp, a.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
