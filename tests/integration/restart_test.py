#!/usr/bin/env python3
"""A restart never leaves the service down for a mistake in the instance file. A daemon serves
a laid-out root (started as root, it runs as the layout's account); each case of a table of
files that a start refuses or cannot serve is given to every road that starts a successor:

- `vexgardd -restart default` in the background (the command waits for the new daemon) and in
  the foreground;
- ksadmin's "server restart", which answers NTXAD0390I at once and starts the successor;
- a cluster master's "cluster restart", on which the member restarts itself the same way.

Each time the running daemon still serves (curl) with its PID file, the successor ends with the
status of its kind of failure (1 a refused file, 3 a port that another process holds) and the
message names the file and the line; on the roads that a daemon starts, its own server log says
that the restart failed with that status. A good file then takes over on each road. Finally a
relative [server] unix-pid-file is taken against the server root alike by the check for a
second daemon, by -restart and by the daemon that writes the file.

    restart_test.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import socket
import subprocess
import sys

from checks import check, free_port, summary, wait_for, work_dir
from signals_test import get

SRC, BUILD = sys.argv[1:3]
KSADMIN = os.path.join(BUILD, "programs/ksadmin/ksadmin")


def text(path):
    try:
        return open(path, errors="replace").read()
    except OSError:
        return ""


def rewrite(path, content):
    """The file's content replaced in place (its owner and mode kept)."""
    with open(path, "w") as f:
        f.write(content)


def set_entry(content, key, value):
    """The entry (one the instance file has, in one stanza) given the value."""
    return re.sub(rf"(?m)^{re.escape(key)} = .*$", lambda m: f"{key} = {value}", content, count=1)


class Instance:
    """One laid-out instance (the root, its file, its ports), run in the background."""

    def __init__(self, root):
        self.root = root
        self.port = free_port()
        subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), root, str(self.port),
                        "0", BUILD], check=True, capture_output=True)
        self.conf = os.path.join(root, "etc/vexgardd-default.conf")
        self.pid_file = os.path.join(root, "log/vexgardd-default.pid")
        self.log = os.path.join(root, "log/msg__vexgardd-default.log")
        self.env = dict(os.environ, KS_INSTALL_ROOT=root)
        self.good = text(self.conf)

    def vexgardd(self, *args, conf=None):
        return subprocess.run([os.path.join(self.root, "bin/vexgardd"), "-config",
                               conf or self.conf, *args], env=self.env, capture_output=True,
                              text=True, timeout=120)

    def pid(self):
        t = text(self.pid_file).strip()
        return int(t) if t.isdigit() else 0

    def serving(self):
        return get(self.port) == 200

    def ksadmin(self, server, line):
        return subprocess.run([KSADMIN, "-u", "sec_master", "-P",
                               os.path.join(self.root, "sec_master.pw"), "server", "task",
                               server, line], env=self.env, capture_output=True, text=True,
                              timeout=120)

    def stop(self):
        pid = self.pid()
        if pid > 0:
            try:
                os.kill(pid, 15)
            except OSError:
                return
            wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30)


def place(file, line):
    return f"on line {line} of the configuration file {file}"


def line_of(content, line):
    return content.splitlines().index(line) + 1


# The table: name, the edit of the good file's text (given the instance and the port another
# process holds), the status, the message and the line the place names.
def bad_port(d, held):
    return d.good.replace(f"\nhttp-port = {d.port}\n", "\nhttp-port = abc\n"), "http-port = abc"


def held_port(d, held):
    entry = f"extra = http-port={held};network-interface=127.0.0.1"
    return d.good.replace("\n[interfaces]\n", f"\n[interfaces]\n{entry}\n", 1), entry


def item_value(d, held):
    return d.good.replace("\nhttp-timeout = 120\n", "\nhttp-timeout = 12O\n"), "http-timeout = 12O"


def derived_check(d, held):
    return (d.good.replace("\nip-support-level = displaced-and-generic\n",
                           "\nip-support-level = ipv5\n"), "ip-support-level = ipv5")


def refused_stanza(d, held):
    return d.good.replace("\n[azn-decision-info]\n", "\n[azn-decision-info]\nfoo = bar\n"), "foo = bar"


