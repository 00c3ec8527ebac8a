#!/usr/bin/env python3
"""The example units of data/systemd/ against the daemons they start. Each unit, with its
install root /opt/ks moved to a root laid out for the test, passes `systemd-analyze verify`;
then this test does what the service manager does with the unit's [Service] entries:

- starts ExecStart with the unit's Environment (and the plug-in root's variables of its layout
  where the unit starts a plug-in program);
- waits for the readiness its Type names: Type=notify a "READY=1" on the notification socket
  sent by the main process itself (NotifyAccess=main), Type=forking the command's exit with 0 and
  a PIDFile naming a live process, Type=exec the program still running;
- checks the daemon then serves, runs ExecReload ($MAINPID) and checks it still serves;
- stops it with KillSignal and checks that it ends with status 0 within TimeoutStopSec;
- reads the unit's comments against the daemon's row of the notes' signal table (a signal they
  say ends it, the table says so too) and sends each signal they name, but the KillSignal, to
  the running daemon, which serves on;
- provokes each exit status the daemon ends a start with from the unit's command line, and
  checks the restart rule against it: Restart=on-failure, and RestartPreventExitStatus= lists
  exactly the statuses that a restart cannot mend (a refused file, a usage error, a live server
  on the channel), not those a later start may get past (a port another process holds, a
  module library that cannot be loaded); kswebgtw's watching parent does not restart a server
  that refused its file either, and ends with its status.

vexgardd's root is laid out by root as the notes say, so the daemon runs as the layout's account
once it has bound its ports and read its key database (HTTPS answers, the process is that
account's). Every `systemctl kill` in the units and the notes names `--kill-whom=main`.

    systemd_units_test.py SOURCE_DIR BUILD_DIR
"""
import configparser
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

from checks import answers, check, failures, free_port, summary, wait_for, work_dir
from signals_test import signals_table

SRC, BUILD = sys.argv[1:3]
UNITS = os.path.join(SRC, "data/systemd")
PREFIX = "/opt/ks"


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def link_programs(root, *programs):
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    for name, path in programs:
        target = os.path.join(root, "bin", name)
        if not os.path.lexists(target):
            os.symlink(os.path.join(BUILD, path), target)


def plugin_env(root):
    env = {}
    for line in open(os.path.join(root, "env.sh")):
        m = re.match(r"export (\w+)='(.*)'$", line.strip())
        if m:
            env[m.group(1)] = m.group(2)
    return env


# Each unit: (instance, set-up(root) -> (extra environment, port the daemon serves)).
def vexgardd_root(root):
    port = free_port()
    subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), root, str(port),
                    str(free_port()), BUILD], check=True, capture_output=True)
    return {}, port


def kswebgtw_root(root):
    channel = f"units.{os.getpid()}"
    subprocess.run([os.path.join(SRC, "scripts/demo-plugin-layout.sh"), root, BUILD, channel],
                   check=True, capture_output=True)
    link_programs(root, ("kswebgtw", "programs/kswebgtw/kswebgtw"))
    return plugin_env(root), None


def ksksvd_root(root):
    port = free_port()
    os.makedirs(os.path.join(root, "etc"), exist_ok=True)
    os.makedirs(os.path.join(root, "log"), exist_ok=True)
    open(os.path.join(root, "etc/ksksvd.conf"), "w").write(
        f"[ksksvd]\nlisten = 127.0.0.1:{port}\npid-file = {root}/log/ksksvd.pid\n"
        "allow-plain-http = yes\n")
    link_programs(root, ("ksksvd", "programs/ksksvd/ksksvd"))
    return {}, port


def standin_root(root):
    subprocess.run([os.path.join(SRC, "scripts/demo-plugin-layout.sh"), root, BUILD,
                    f"units-standin.{os.getpid()}"], check=True, capture_output=True)
    link_programs(root, ("iis-standin", "programs/iis-standin/iis-standin"))
    return plugin_env(root), free_port()


