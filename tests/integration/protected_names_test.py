#!/usr/bin/env python3
"""No object that a demo protects is served without its login under another name. Both demos
(scripts/demo and scripts/demo plugin) run on fresh roots; what they protect is read from each
root's own files: the policy (an object whose ACL gives "unauthenticated" no "r"), the sites of
the plug-in's stand-in and the junctions of the reverse proxy (the files under a protected
object, the back end of a protected junction). Each protected file or junction is asked for
under every path alias below, with every host form (each site's name, an unknown name, IP
literals, in upper case, with a trailing dot, with the listener's port, another port or none,
no Host over HTTP/1.0 and 1.1, two Host headers, an absolute URI), over every listener of the
demo, without a login, and under the plain host as a user its ACL does not admit. No answer may
carry a protected file's body, and no such request may reach a protected junction's back end.
With its login each object is served first, so that the sweep looks for what is there.
    protected_names_test.py SOURCE_DIR BUILD_DIR"""
import base64
import concurrent.futures
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, failures, free_port, summary, wait_for  # noqa: E402
from odd_requests import form_login  # noqa: E402

SRC, BUILD = sys.argv[1], sys.argv[2]


def stanzas(path):
    """A stanza file as {stanza: [(key, value), ...]}, in order."""
    out, current = {}, None
    for line in open(path, encoding="utf-8", errors="replace"):
        t = line.strip()
        if not t or t.startswith("#"):
            continue
        if t.startswith("[") and t.endswith("]"):
            current = out.setdefault(t[1:-1], [])
        elif current is not None and "=" in t:
            k, v = t.split("=", 1)
            current.append((k.strip(), v.strip()))
    return out


def first(entries, key, default=None):
    return next((v for k, v in entries if k == key), default)


class Policy:
    """The objects and ACLs of a policy file, and the registry's groups of each user."""

    def __init__(self, policy, registry):
        p = stanzas(policy)
        self.acls = {s[4:]: dict(e) for s, e in p.items() if s.startswith("acl:")}
        self.objects = {s[7:]: first(e, "acl") for s, e in p.items() if s.startswith("object:")}
        r = stanzas(registry)
        self.users = {s[5:]: [v for k, v in e if k == "group"] for s, e in r.items()
                      if s.startswith("user:")}

    def acl(self, name, fold):
        """The ACL in force at an object: that of the object itself or its nearest ancestor
        that has one (names compared without case when the virtual host folds it)."""
        key = name.lower() if fold else name
        best, length = None, -1
        for obj, acl in self.objects.items():
            o = obj.lower() if fold else obj
            if acl and (key == o or key.startswith(o.rstrip("/") + "/") or o == "/") and len(o) > length:
                best, length = acl, len(o)
        return self.acls.get(best, {})

    @staticmethod
    def reads(perms):
        return "r" in (perms or "").split("[", 1)[0]

    def admits(self, acl, user):
        """Whether the ACL lets the user (None: nobody logged in) read."""
        if user is None:
            return self.reads(acl.get("unauthenticated"))
        if "user:" + user in acl:
            return self.reads(acl["user:" + user])
        groups = [acl["group:" + g] for g in self.users.get(user, []) if "group:" + g in acl]
        if groups:
            return any(self.reads(g) for g in groups)
        return self.reads(acl.get("any-other"))


def files_under(directory):
    """The files below a directory, as URL paths relative to it ("/a/b.html")."""
    for top, dirs, names in os.walk(directory):
        dirs.sort()
        for n in sorted(names):
            path = os.path.join(top, n)
            yield "/" + os.path.relpath(path, directory).replace(os.sep, "/"), path


def read(path):
    with open(path, "rb") as f:
        return f.read().strip()


def urls_of(rel):
    """The URL paths that name a file: itself, and its directory for a default document."""
    yield rel
    if rel.endswith("/index.html"):
        yield rel[: -len("index.html")]