CASES = [
    ("a port that is not a number", bad_port, 1, "NTXNS1502E"),
    ("a port that another process holds", held_port, 3, "NTXKQ1052E"),
    ("a value the item table refuses", item_value, 1, "NTXWA0306E"),
    ("a check between entries", derived_check, 1, "NTXAD0455E"),
    ("a stanza whose entry is refused", refused_stanza, 1, "NTXAD0412E"),
]


def names_place(said, case_file, line):
    """The message names the file and the line (the item table's in its own words)."""
    return place(case_file, line) in said or f"(line {line} of {case_file})" in said


def command_roads(d, held):
    first = d.pid()
    case_file = os.path.join(d.root, "etc/case.conf")
    for foreground in (False, True):
        road = "-restart -foreground" if foreground else "-restart"
        for name, edit, status, code in CASES:
            content, line = edit(d, held)
            shutil.copy(d.conf, case_file)
            shutil.copystat(d.conf, case_file)
            shutil.chown(case_file, os.stat(d.conf).st_uid, os.stat(d.conf).st_gid)
            rewrite(case_file, content)
            args = ["-restart", "default"] + (["-foreground"] if foreground else [])
            r = d.vexgardd(*args, conf=case_file)
            said = r.stdout + r.stderr
            check(f"{road}, {name}: status {status}, {code} and its place, said last that the "
                  "running daemon serves on", (status, True, True, True),
                  (r.returncode, code in said, names_place(said, case_file,
                                                           line_of(content, line)),
                   said.rstrip().endswith(f"the server with PID {first} goes on serving.")))
            check(f"{road}, {name}: the running daemon serves on, its PID file its own",
                  (True, first), (d.serving(), d.pid()))
    os.unlink(case_file)


def daemon_road(d, road, restart, settle=lambda: True):
    """A road on which the running daemon starts the successor: restart() asks for it, settle()
    waits for what else the road restarts."""
    first = d.pid()
    for name, edit, status, code in CASES:
        content, line = edit(d, held_socket.getsockname()[1])
        mark = len(text(d.log))
        rewrite(d.conf, content)
        asked = restart()
        failed = f"ended with the exit status {status}, and this server goes on serving."
        logged = lambda: failed in text(d.log)[mark:]
        check(f"{road}, {name}: asked, then the running daemon logs the failure with status "
              f"{status}", (True, True), (asked, wait_for(logged, 60)))
        said = text(d.log)[mark:]
        check(f"{road}, {name}: {code} and its place in the running daemon's log",
              (True, True), (code in said, names_place(said, d.conf, line_of(content, line))))
        check(f"{road}, {name}: the running daemon serves on, its PID file its own",
              (True, first), (d.serving(), d.pid()))
        rewrite(d.conf, d.good)
        check(f"{road}, {name}: the road has ended", True, settle())


def took_over(d, road, before):
    check(f"{road}, the good file: a new daemon serves, the old one has ended", (True, True),
          (wait_for(lambda: d.pid() not in (0, before) and d.serving(), 60),
           wait_for(lambda: not os.path.exists(f"/proc/{before}"), 30)))


def cluster(d):
    """A master of the instance's own root, the instance its member: their settings as the
    cluster reads them (the sync's login is the administrator's)."""
    master_conf = os.path.join(d.root, "etc/master.conf")
    password = text(os.path.join(d.root, "sec_master.pw")).strip()
    d.good = set_entry(d.good, "ks-user-name", "sec_master") + f"[ldap]\nbind-pwd = {password}\n"
    master = set_entry(d.good, "http-port", str(free_port()))
    for key, value in (("unix-pid-file", os.path.join(d.root, "log/master.pid")),
                       ("server-log", os.path.join(d.root, "log/master.log")),
                       ("azn-server-name", "default-vexgardd-master")):
        master = set_entry(master, key, value)
    master += "[cluster]\nis-master = yes\nmax-wait-time = 3\n"
    d.good += "[cluster]\nis-master = no\nmaster-name = default-vexgardd-master\nmax-wait-time = 3\n"
    shutil.copy(d.conf, master_conf)
    shutil.chown(master_conf, os.stat(d.conf).st_uid, os.stat(d.conf).st_gid)
    rewrite(master_conf, master)
    rewrite(d.conf, d.good)
    return master_conf


