#!/usr/bin/env python3
"""The worked set-up of docs/operators.md (two vexgardd sharing sessions through two ksksvd over
Redis), followed as written: its shell blocks run in order from the top of the source tree, with
its directory and ports moved to the test's own; its block of instance-file entries goes into
each instance file as the notes say (in place of the "no" or commented line of each entry).
Then: alice logs in at web1 and web2 serves her page; her logout at one ends the session at
the other; with ksksvd-1 stopped, a session made before is still served by web2 through
ksksvd-2; the notes' stop ends every server. The set-up leaves nothing of its secrets behind:
the members' password is on no command line (the shell's trace of every command of the set-up)
and, once the instances run, in no file of the directory, and no private key is left there in
the clear.

    dsess_worked_test.py SOURCE_DIR BUILD_DIR
"""
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from checks import check, failures, free_port, summary

SRC, BUILD = sys.argv[1:3]
HEADING = "### A worked set-up: two vexgardd sharing sessions through two ksksvd over Redis"
DIR = "/tmp/ks-sessions"
PORTS = ("16379", "19443", "19444", "18081", "18082")
CLEAR_KEY = re.compile(rb"-----BEGIN (RSA |EC )?PRIVATE KEY-----")


def blocks():
    text = open(os.path.join(SRC, "docs/operators.md"), encoding="utf-8").read()
    section = text.split(HEADING, 1)[1].split("\n### ", 1)[0]
    return re.findall(r"^```\n(.*?)^```$", section, re.S | re.M)


def merge(conf, entries, values):
    """The entries' lines in their stanzas of the instance file: each key's first line in place
    of the stanza's line of that key (its value, or the line commented out), a repeated key's
    next lines after it."""
    for placeholder, value in values.items():
        entries = entries.replace(placeholder, value)
    lines = open(conf).read().splitlines()
    placed, stanza = {}, None
    for line in entries.splitlines():
        if line.startswith("["):
            stanza = line.strip("[]")
            continue
        if "=" not in line:
            continue
        key = line.split("=", 1)[0].strip()
        first = lines.index(f"[{stanza}]")
        end = next((i for i in range(first + 1, len(lines)) if lines[i].startswith("[")),
                   len(lines))
        if (stanza, key) in placed:
            at = max(i for i in range(first + 1, end) if lines[i] in placed[(stanza, key)])
            lines.insert(at + 1, line)
        else:
            at = next(i for i in range(first + 1, end)
                      if re.match(r"#?\s*" + re.escape(key) + r"\s*=", lines[i]))
            lines[at] = line
        placed.setdefault((stanza, key), []).append(line)
    open(conf, "w").write("\n".join(lines) + "\n")


def curl(*args):
    p = subprocess.run(["curl", "-s", "-o", "body", "-w", "%{http_code}", "--max-time", "20",
                        *args], cwd=WORK, capture_output=True, text=True)
    body = os.path.join(WORK, "body")
    title = re.search(r"<title>(.*?)</title>", open(body).read()) if os.path.exists(body) else None
    if os.path.exists(body):
        os.unlink(body)
    return f"{p.stdout} {title.group(1) if title else '-'}"


def opened(sealed, key_file):
    """The clear text of a sealed value ("{ksobf}" and base64 of IV, ciphertext and tag)."""
    raw = base64.b64decode(sealed.strip().removeprefix("{ksobf}"))
    key = bytes.fromhex(open(key_file).read().strip())
    return AESGCM(key).decrypt(raw[:12], raw[12:], None)


def left_behind(secret):
    """The files of the directory that hold the secret or a private key in the clear."""
    found = []
    for top, _, files in os.walk(WORK):
        for name in files:
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            data = open(path, "rb").read()
            if secret in data or CLEAR_KEY.search(data):
                found.append(os.path.relpath(path, WORK))
    return sorted(found)


def run(script, name, trace=False):
    """Runs the steps; their output goes to a file, which the daemons they start may keep open.
    With trace, the shell writes every command it runs there too, its arguments expanded."""
    out = os.path.join(WORK, "steps.out")
    with open(out, "w") as f:
        code = subprocess.run(["bash", "-c", ("set -x\n" if trace else "") + script], cwd=SRC,
                              stdin=subprocess.DEVNULL,
                              stdout=f, stderr=subprocess.STDOUT, timeout=300).returncode
    text = open(out, errors="replace").read()
    check(f"the notes' {name}: exit status", 0, code)
    if code != 0:
        print(text[-3000:])
    return text