def stanza_value(path, stanza, key):
    m = re.search(rf"(?ms)^\[{re.escape(stanza)}\]$.*?^{re.escape(key)} = (.*?)$", open(path).read())
    return m.group(1) if m else None


def held(port):
    """A socket of this test listening on the port (another process's, to the daemon)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


def run(command, env):
    try:
        return subprocess.run(command, env=env, capture_output=True, timeout=60).returncode
    except subprocess.TimeoutExpired:
        return "still running"


def with_config(start, edit, i=None):
    """The command on a copy of its -config file, or of its word i, (same owner and mode) that
    edit changes."""
    i = start.index("-config") + 1 if i is None else i
    copy = start[i] + ".case"
    shutil.copy(start[i], copy)
    st = os.stat(start[i])
    os.chown(copy, st.st_uid, st.st_gid)
    open(copy, "w").write(edit(open(start[i]).read()))
    return start[:i] + [copy] + start[i + 1:]


def held_port_start(start, env, port):
    with held(port):
        return run(start, env)


def plugin_conf(env):
    return os.path.join(env["KS_INSTALL_ROOT"], "etc/kswebgtw.conf")


def with_plugin_conf(env, edit, then):
    """then() while the plug-in root's kswebgtw.conf (found by its place, not a command-line
    word) holds what edit makes of it; the file is restored after."""
    kept = open(plugin_conf(env)).read()
    changed = edit(kept)
    assert changed != kept, "the edit does not apply to kswebgtw.conf"
    try:
        open(plugin_conf(env), "w").write(changed)
        return then()
    finally:
        open(plugin_conf(env), "w").write(kept)


def bad_protocols(text):
    return text.replace("protocols = both", "protocols = bogus", 1)


def missing_module_library(text):
    return text.replace("[modules]\n", "[modules]\nbroken = no-such-module\n", 1).replace(
        "authentication = ba\n", "authentication = broken\n", 1)


def entry_set(key, value):
    """An edit that gives the file's first entry `key` the value."""
    def edit(text):
        changed, n = re.subn(rf"(?m)^{re.escape(key)} = .*$", f"{key} = {value}", text, count=1)
        assert n == 1, f"no entry {key}"
        return changed
    return edit


def bad_token_card(text):
    """A [token-card] value that the authentication layer's start refuses."""
    return text + "\n[token-card]\nwindow = many\n"


def missing_addon(text):
    """An add-on library named by its absolute path that is not there (yet)."""
    return text.replace("[authentication-mechanisms]\n",
                        "[authentication-mechanisms]\nmy-addon = /nonexistent/addon.so\n", 1)


def watcher_on_refused_file(start, env):
    """The watching parent (the unit's command without -foreground) on a refused kswebgtw.conf:
    its status; its log shows the server started once and not started again."""
    log = os.path.join(env["KS_INSTALL_ROOT"], "log/msg__kswebgtw.log")
    before = os.path.getsize(log) if os.path.exists(log) else 0
    code = with_plugin_conf(env, bad_protocols,
                            lambda: run([w for w in start if w != "-foreground"], env))
    with open(log, "rb") as f:
        f.seek(before)
        said = f.read().decode(errors="replace")
    check("kswebgtw.service: the watcher starts the server that refuses its file once, and does "
          "not restart it (QLBIC0485I once, no QLBIC0486I)", (1, 0),
          (said.count("QLBIC0485I"), said.count("QLBIC0486I")))
    return code


