#!/usr/bin/env python3
"""The worked set-up of docs/operators.md (two vexgardd sharing sessions through two ksksvd over
Redis), followed as written: its shell blocks run in order from the top of the source tree, with
its directory and ports moved to the test's own; its block of instance-file entries goes into
each instance file as the notes say (in place of the "no" or commented line of each entry).
alice's password is the test's, typed on standard input where the notes read it. Then: alice
logs in at web1 and web2 serves her page; her logout at one ends the session at the other;
with ksksvd-1 stopped, a session made before is still served by web2 through ksksvd-2; the
notes' stop ends every server. Redis is open to the daemons only: its socket is in the
directory, which only its owner may enter, and it listens on no TCP port; a client that does
not log in is refused, and the daemons log in without a warning or a refusal. No user has a
password the notes give ("secret" opens no account). The set-up leaves nothing of its secrets
behind: the members' and Redis's passwords are on no command line (the shell's trace of every
command of the set-up), the members' password, once the instances run, in no file of the
directory, Redis's only in its password file, and no private key is left there in the clear.

    dsess_worked_test.py SOURCE_DIR BUILD_DIR
"""
import base64
import os
import re
import secrets
import stat
import shutil
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from checks import check, failures, free_port, summary, work_dir

SRC, BUILD = sys.argv[1:3]
HEADING = "### A worked set-up: two vexgardd sharing sessions through two ksksvd over Redis"
DIR = "/tmp/ks-sessions"
PORTS = ("19443", "19444", "18081", "18082")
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


def left_behind(secret, clear_key=True):
    """The files of the directory that hold the secret (or a private key) in the clear."""
    found = []
    for top, _, files in os.walk(WORK):
        for name in files:
            path = os.path.join(top, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            data = open(path, "rb").read()
            if secret in data or (clear_key and CLEAR_KEY.search(data)):
                found.append(os.path.relpath(path, WORK))
    return sorted(found)


def run(script, name, trace=False, typed=""):
    """Runs the steps with `typed` on their standard input; their output goes to a file, which
    the daemons they start may keep open. With trace, the shell writes every command it runs
    there too, its arguments expanded."""
    out = os.path.join(os.path.dirname(WORK), "steps.out")
    with open(out, "w") as f:
        code = subprocess.run(["bash", "-c", ("set -x\n" if trace else "") + script], cwd=SRC,
                              input=typed.encode(),
                              stdout=f, stderr=subprocess.STDOUT, timeout=300).returncode
    text = open(out, errors="replace").read()
    check(f"the notes' {name}: exit status", 0, code)
    if code != 0:
        print(text[-3000:])
    return text


def redis_cli(*args):
    """redis-cli on the set-up's socket, without a login: its answer."""
    env = {k: v for k, v in os.environ.items() if k != "REDISCLI_AUTH"}
    p = subprocess.run(["redis-cli", "-s", os.path.join(WORK, "redis.sock"), *args], env=env,
                       capture_output=True, text=True, timeout=20)
    return (p.stdout + p.stderr).strip()


def tcp_listeners(pid):
    """The local addresses (hex, as /proc/net has them) that the process listens on over TCP."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).read().splitlines()[1:]:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:
                found.append(f[1])
    return found


def main():
    global WORK
    # The notes make the directory themselves (mkdir -m 700), in one of the test's own.
    WORK = os.path.join(work_dir("dsess_worked."), "ks-sessions")
    ports = {p: str(free_port()) for p in PORTS}
    alice_pw = secrets.token_hex(12)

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
    make = f"mkdir -m 700 {WORK} && "
    check("the notes make their directory owner-only", True, make in moved(found[0]))
    again = moved(found[0]).replace(make, "") + "\n"
    setup, start, look, stop = found[:cut], found[cut + 1], found[cut + 2], found[-1]
    try:
        # Each run of steps starts from the first block (its variables and directory): the
        # later ones, as the same shell would, go into the directory the first run made.
        trace = run(moved("\n".join(setup)), "set-up", trace=True, typed=alice_pw + "\n")
        member_pw = opened(open(os.path.join(WORK, "web1.sealed")).read(),
                           os.path.join(WORK, "web1/etc/obfuscation.key"))
        redis_pw = open(os.path.join(WORK, "redis.pw")).read().strip()
        check("the members' password is on no command line of the set-up", False,
              member_pw.decode() in trace)
        check("Redis's password is on no command line of the set-up", False, redis_pw in trace)
        # (laid out by root, the instances' account may pass through it, not list it)
        check("no other account may list or change the directory", 0,
              stat.S_IMODE(os.stat(WORK).st_mode) & 0o066)
        check("Redis's password file is its owner's only", "0o600",
              oct(stat.S_IMODE(os.stat(os.path.join(WORK, "redis.pw")).st_mode)))
        check("Redis listens on no TCP port", [],
              tcp_listeners(int(open(os.path.join(WORK, "redis.pid")).read())))
        check("without a login Redis answers nothing", "NOAUTH Authentication required.",
              redis_cli("ping"))
        check("Redis's password is in no file of the directory but its password file",
              ["redis.pw"], left_behind(redis_pw.encode(), clear_key=False))
        for n in ("1", "2"):
            sealed = open(os.path.join(WORK, f"web{n}.sealed")).read().strip()
            merge(os.path.join(WORK, f"web{n}/etc/vexgardd-default.conf"), moved(entries),
                  {"web<n>": f"web{n}", "<sealed>": sealed})
        run(again + moved(start), "start")
        check("once the instances run, no file holds the members' password or a key in the clear",
              [], left_behind(member_pw))
        web1, web2 = f"http://127.0.0.1:{ports['18081']}", f"http://127.0.0.1:{ports['18082']}"
        # The notes' look at it: the pages in order, by their titles.
        check("the notes' check: alice's login, her page at web2, the logout, the login page",
              ["Login successful", "Private", "Logout", "Login"],
              re.findall(r"<title>(.*?)</title>",
                         run(again + moved(look), "check",
                             typed=alice_pw + "\n")))
        for log in ("ksksvd-1.log", "ksksvd-2.log"):
            text = open(os.path.join(WORK, log), errors="replace").read()
            check(f"{log}: the daemon logged in to Redis, unwarned", [],
                  re.findall(r"HVJSC06(?:03W|12W|13E|04E).*", text))
        for user, pw in (("alice", "secret"), ("bob", "secret")):
            check(f"{user} has no account opened by the password {pw!r}", "200 Login",
                  curl("-d", f"username={user}&password={pw}&login-form-type=pwd",
                       f"{web1}/qvmslogin.form"))
        login = ["-c", "jar2", "-b", "jar2", "-d",
                 f"username=alice&password={alice_pw}&login-form-type=pwd"]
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
        run(again + moved(stop), "stop")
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
            shutil.rmtree(os.path.dirname(WORK), ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