def main():
    global WORK
    WORK = tempfile.mkdtemp(prefix="dsess_worked.")
    ports = {p: str(free_port()) for p in PORTS}

    def moved(text):
        text = text.replace(DIR, WORK)
        for old, new in ports.items():
            text = re.sub(r"(?<!\d)" + old + r"(?!\d)", new, text)
        return re.sub(r"(?m)^B=\$S/build$", f"B={BUILD}", text)

    found = blocks()
    entries = next((b for b in found if b.startswith("[")), None)
    check("the notes hold the instance entries and the steps around them", True,
          entries is not None and found.index(entries) > 0)
    if entries is None:
        return 1
    cut = found.index(entries)
    setup, start, look, stop = found[:cut], found[cut + 1], found[cut + 2], found[-1]
    try:
        # Each run of steps starts from the first block (its variables and directory).
        trace = run(moved("\n".join(setup)), "set-up", trace=True)
        member_pw = opened(open(os.path.join(WORK, "web1.sealed")).read(),
                           os.path.join(WORK, "web1/etc/obfuscation.key"))
        check("the members' password is on no command line of the set-up", False,
              member_pw.decode() in trace)
        for n in ("1", "2"):
            sealed = open(os.path.join(WORK, f"web{n}.sealed")).read().strip()
            merge(os.path.join(WORK, f"web{n}/etc/vexgardd-default.conf"), moved(entries),
                  {"web<n>": f"web{n}", "<sealed>": sealed})
        run(moved("\n".join([setup[0], start])), "start")
        check("once the instances run, no file holds the members' password or a key in the clear",
              [], left_behind(member_pw))
        web1, web2 = f"http://127.0.0.1:{ports['18081']}", f"http://127.0.0.1:{ports['18082']}"
        # The notes' look at it: the pages in order, by their titles.
        check("the notes' check: alice's login, her page at web2, the logout, the login page",
              ["Login successful", "Private", "Logout", "Login"],
              re.findall(r"<title>(.*?)</title>", run(moved("\n".join([setup[0], look])), "check")))
        login = ["-c", "jar2", "-b", "jar2", "-d",
                 "username=alice&password=secret&login-form-type=pwd"]
        check("alice logs in at web1", "200 Login successful", curl(*login, f"{web1}/qvmslogin.form"))
        check("web2 serves her page", "200 Private", curl("-b", "jar2", f"{web2}/private/"))
        check("her logout at web2", "200 Logout", curl("-c", "jar2", "-b", "jar2", f"{web2}/qvmslogout"))
        # The logout reaches web1 by the daemons' events: within the long poll's round.
        got = None
        for _ in range(50):
            got = curl("-b", "jar2", f"{web1}/private/")
            if got == "200 Login":
                break
            time.sleep(0.2)
        check("... ends her session at web1", "200 Login", got)
        check("alice logs in at web1 again", "200 Login successful",
              curl(*login, f"{web1}/qvmslogin.form"))
        # Stopped as the notes' stop does, by the check of the PID file's lock.
        ks_signal = re.search(r"^ks_signal\(\) \{.*?^\}$", stop, re.S | re.M)
        check("the notes' stop defines ks_signal", True, ks_signal is not None)
        subprocess.run(["bash", "-c", (ks_signal.group(0) if ks_signal else "") +
                        f"\nks_signal TERM {WORK}/ksksvd-1.pid"])
        for _ in range(100):
            if not os.path.exists(f"{WORK}/ksksvd-1.pid"):
                break
            time.sleep(0.1)
        check("ks_signal stops ksksvd-1: its PID file goes", False,
              os.path.exists(f"{WORK}/ksksvd-1.pid"))
        check("with ksksvd-1 stopped web2 still serves her page, through ksksvd-2", "200 Private",
              curl("-b", "jar2", f"{web2}/private/"))
    finally:
        run(moved("\n".join([setup[0], stop])), "stop")
        for pid_file in ("web1/log/vexgardd-default.pid", "web2/log/vexgardd-default.pid",
                         "ksksvd-2.pid", "redis.pid"):
            path = os.path.join(WORK, pid_file)
            for _ in range(100):
                if not os.path.exists(path):
                    break
                time.sleep(0.1)
            check(f"the notes' stop: {pid_file} goes", False, os.path.exists(path))
        if failures:
            for log in ("ksksvd-1.log", "ksksvd-2.log", "web1/log/msg__vexgardd-default.log",
                        "web2/log/msg__vexgardd-default.log"):
                path = os.path.join(WORK, log)
                if os.path.exists(path):
                    print(f"--- {log}\n" + open(path, errors="replace").read()[-2500:])
        if not os.environ.get("KS_TEST_KEEP"):
            shutil.rmtree(WORK, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