# The exit statuses a unit's daemon ends a start with: (status, whether a later start may get
# past it, its provocation from the unit's command line, its environment and the daemon's port;
# "while" ones are provoked while the unit's daemon runs).
STATUSES = {
    "vexgardd@.service": [
        (1, False, "the instance file refused (http-port = abc)", lambda start, env, port: run(
            with_config(start, lambda t: re.sub(r"(?m)^http-port = \d+$", "http-port = abc", t)),
            env)),
        (1, False, "the instance file refused ([token-card] window = many)",
         lambda start, env, port: run(with_config(start, bad_token_card), env)),
        (1, False, "the instance file refused ([p3p-header] access = bogus)",
         lambda start, env, port: run(with_config(start, entry_set("access", "bogus")), env)),
        (1, False, "the instance file refused ([meta-info] version = x.y)",
         lambda start, env, port: run(with_config(start, entry_set("version", "x.y")), env)),
        (2, False, "a usage error", lambda start, env, port: run(start + ["-nonsense"], env)),
        (3, True, "its port held by another process", held_port_start),
        (3, True, "an add-on library that is not there",
         lambda start, env, port: run(with_config(start, missing_addon), env)),
    ],
    "ksksvd.service": [
        (1, False, "the stanza file refused (an unknown entry)", lambda start, env, port: run(
            with_config(start, lambda t: t.replace("[ksksvd]\n", "[ksksvd]\ncolour = red\n")),
            env)),
        (2, False, "a usage error", lambda start, env, port: run(start + ["-nonsense"], env)),
        (3, True, "its port held by another process", held_port_start),
    ],
    "kswebgtw.service": [
        ("while", 2, False, "a live server holds its channel",
         lambda start, env, port: run(start, env)),
        (1, False, "kswebgtw.conf refused (protocols = bogus)", lambda start, env, port:
         with_plugin_conf(env, bad_protocols, lambda: run(start, env))),
        (1, False, "kswebgtw.conf refused ([token-card] window = many)", lambda start, env, port:
         with_plugin_conf(env, bad_token_card, lambda: run(start, env))),
        (1, False, "kswebgtw.conf refused ([http-method-perms] GET = bogus)",
         lambda start, env, port: with_plugin_conf(env, entry_set("GET", "bogus"),
                                                   lambda: run(start, env))),
        (1, False, "kswebgtw.conf refused, under the watching parent",
         lambda start, env, port: watcher_on_refused_file(start, env)),
        (3, True, "a module library that cannot be loaded", lambda start, env, port:
         with_plugin_conf(env, missing_module_library, lambda: run(start, env))),
        (64, False, "a usage error", lambda start, env, port: run(start + ["-nonsense"], env)),
    ],
    "iis-standin.service": [
        (1, False, "the site file refused (cut short)", lambda start, env, port: run(
            with_config(start, lambda t: t[:len(t) // 2], 1), env)),
        (2, False, "a usage error", lambda start, env, port: run(start + ["--nonsense"], env)),
        (3, True, "its port held by another process", held_port_start),
    ],
}
# The row of the notes' signal table for the program each unit starts.
TABLE_ROWS = {"vexgardd@.service": "vexgardd", "kswebgtw.service": "kswebgtw -foreground",
              "ksksvd.service": "ksksvd", "iis-standin.service": "iis-standin"}


def comment_signals(text):
    """{signal: whether the unit's comments say it ends the daemon} for every signal they name
    (SIGHUP, or "-s USR1" of a systemctl line)."""
    said = {}
    for line in re.findall(r"(?m)^#(.*)$", text):
        names = re.findall(r"\bSIG([A-Z0-9]+)\b", line) + re.findall(r"-s ([A-Z0-9]+)\b", line)
        for name in names:
            said["SIG" + name] = said.get("SIG" + name, False) or bool(
                re.search(r"\bends? (it|the daemon)\b", line))
    return said


def restart_rule(name, entries, start, env, port, phase):
    """The unit's statuses of the phase ("while" its daemon runs, or "after" its stop), each
    provoked, against its restart rule."""
    prevented = {int(v) for v in entries.get("RestartPreventExitStatus", "").split()}
    for row in STATUSES[name]:
        when, (status, mendable, what, provoke) = (row[0], row[1:]) if row[0] == "while" else (
            "after", row)
        if when != phase:
            continue
        check(f"{name}: {what}: exit {status}", status, provoke(start, env, port))
        check(f"{name}: {what}: restarted by the rule" if mendable else
              f"{name}: {what}: not restarted (RestartPreventExitStatus)",
              ("on-failure", not mendable), (entries.get("Restart"), status in prevented))
    if phase == "after":
        listed = {row[1] if row[0] == "while" else row[0] for row in STATUSES[name]}
        check(f"{name}: each status RestartPreventExitStatus lists is provoked here", set(),
              prevented - listed)


SETUPS = {"vexgardd@.service": ("default", vexgardd_root),
          "kswebgtw.service": ("", kswebgtw_root),
          "ksksvd.service": ("", ksksvd_root),
          "iis-standin.service": ("", standin_root)}


def service_entries(text):
    parser = configparser.ConfigParser(strict=False, interpolation=None,
                                       comment_prefixes=("#", ";"))
    parser.optionxform = str
    parser.read_string(text)
    return dict(parser["Service"])


def notify_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    # Anyone's to write to, as the service manager's: a daemon that left root still reports.
    os.chmod(path, 0o777)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    s.settimeout(0.2)
    return s


def drain(sock):
    """Reads every report until the socket is closed."""
    while True:
        try:
            sock.recv(4096)
        except socket.timeout:
            continue
        except OSError:
            return


def ready_sender(sock, seconds=30):
    """The pid of the process that sent "READY=1", or None."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data, ancillary, _, _ = sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            continue
        pid = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", value[:12])[0]
        if "READY=1" in data.decode(errors="replace").split("\n"):
            return pid
    return None


def run_unit(unit, work):
    name = os.path.basename(unit)
    instance, setup = SETUPS[name]
    root = os.path.join(work, name.split("@")[0].split(".")[0])
    os.makedirs(root)
    extra_env, port = setup(root)
    text = re.sub(re.escape(PREFIX) + r"(?=[/\s]|$)", root, open(unit).read(), flags=re.M)
    text = text.replace("%i", instance)
    # The test's port in place of the unit's, where the command line names one.
    entries = service_entries(text)
    start = shlex.split(entries["ExecStart"])
    if port is not None and start[-1].isdigit():
        start[-1] = str(port)
    copy = os.path.join(work, name.replace("@.", f"@{instance}.") if instance else name)
    open(copy, "w").write(text)
    p = subprocess.run(["systemd-analyze", "verify", copy], capture_output=True, text=True)
    check(f"{name}: systemd-analyze verify", (0, ""), (p.returncode, p.stderr.strip()))

    env = dict(os.environ, **extra_env)
    for value in re.findall(r"(?m)^Environment=(.*)$", text):
        for item in shlex.split(value):
            key, _, v = item.partition("=")
            env[key] = v
    kind = entries.get("Type", "simple")
    sock_path = os.path.join(work, f"{name}.notify")
    sock = notify_socket(sock_path)
    env["NOTIFY_SOCKET"] = sock_path
    out = open(os.path.join(work, f"{name}.out"), "w")
    proc = subprocess.Popen(start, env=env, stdout=out, stderr=out)
    main = proc.pid
    try:
        if kind == "notify":
            check(f"{name}: READY=1 from the main process", main, ready_sender(sock))
            # From here on the socket is read as a service manager reads it: a start that the
            # rows below provoke reports to it, and a full queue would hold its report.
            threading.Thread(target=drain, args=(sock,), daemon=True).start()
        elif kind == "forking":
            try:
                code = proc.wait(30)
            except subprocess.TimeoutExpired:
                code = "still running"
            check(f"{name}: the start command returns 0", 0, code)
            pid_file = entries["PIDFile"]
            main = int(open(pid_file).read().strip()) if os.path.exists(pid_file) else 0
            check(f"{name}: the PID file names a running process", True, main > 0 and alive(main))
        else:
            time.sleep(1)
            check(f"{name}: the program runs", True, alive(main))

        def serves():
            if port is not None:
                return answers(port)
            status = subprocess.run([start[0], "-status"], env=env, capture_output=True)
            return status.returncode == 0

        check(f"{name}: serves", True, wait_for(serves))
        if name == "vexgardd@.service":
            conf = start[start.index("-config") + 1]
            account = stanza_value(conf, "server", "unix-user")
            uid = re.search(r"(?m)^Uid:\s+\d+\s+(\d+)", open(f"/proc/{main}/status").read())
            laid_out_by = "nobody" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
            check(f"{name}: the daemon runs as the layout's account, not root",
                  (True, laid_out_by), (uid is not None and uid.group(1) != "0" and
                                        int(uid.group(1)) == pwd.getpwnam(account).pw_uid, account))
            tls = subprocess.run(
                ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                 os.path.join(root, "www-default/certs/ca.pem"),
                 f"https://localhost:{stanza_value(conf, 'server', 'https-port')}/"],
                capture_output=True, text=True, timeout=30)
            check(f"{name}: HTTPS answers with the key database read before it left root", "200",
                  tls.stdout)
        table = signals_table().get(TABLE_ROWS[name], {})
        kill_signal = entries.get("KillSignal", "SIGTERM")
        for sig, ends in comment_signals(text).items():
            cell = table.get(sig, "")
            check(f"{name}: the comments on {sig} agree with the signal table", ends,
                  cell.startswith("ends"))
            if sig != kill_signal and not ends:
                os.kill(main, getattr(signal, sig))
                time.sleep(0.5)
                check(f"{name}: {sig}, as the comments say, leaves it serving", (True, True),
                      (alive(main), wait_for(serves, 10)))
        restart_rule(name, entries, start, env, port, "while")
        if "ExecReload" in entries:
            reload = [w.replace("$MAINPID", str(main)) for w in shlex.split(entries["ExecReload"])]
            check(f"{name}: ExecReload", 0, subprocess.run(reload).returncode)
            time.sleep(1)
            check(f"{name}: still serves after ExecReload", (True, True), (alive(main), serves()))
        stop = getattr(signal, entries.get("KillSignal", "SIGTERM"))
        limit = int(entries.get("TimeoutStopSec", "90"))
        os.kill(main, stop)
        if main == proc.pid:
            try:
                code = proc.wait(limit)
            except subprocess.TimeoutExpired:
                code = "still running"
            check(f"{name}: KillSignal stops it with status 0", 0, code)
        else:
            check(f"{name}: KillSignal stops it", True, wait_for(lambda: not alive(main), limit))
            check(f"{name}: its PID file goes", False, os.path.exists(entries["PIDFile"]))
        restart_rule(name, entries, start, env, port, "after")
    finally:
        for pid in {proc.pid, main}:
            if pid > 0 and alive(pid):
                os.kill(pid, signal.SIGKILL)
        proc.wait()
        sock.close()
        for f in os.listdir("/dev/shm"):
            if f":units" in f and str(os.getpid()) in f:
                os.unlink(os.path.join("/dev/shm", f))
    if failures:
        print(open(os.path.join(work, f"{name}.out")).read()[-2000:])


def main():
    units = sorted(f for f in os.listdir(UNITS) if f.endswith(".service"))
    check("a unit for each daemon", sorted(SETUPS), units)
    for path in [os.path.join(UNITS, u) for u in units] + [os.path.join(SRC, "docs/operators.md")]:
        for line in re.findall(r"systemctl kill -s[^\n`\"]*", open(path, encoding="utf-8").read()):
            check(f"{os.path.basename(path)}: {line.strip()}: the daemon alone", True,
                  "--kill-whom=main" in line)
    work = work_dir("systemd_units_test.")
    try:
        for unit in units:
            if unit in SETUPS:
                run_unit(os.path.join(UNITS, unit), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
