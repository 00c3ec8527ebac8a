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
- stops it with KillSignal and checks that it ends with status 0 within TimeoutStopSec.

    systemd_units_test.py SOURCE_DIR BUILD_DIR
"""
import configparser
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from checks import answers, check, failures, free_port, summary, wait_for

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
    subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), root, str(port), "0", BUILD],
                   check=True, capture_output=True)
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
    s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    s.settimeout(0.2)
    return s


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
    work = tempfile.mkdtemp(prefix="systemd_units_test.")
    try:
        for unit in units:
            if unit in SETUPS:
                run_unit(os.path.join(UNITS, unit), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
