#!/usr/bin/env python3
"""Odd requests against vexgardd on the shipped defaults (scripts/vexgard_layout.sh), one raw
request each over a socket: paths, methods, headers and bodies a client alone chooses, on the
default root junction, a remote junction and the management pages, over HTTP and HTTPS (Basic
logins), connections reset half-way, a logged-in user's pages and forms, then the fuzz
corpora's requests. Each answer has its status (or status class), and no request makes the daemon write
an ERROR, WARNING or FATAL line: nothing in these is the server's or a back end's failure.
    odd_requests_test.py SOURCE_DIR BUILD_DIR"""
import os
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import answers, check, failures, free_port, summary, wait_for, work_dir  # noqa: E402
from odd_requests import (CASES, cases, corpus_requests, exchange, expand, form_login,  # noqa: E402
                          matches, read_until)

SRC, BUILD = sys.argv[1], sys.argv[2]
port = https_port = 0  # the daemon's, chosen at the start
LOGGED = re.compile(rb"^\S+ 0x[0-9A-F]{8} vexgardd (FATAL|ERROR|WARNING) ", re.M)

# With a session of the test's own user (its cookie for {SESSION}): the pages and forms of a
# logged-in user, sent odd bodies, then the logout.
SESSION_CASES = r"""
the login form again by GET|any|GET /qvmslogin.form HTTP/1.1\nHost: h\nCookie: {SESSION}\n\n
the login form again: a wrong password|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nCookie: {SESSION}\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 49\n\nusername=oddity&password=wrong&login-form-type=pwd
a page of another user|403|GET /private/ HTTP/1.1\nHost: h\nCookie: {SESSION}\n\n
the password page|200|GET /qvmspasswd HTTP/1.1\nHost: h\nCookie: {SESSION}\n\n
the password form: an empty body|400|POST /qvmspasswd.form HTTP/1.1\nHost: h\nCookie: {SESSION}\nContent-Length: 0\n\n
the password form: a wrong old password|any|POST /qvmspasswd.form HTTP/1.1\nHost: h\nCookie: {SESSION}\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 30\n\nold=wrong&new1=n3w-x&new2=n3w-x
the password form: new passwords that differ|any|POST /qvmspasswd.form HTTP/1.1\nHost: h\nCookie: {SESSION}\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 34\n\nold=odd-pw-1&new1=n3w-x&new2=n3w-y
the password form: odd bytes|any|POST /qvmspasswd.form HTTP/1.1\nHost: h\nCookie: {SESSION}\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 34\n\nold=%FF%00&new1=%zz&new2="\\&&==x
the password form: a new password of 3000 bytes|any|POST /qvmspasswd.form HTTP/1.1\nHost: h\nCookie: {SESSION}\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 6027\n\nold=odd-pw-1&new1={N3000}&new2={N3000}
the switch-user form: odd bytes|any|POST /qvmssu.form HTTP/1.1\nHost: h\nCookie: {SESSION}\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 27\n\nusername=%FF&password=%zz&x
the skip page|any|GET /qvmsskip HTTP/1.1\nHost: h\nCookie: {SESSION}\n\n
the displacement page|any|GET /qvmsdisplace HTTP/1.1\nHost: h\nCookie: {SESSION}\n\n
the temporary session page|any|GET /qvmstempsession HTTP/1.1\nHost: h\nCookie: {SESSION}\n\n
a file with the session|404|GET /index.html. HTTP/1.1\nHost: h\nCookie: {SESSION}\n\n
the logout|200|GET /qvmslogout HTTP/1.1\nHost: h\nCookie: {SESSION}\n\n
the logout again, the session gone|200|GET /qvmslogout HTTP/1.1\nHost: h\nCookie: {SESSION}\n\n
"""