def relative_pid_file(work):
    """[server] unix-pid-file = log/... : the file is made in the server root, a second daemon
    on it is refused, and -restart finds the first one there."""
    d = Instance(os.path.join(work, "relative"))
    server_root = re.search(r"(?m)^server-root = (.*)$", d.good).group(1)
    d.good = d.good.replace(f"\nunix-pid-file = {d.pid_file}\n", "\nunix-pid-file = log/daemon.pid\n")
    rewrite(d.conf, d.good)
    d.pid_file = os.path.join(server_root, "log/daemon.pid")
    try:
        started = subprocess.run([os.path.join(d.root, "bin/vexgardd"), "-config", d.conf],
                                 env=d.env, capture_output=True, text=True, timeout=60,
                                 cwd=os.path.join(d.root, "etc"))
        check("relative PID file: the daemon starts, its file in the server root", (0, True),
              (started.returncode, d.pid() > 0))
        second = d.vexgardd("-foreground")
        check("relative PID file: a second daemon is refused naming the first", (3, True),
              (second.returncode, f"Server is already running (PID {d.pid()})" in second.stderr))
        first = d.pid()
        r = d.vexgardd("-restart", "default")
        check("relative PID file: -restart takes over from the first", 0, r.returncode)
        took_over(d, "relative PID file: -restart", first)
    finally:
        d.stop()


held_socket = None


def main():
    global held_socket
    work = work_dir("restart_test.")
    held_socket = socket.socket()
    held_socket.bind(("127.0.0.1", 0))
    held_socket.listen()
    held = held_socket.getsockname()[1]
    d = Instance(os.path.join(work, "root"))
    master = None
    try:
        started = d.vexgardd()
        check("the daemon starts in the background and serves", (0, True),
              (started.returncode, d.serving()))
        if started.returncode != 0:
            print(started.stderr[-3000:])
            return summary()
        command_roads(d, held)
        first = d.pid()
        check("-restart, the good file", 0, d.vexgardd("-restart", "default").returncode)
        took_over(d, "-restart", first)

        def server_restart():
            r = d.ksadmin("default-vexgardd-host", "server restart")
            return r.returncode == 0 and "NTXAD0390I" in r.stdout
        daemon_road(d, "ksadmin server restart", server_restart)
        first = d.pid()
        check("ksadmin server restart, the good file: asked", True, server_restart())
        took_over(d, "ksadmin server restart", first)

        # The cluster: the member restarted with its settings, then the master started.
        master_conf = cluster(d)
        first = d.pid()
        check("cluster: the member restarted on its cluster settings", 0,
              d.vexgardd("-restart", "default").returncode)
        took_over(d, "cluster: the member's restart", first)
        master = d.vexgardd(conf=master_conf)
        check("cluster: the master starts", 0, master.returncode)
        master_pid_file = os.path.join(d.root, "log/master.pid")
        masters = [int(text(master_pid_file).strip() or 0)]

        def cluster_restart():
            r = d.ksadmin("default-vexgardd-master", "cluster restart")
            return r.returncode == 0 and "NTXAD0428I" in r.stdout

        def master_replaced():
            # Once its members are done, the master restarts itself.
            new = lambda: int(text(master_pid_file).strip() or 0) not in (0, masters[-1])
            replaced = wait_for(new, 60)
            masters.append(int(text(master_pid_file).strip() or 0))
            return replaced and wait_for(lambda: not os.path.exists(f"/proc/{masters[-2]}"), 30)
        daemon_road(d, "cluster restart", cluster_restart, master_replaced)
        if masters[-1] > 0:
            os.kill(masters[-1], 15)
            wait_for(lambda: not os.path.exists(f"/proc/{masters[-1]}"), 30)
        relative_pid_file(work)
    finally:
        d.stop()
        if master is not None:
            pid = text(os.path.join(d.root, "log/master.pid")).strip()
            if pid.isdigit():
                try:
                    os.kill(int(pid), 15)
                except OSError:
                    pass
        held_socket.close()
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