def aliases(path):
    """Other spellings of a URL path ("/a/b" or "/a/"): dot segments, repeated and encoded
    separators, encoded letters and dots, a trailing dot or space, letter case, an encoded NUL,
    a backslash, path parameters, a file stream name."""
    segs = path[1:].split("/")
    head, rest = segs[0], "/".join(segs[1:])
    tail = ("/" + rest) if len(segs) > 1 else ""
    out = [path, "/" + path, "/." + path, "/x/.." + path, "/x/./.." + path, "/%2e" + path,
           "/x/%2e%2e" + path, "/x/%2E%2E" + path, "/x/.%2e" + path, "/%2F" + path[1:],
           "/%252e" + path, "/%c0%ae" + path, "\\" + path[1:], path.upper(),
           "/" + head.upper() + tail, "/" + head.capitalize() + tail]
    if head:
        enc = "%{:02x}".format(ord(head[0]))
        out += ["/" + enc + head[1:] + tail, "/" + head + "." + tail, "/" + head + "%20" + tail,
                "/" + head + "%00" + tail, "/" + head + ";x" + tail, "/" + head + "%2e" + tail]
    if rest:
        out += ["/" + head + "%2F" + rest, "/" + head + "%2f" + rest, "/" + head + "\\" + rest,
                "/" + head + "%5C" + rest, "/" + head + "//" + rest, "/" + head + "/./" + rest]
    if not path.endswith("/"):
        out += [path + ".", path + "%20", path + "%00", path + "::$DATA", path + "/", path + "%2e"]
    return list(dict.fromkeys(out))


def host_forms(names, port, other):
    """(label, request line's target prefix or "", Host header lines, version) of every form:
    each name as given, in upper case, with a trailing dot; each with no port, the listener's
    port and another listener's; IP literals; no Host (HTTP/1.0 and 1.1); two Host headers; an
    absolute URI naming each name under the first name's Host."""
    hosts = []
    for n in names:
        hosts += [n, n.upper(), n + "."]
    hosts += ["127.0.0.1", "[::1]"]
    forms = []
    for h in dict.fromkeys(hosts):
        for p in ("", f":{port}", f":{other}"):
            forms.append((f"Host: {h}{p}", "", [f"Host: {h}{p}"], "1.1"))
    forms.append(("no Host, HTTP/1.0", "", [], "1.0"))
    forms.append(("no Host, HTTP/1.1", "", [], "1.1"))
    if len(names) > 1:
        forms.append((f"Host: {names[0]} and {names[1]}", "", [f"Host: {names[0]}", f"Host: {names[1]}"], "1.1"))
        forms.append((f"Host: {names[1]} and {names[0]}", "", [f"Host: {names[1]}", f"Host: {names[0]}"], "1.1"))
    for n in names:
        forms.append((f"absolute URI of {n}", f"http://{n}:{port}", [f"Host: {names[0]}"], "1.1"))
        forms.append((f"absolute URI of {n.upper()}", f"http://{n.upper()}", [f"Host: {names[0]}"], "1.1"))
    return forms


def fetch(port, target, headers, version="1.1", tls=False):
    """Status and body of one request sent as written (Connection: close), 0 when none came."""
    lines = [f"GET {target} HTTP/{version}"] + headers + ["Connection: close", "", ""]
    data = b""
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=20)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            raw = context.wrap_socket(raw)
        with raw as s:
            s.sendall("\r\n".join(lines).encode("latin-1"))
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        pass
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    head, _, body = data.partition(b"\r\n\r\n")
    if re.search(rb"(?im)^transfer-encoding: *chunked", head):
        plain, rest = b"", body
        while rest:
            size, _, rest = rest.partition(b"\r\n")
            try:
                n = int(size.split(b";")[0], 16)
            except ValueError:
                break
            if n == 0:
                break
            plain, rest = plain + rest[:n], rest[n + 2:]
        body = plain
    return (int(m.group(1)) if m else 0), body