def ask(request):
    """The head of the daemon's answer to a request sent whole."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(request)
        return read_until(s, b"\r\n\r\n")


def main():
    work = work_dir("odd_requests.")
    daemon = backend = None
    try:
        global port, https_port
        port, app, https_port = free_port(), free_port(), free_port()
        subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), work, str(port),
                        str(https_port), BUILD], check=True, stdout=subprocess.DEVNULL)
        # The test's own user, its password hashed as the registry keeps them.
        hashed = subprocess.run([os.path.join(BUILD, "programs/ksksvd/ksksvd"), "-hash-password"],
                                input="odd-pw-1\n", capture_output=True, text=True, check=True)
        with open(os.path.join(work, "etc/ks-registry.conf"), "a") as registry:
            registry.write("\n[user:oddity]\ndn = cn=oddity,o=example\n"
                           "uuid = 11111111-2222-4333-8444-999999999999\n"
                           f"password = {hashed.stdout.strip()}\n")
        jdb = os.path.join(work, "www-default/jct")
        subprocess.run(["bash", "-c", f'. "{SRC}/scripts/junction_peers.sh"; '
                        f'jct_file "{jdb}" /odd tcp server=127.0.0.1:{app}'], check=True)
        os.makedirs(os.path.join(work, "app"))
        backend = subprocess.Popen([sys.executable,
                                    os.path.join(SRC, "tests/integration/echo_backend.py"),
                                    str(app), os.path.join(work, "app")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: answers(app))
        out_path = os.path.join(work, "vexgardd.out")
        env = dict(os.environ, KS_INSTALL_ROOT=work)
        with open(out_path, "wb") as out:
            daemon = subprocess.Popen([os.path.join(work, "bin/vexgardd"), "-config",
                                       os.path.join(work, "etc/vexgardd-default.conf"), "-foreground"],
                                      stdout=out, stderr=subprocess.STDOUT, env=env)
        wait_for(lambda: answers(port) or daemon.poll() is not None)
        if daemon.poll() is not None or not answers(port):
            print(open(out_path, "rb").read().decode(errors="replace")[-3000:])
            check("vexgardd starts", True, False)
            return summary()
        # The start's own lines are not the requests'.
        time.sleep(0.5)
        logged_at = os.path.getsize(out_path)

        def run(name, want, request):
            nonlocal logged_at
            status = exchange(request, port, https_port)
            time.sleep(0.05)
            with open(out_path, "rb") as f:
                f.seek(logged_at)
                new = f.read()
            logged_at += len(new)
            lines = [m.group(0).decode() + new[m.end():].split(b"\n", 2)[1].decode(errors="replace")
                     for m in LOGGED.finditer(new)]
            check(f"{name}: {want}", True, matches(want, status) or f"{status}")
            check(f"{name}: no ERROR or WARNING", [], lines)

        for name, want, request in cases(CASES):
            run(name, want, expand(request))
        # OPTIONS offers no method the junction refuses: TRACE is not in its Allow.
        head = ask(b"OPTIONS /index.html HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        allow = re.search(rb"(?im)^allow: *([^\r\n]*)", head)
        check("OPTIONS: the Allow of the root junction", "HEAD, GET, PUT, DELETE, OPTIONS",
              allow.group(1).decode() if allow else None)
        session = form_login(port, "h", "username=oddity&password=odd-pw-1&login-form-type=pwd",
                             "KS-SESSION-ID")
        check("the test's user logs in", True, session is not None)
        for name, want, request in cases(SESSION_CASES):
            run(name, want, expand(request.replace("{SESSION}", session or "none")))
        # The fuzz corpora's requests, each answered and none logged.
        for name, request in corpus_requests(SRC):
            run(name, "any", request)
        requests_log = os.path.join(work, "app/requests.log")
        lines = open(requests_log).read().splitlines() if os.path.exists(requests_log) else []
        traced = [line for line in lines if line.lower().startswith("trace ")]
        check("no TRACE reached the back end", [], traced)
    finally:
        for p in (daemon, backend):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if not failures and not os.environ.get("KS_TEST_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}")
    return summary()


if __name__ == "__main__":
    sys.exit(main())