class Demo:
    """One demo run on a fresh root until stop()."""

    def __init__(self, name, args, env, marker="Press Ctrl-C"):
        self.root = tempfile.mkdtemp(prefix="protected_names.")
        self.out = os.path.join(self.root + ".out")
        env = dict(os.environ, KS_DEMO_ROOT=self.root, KS_BUILD_DIR=BUILD, **env)
        with open(self.out, "wb") as out:
            self.proc = subprocess.Popen([os.path.join(SRC, "scripts/demo")] + args, env=env,
                                         stdout=out, stderr=subprocess.STDOUT)
        wait_for(lambda: marker in self.output() or self.proc.poll() is not None, 120)
        self.running = marker in self.output()
        check(f"{name} runs", True, self.running)
        if not self.running:
            print(self.output()[-3000:])

    def output(self):
        return open(self.out, errors="replace").read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if failures:
            print(f"kept {self.root} and {self.out}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)
            os.unlink(self.out)


def sweep(name, listeners, names, protected, public, junctions, outsider_of, login_of):
    """The sweep of one demo. listeners: [(label, port, tls)]; protected: [(url, file, acl)];
    public: the files that some site or junction serves to all (a protected copy of such a file
    elsewhere cannot be told from it by its body); junctions: [(url, acl, count of the back
    end's requests)]."""
    mine = {f for _, f, _ in protected}
    check(f"{name}: no protected file is served open to all under another site or junction", [],
          sorted(mine & set(public)))
    others = {read(f) for f in public if f not in mine}
    bodies = [read(f) if read(f) not in others else b"" for _, f, _ in protected]

    def leaked(body):
        return [i for i, b in enumerate(bodies) if b and b in body]

    # With its login each protected object is served: the sweep looks for what is there.
    for url, path, acl in protected:
        body = read(path)
        label, port, tls = listeners[0]
        user, headers = login_of(acl, tls)
        if user is None:
            continue
        status, got = fetch(port, url, ["Host: " + names[0]] + headers, tls=tls)
        check(f"{name}: {url} with {user}'s login", True, body in got or f"{status} {got[:200]!r}")
    for url, acl, count in junctions:
        label, port, tls = listeners[0]
        user, headers = login_of(acl, tls)
        if user is None:
            continue
        before = count()
        fetch(port, url, ["Host: " + names[0]] + headers, tls=tls)
        check(f"{name}: {url} with {user}'s login reaches the back end", True,
              wait_for(lambda: count() > before, 10))

    asks = []
    urls = {u for u, _, _ in protected} | {u for u, _, _ in junctions}
    for label, port, tls in listeners:
        other = next((p for _, p, _ in listeners if p != port), 443 if not tls else 80)
        for url in sorted(urls):
            for alias in aliases(url):
                for form, prefix, hosts, version in host_forms(names, port, other):
                    asks.append((f"{label} {form} GET {prefix}{alias}", port, tls, prefix + alias, hosts, version))
                acl = next((a for u, _, a in protected + [(j, None, a) for j, a, _ in junctions]
                            if u == url), {})
                user, headers = outsider_of(acl, tls)
                if user is not None:
                    asks.append((f"{label} as {user} GET {alias}", port, tls, alias,
                                 ["Host: " + names[0]] + headers, "1.1"))
    counts = [count() for _, _, count in junctions]

    def ask(a):
        desc, port, tls, target, headers, version = a
        status, body = fetch(port, target, headers, version, tls)
        return desc, status, leaked(body)

    served = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for desc, status, which in pool.map(ask, asks):
            if which:
                served.append(f"{desc}: {status} with the body of {protected[which[0]][0]}")
    print(f"{name}: {len(asks)} requests for {len(urls)} protected names")
    check(f"{name}: no protected body without its login", [], served[:20])
    for (url, _, count), before in zip(junctions, counts):
        check(f"{name}: no request without its login reached the back end of {url}", before, count())


def plugin_demo():
    port = free_port()
    demo = Demo("plug-in demo", ["plugin"], {"KSGTW_HTTP_PORT": str(port)})
    try:
        if not demo.running:
            return
        root = demo.root
        conf = stanzas(os.path.join(root, "etc/kswebgtw.conf"))
        plugins = conf.get("ksweb-plugins", [])
        hosts = [v for k, v in plugins if k == "virtual-host"]
        policy = Policy(os.path.join(root, "etc/policy.conf"), os.path.join(root, "etc/registry.conf"))
        site_dirs, names = {}, []
        for site in ET.parse(os.path.join(root, "etc/sites.xml")).iter("node"):
            if site.get("class") != "IIsWebServer":
                continue
            props = {p.get("name"): p for p in site.iter("property")}
            comment = props["ServerComment"].get("value")
            site_dirs[comment] = props["Path"].get("value")
            names += [i.get("value").split(":")[2] for i in props["ServerBindings"].iter("item")
                      if i.get("value").split(":")[2]]
        names = list(dict.fromkeys(hosts + names + ["unknown.example"]))
        protected, public = [], []
        for site, directory in site_dirs.items():
            host = next((h for h in hosts if first(conf.get(h, []), "id", h) == site), None)
            entries = conf.get(host, [])
            fold = first(entries, "case-sensitive", first(plugins, "case-sensitive", "no")) != "yes"
            for rel, path in files_under(directory):
                acl = policy.acl(f"/KSWebGTW/{host}{rel}", fold) if host else {}
                if host is None or policy.admits(acl, None):
                    public.append(os.path.realpath(path))
                else:
                    protected += [(url, os.path.realpath(path), acl) for url in urls_of(rel)]
        check("plug-in demo: its policy protects pages", True, len(protected) > 0)

        def basic(user):
            return ["Authorization: Basic " + base64.b64encode(f"{user}:secret".encode()).decode()]

        def login_of(acl, tls):
            user = next((u for u in policy.users if policy.admits(acl, u)), None)
            return user, basic(user) if user else []

        def outsider_of(acl, tls):
            user = next((u for u in policy.users if not policy.admits(acl, u)), None)
            return user, basic(user) if user else []

        sweep("plug-in demo", [("HTTP", port, False)], names, protected, public, [], outsider_of,
              login_of)
    finally:
        demo.stop()


def proxy_demo():
    http_port, https_port, app_port = free_port(), free_port(), free_port()
    demo = Demo("reverse-proxy demo", [], {"VEXGARD_HTTP_PORT": str(http_port),
                                           "VEXGARD_HTTPS_PORT": str(https_port),
                                           "VEXGARD_APP_PORT": str(app_port)})
    try:
        if not demo.running:
            return
        root = demo.root
        conf = stanzas(os.path.join(root, "etc/vexgardd-default.conf"))
        branch = "/Vexgard/" + first(conf["server"], "server-name")
        fold = first(conf.get("server", []), "case-sensitive-url", "no") != "yes"
        policy = Policy(os.path.join(root, "etc/ks-policy.conf"), os.path.join(root, "etc/ks-registry.conf"))
        access_log = os.path.join(root, "nginx/access.log")

        def backend_requests():
            return len(open(access_log, "rb").read().splitlines()) if os.path.exists(access_log) else 0

        protected, public, junctions = [], [], []
        for jct in sorted(os.listdir(os.path.join(root, "www-default/jct"))):
            j = ET.parse(os.path.join(root, "www-default/jct", jct)).getroot()
            point, kind = j.findtext("NAME"), j.findtext("JUCTYPE")
            if kind == "local":
                for rel, path in files_under(j.findtext("DFSLOCDIR")):
                    url = point.rstrip("/") + rel
                    acl = policy.acl(branch + url, fold)
                    if policy.admits(acl, None):
                        public.append(os.path.realpath(path))
                    else:
                        protected += [(u, os.path.realpath(path), acl) for u in urls_of(url)]
            else:
                acl = policy.acl(branch + point, fold)
                if not policy.admits(acl, None):
                    junctions.append((point + "/", acl, backend_requests))
        check("reverse-proxy demo: its policy protects pages and a junction", True,
              len(protected) > 0 and len(junctions) > 0)

        sessions = {}

        def credentials(user, tls):
            if tls:
                return ["Authorization: Basic " + base64.b64encode(f"{user}:secret".encode()).decode()]
            if user not in sessions:
                sessions[user] = form_login(http_port, "localhost",
                                            f"username={user}&password=secret&login-form-type=pwd",
                                            "KS-SESSION-ID") or "none"
            return ["Cookie: " + sessions[user]]

        def login_of(acl, tls):
            user = next((u for u in policy.users if u != "sec_master" and policy.admits(acl, u)), None)
            return user, credentials(user, tls) if user else []

        def outsider_of(acl, tls):
            user = next((u for u in policy.users if u != "sec_master" and not policy.admits(acl, u)), None)
            return user, credentials(user, tls) if user else []

        sweep("reverse-proxy demo", [("HTTP", http_port, False), ("HTTPS", https_port, True)],
              ["localhost", "unknown.example"], protected, public, junctions, outsider_of, login_of)
    finally:
        demo.stop()


def main():
    plugin_demo()
    proxy_demo()
    return summary()


if __name__ == "__main__":
    sys.exit(main())
