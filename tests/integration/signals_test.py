#!/usr/bin/env python3
"""The signals table of docs/operators.md against the daemons: each cell's signal is sent to
the daemon of its row, started afresh on a laid-out root, and must do what the cell says:

- "stops ...": the daemon ends with status 0 (the PID file gone where it has one);
- "ends it ...": the daemon dies of the signal (its default action);
- anything else: it keeps running and answering; for vexgardd also the cell's effect (SIGUSR1:
  a request after the rotation's rename goes to a new request log; SIGHUP: a rule added to the
  laid-out etc/ks-trace.conf takes effect, its lines in the trace output), for kswebgtw that
  its server is still the same process (SIGUSR1 to the watching parent: after a rename of
  msg__kswebgtw.log both processes write to a new one).

Then every step that README.md, docs/ and the rooms' READMEs (fenced blocks) and data/ give for
logrotate, cron, a service manager or a script, run with the environment of cron (only the PATH
/usr/bin:/bin):

- each logrotate file, by logrotate with a state file of its own: on a vexgardd started in the
  background the request and server logs rotated, the lines before in the rotated logs, the
  next ones in new logs; on the watching kswebgtw with the stand-in and the IIS module their
  logs rotated without a line lost, the lines after in new ones. Each of its scripts also
  alone: nothing to reopen (no PID file or server, or a killed one) ends with 0 and says
  nothing; a program missing (kswebgtw off the PATH of env.sh, or every program) or the signal
  refused (run by another account) is said and ends with another status;
- each shell function that signals a daemon (every copy the same), at each call given for the
  layout's root: the signal's effect and status 0, status 1 and its word when no daemon holds
  the file, another status and a word when a program is missing or the signal refused;
- each unit's Exec lines name their program by its path; a cron line would have to be run here.

    signals_test.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import sys
import time
import urllib.request

from checks import answers, check, failures, free_port, summary, wait_for, work_dir

SRC, BUILD = sys.argv[1:3]


def get(port, path="/"):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def signals_table():
    """{daemon: {signal name: cell}} from the notes' table."""
    text = open(os.path.join(SRC, "docs/operators.md"), encoding="utf-8").read()
    section = text.split("## Signals and log rotation", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("|")]
    header = [c.strip() for c in rows[0].strip("|").split("|")]
    table = {}
    for row in rows[2:]:
        cells = [c.strip() for c in row.strip("|").split("|")]
        daemon = re.sub(r"`([^`]*)`.*", r"\1", cells[0])
        for names, cell in zip(header[1:], cells[1:]):
            for name in re.findall(r"SIG[A-Z0-9]+", names):
                table.setdefault(daemon, {})[name] = cell
    return table


class Daemon:
    """One daemon started on its own root; subclasses start it and tell it serves."""
    pid_file = None

    def __init__(self, work):
        self.work = work_dir(parent=work)
        self.proc = None

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def effect(self, name):
        """Checks a kept-running cell's own effect after the signal (none by default)."""


class Vexgardd(Daemon):
    def start(self):
        self.port = free_port()
        self.root = os.path.join(self.work, "root")
        subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), self.root,
                        str(self.port), "0", BUILD], check=True, capture_output=True)
        conf = os.path.join(self.root, "etc/vexgardd-default.conf")
        text = open(conf).read()
        # Request-log lines within a second, so that the rotation's check need not wait long.
        text = re.sub(r"(?m)^flush-time = .*$", "flush-time = 1", text)
        open(conf, "w").write(text)
        self.pid_file = os.path.join(self.root, "log/vexgardd-default.pid")
        env = dict(os.environ, KS_INSTALL_ROOT=self.root)
        self.proc = subprocess.Popen([os.path.join(self.root, "bin/vexgardd"), "-config", conf,
                                      "-foreground"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.work, "out"), "w"))
        return wait_for(lambda: answers(self.port) or not self.alive())

    def serves(self):
        return get(self.port) == 200

    def before(self, name):
        log = os.path.join(self.root, "www-default/log/request.log")
        if name == "SIGUSR1":
            get(self.port, "/before-rotation")
            wait_for(lambda: os.path.exists(log) and "/before-rotation" in open(log).read())
            os.rename(log, log + ".1")
        if name == "SIGHUP":
            with open(os.path.join(self.root, "etc/ks-trace.conf"), "a") as f:
                f.write("ksweb.* = 9\n")

    def effect(self, name):
        log = os.path.join(self.root, "www-default/log/request.log")
        if name == "SIGUSR1":
            # The signal is taken by the daemon's own thread: the request goes once the daemon
            # holds the new file open (a request before that is still the old file's).
            check("vexgardd SIGUSR1: the daemon opens a new request log", True,
                  wait_for(lambda: opens(self.proc.pid, log), 10))
            get(self.port, "/after-rotation")
            check("vexgardd SIGUSR1: the request after the rename goes to a new request log", True,
                  wait_for(lambda: os.path.exists(log) and "/after-rotation" in open(log).read()))
            check("vexgardd SIGUSR1: the renamed log keeps its lines, no later one", (True, False),
                  ("/before-rotation" in open(log + ".1").read(),
                   "/after-rotation" in open(log + ".1").read()))
        if name == "SIGHUP":
            trace = os.path.join(self.root, "log/trace.log")
            wait_for(lambda: get(self.port, "/traced") and os.path.exists(trace)
                     and os.path.getsize(trace) > 0, 10)
            check("vexgardd SIGHUP: the rule added to etc/ks-trace.conf writes trace lines to its "
                  "output", True, os.path.exists(trace) and "ksweb." in open(trace).read())


class Plugin(Daemon):
    """kswebgtw on a plug-in root of the demonstration layout."""
    args = []

    def layout(self):
        self.root = os.path.join(self.work, "root")
        self.channel = f"signals.{os.getpid()}.{os.path.basename(self.work)}"
        subprocess.run([os.path.join(SRC, "scripts/demo-plugin-layout.sh"), self.root, BUILD,
                        self.channel], check=True, capture_output=True)
        env = dict(os.environ)
        for line in open(os.path.join(self.root, "env.sh")):
            m = re.match(r"export (\w+)='(.*)'$", line.strip())
            if m:
                env[m.group(1)] = m.group(2)
        self.env = env

    def state(self):
        p = subprocess.run([os.path.join(BUILD, "programs/kswebgtw/kswebgtw"), "-status"],
                           env=self.env, capture_output=True, text=True, timeout=20)
        m = re.search(r"\(PID (\d+)\)", p.stdout)
        return p.returncode, int(m.group(1)) if m else None

    def start(self):
        self.layout()
        self.proc = subprocess.Popen([os.path.join(BUILD, "programs/kswebgtw/kswebgtw")] +
                                     self.args, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.work, "out"), "w"))
        ok = wait_for(lambda: self.state()[0] == 0 or not self.alive(), 30)
        self.server = self.state()[1]
        return ok

    def serves(self):
        return self.state()[0] == 0

    def stop(self):
        super().stop()
        for f in os.listdir("/dev/shm"):
            if f":{self.channel}:" in f:
                os.unlink(os.path.join("/dev/shm", f))


def opens(pid, path):
    """Whether one of the process's open files is the file the path names now."""
    try:
        file = os.stat(path)
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                held = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue  # closed meanwhile
            if (held.st_dev, held.st_ino) == (file.st_dev, file.st_ino):
                return True
        return False
    except OSError:
        return False


def writes_to(pid, path):
    """Whether the process's standard output and error are the file the path names now."""
    try:
        return all(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in (1, 2))
    except OSError:
        return False


class Server(Plugin):
    args = ["-foreground"]

    def effect(self, name):
        check(f"kswebgtw -foreground {name}: the server is still the same process",
              self.proc.pid, self.state()[1])


class Watcher(Plugin):
    def before(self, name):
        self.log = os.path.join(self.root, "log/msg__kswebgtw.log")
        if name == "SIGUSR1":
            os.rename(self.log, self.log + ".1")

    def effect(self, name):
        check(f"kswebgtw {name}: the watcher's server is still the same process", self.server,
              self.state()[1])
        if name == "SIGUSR1":
            check("kswebgtw SIGUSR1: the watcher and its server write to a new log", True,
                  wait_for(lambda: writes_to(self.proc.pid, self.log)
                           and writes_to(self.server, self.log), 10))

    def ended(self, name):
        check(f"kswebgtw {name}: its server ends with it", True,
              wait_for(lambda: not os.path.exists(f"/proc/{self.server}"), 10))


class Ksksvd(Daemon):
    def start(self):
        self.port = free_port()
        self.pid_file = os.path.join(self.work, "ksksvd.pid")
        conf = os.path.join(self.work, "ksksvd.conf")
        open(conf, "w").write(f"[ksksvd]\nlisten = 127.0.0.1:{self.port}\n"
                              f"pid-file = {self.pid_file}\nallow-plain-http = yes\n")
        self.proc = subprocess.Popen([os.path.join(BUILD, "programs/ksksvd/ksksvd"), "-config",
                                      conf, "-foreground"], stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.work, "out"), "w"))
        return wait_for(lambda: os.path.exists(self.pid_file) and answers(self.port)
                        or not self.alive())

    def serves(self):
        return answers(self.port)


class Standin(Plugin):
    def start(self):
        self.layout()
        self.proc = subprocess.Popen([os.path.join(BUILD, "programs/iis-standin/iis-standin"),
                                      os.path.join(self.root, "etc/sites.xml")], env=self.env,
                                     stdout=subprocess.PIPE, stderr=open(
                                         os.path.join(self.work, "out"), "w"), text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"PORT (\d+)", line)
        self.port = int(m.group(1)) if m else 0
        return m is not None

    def serves(self):
        return answers(self.port)


# The operators' steps: every command that the notes, the READMEs and data/ give for logrotate,
# cron, a service manager or a script, run as those run it, with the environment of cron.
MINIMAL = {"PATH": "/usr/bin:/bin"}
LOGROTATE = shutil.which("logrotate", path="/usr/sbin:/sbin:/usr/bin:/bin")
SCRIPT_WORDS = ("postrotate", "prerotate", "firstaction", "lastaction", "preremove")
CRON = re.compile(r"^\s*(@(reboot|yearly|annually|monthly|weekly|daily|hourly)\s|"
                  r"(?=.*\*)([\w*,/-]+\s+){5}\S)")
SIGNAL_WORD = re.compile(r"\b(?:SIG)?(TERM|INT|HUP|USR1|USR2)\b")


def documents():
    """README.md, docs/*.md and every room's README.md, as paths from the top of the tree."""
    found = ["README.md"] + sorted(os.path.join("docs", f) for f in os.listdir(
        os.path.join(SRC, "docs")) if f.endswith(".md"))
    for here, dirs, files in os.walk(SRC):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
        rel = os.path.relpath(here, SRC)
        if rel != "." and "README.md" in files:
            found.append(os.path.join(rel, "README.md"))
    return found


def fenced(text):
    """The fenced blocks of a markdown text: (line number of the first line, text)."""
    blocks, current, start = [], None, 0
    for n, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            if current is None:
                current, start = [], n + 1
            else:
                blocks.append((start, "\n".join(current)))
                current = None
        elif current is not None:
            current.append(line)
    return blocks


def steps():
    """(where, kind, text) of every step: "logrotate" a logrotate file, "script" shell functions
    with their calls, "cron" a crontab line, "unit" the Exec line of a service unit."""
    found = []

    def sweep(where, text):
        if "endscript" in text and re.search(r"(?m)^\s*(%s)\s*$" % "|".join(SCRIPT_WORDS), text):
            found.append((where, "logrotate", text))
        elif re.search(r"(?m)^\w+\(\) *\{", text):
            found.append((where, "script", text))
        found.extend((where, "cron", line) for line in text.splitlines() if CRON.match(line))

    for doc in documents():
        for n, block in fenced(open(os.path.join(SRC, doc), encoding="utf-8").read()):
            sweep(f"{doc}:{n}", block)
    for here, dirs, files in os.walk(os.path.join(SRC, "data")):
        for f in sorted(files):
            rel = os.path.relpath(os.path.join(here, f), SRC)
            try:
                text = open(os.path.join(SRC, rel), encoding="utf-8").read()
            except UnicodeDecodeError:
                continue
            if f.endswith(".service"):
                found.extend((f"{rel}:{n}", "unit", line) for n, line in
                             enumerate(text.splitlines(), 1) if re.match(r"Exec\w*=", line))
            elif not f.endswith((".html", ".msg", ".txt", ".xsl")):
                sweep(rel, text)
    return found


def scripts_of(block):
    """The scripts of a logrotate file, as logrotate hands them to /bin/sh."""
    return [m.group(2) for m in re.finditer(
        r"(?ms)^\s*(%s)\s*\n(.*?)\n\s*endscript\s*$" % "|".join(SCRIPT_WORDS), block)]


def placed(text, install_root, plugin_root):
    return text.replace("<install root>", install_root).replace("<plug-in root>", plugin_root)


# The account of the refused cases: not the layout's (a root laid out by root runs its daemon
# as nobody, which may signal it).
OTHER = "daemon"


def sh(script, env, user=None):
    """The script run by /bin/sh as logrotate runs it: (status, standard error)."""
    command = ["/bin/sh", "-c", script, "logrotate_script"]
    if user is not None:
        command = ["setpriv", "--reuid", user, "--regid", user, "--clear-groups"] + command
    p = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    return p.returncode, p.stderr.strip()


def open_up(path):
    """Lets another user reach a path of the test (its directories searchable)."""
    while path != "/":
        os.chmod(path, os.stat(path).st_mode | 0o711)
        path = os.path.dirname(path)
        if not path.startswith(tempfile.gettempdir() + "/"):
            break


def empty_path(work):
    """A PATH in which no program is found."""
    empty = os.path.join(work, "no-programs")
    os.makedirs(empty, exist_ok=True)
    return {"PATH": empty}


def background_vexgardd(work):
    """A vexgardd layout, the daemon started in the background (the server log its own)."""
    d = Vexgardd(work)
    d.port = free_port()
    d.root = os.path.join(d.work, "root")
    subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), d.root, str(d.port), "0",
                    BUILD], check=True, capture_output=True)
    d.conf = os.path.join(d.root, "etc/vexgardd-default.conf")
    text = open(d.conf).read()
    open(d.conf, "w").write(re.sub(r"(?m)^flush-time = .*$", "flush-time = 1", text))
    d.pid_file = os.path.join(d.root, "log/vexgardd-default.pid")
    return d


def start_background(d):
    started = subprocess.run([os.path.join(d.root, "bin/vexgardd"), "-config", d.conf],
                             env=dict(os.environ, KS_INSTALL_ROOT=d.root), capture_output=True,
                             text=True, timeout=60)
    if started.returncode != 0:
        print(started.stderr[-2000:])
        return 0
    return int(open(d.pid_file).read())


def server_log_line(d):
    """Makes the daemon write a line to its server log (a jmt load of a missing table)."""
    subprocess.run([os.path.join(BUILD, "programs/ksadmin/ksadmin"), "-u", "sec_master", "-P",
                    os.path.join(d.root, "sec_master.pw"), "server", "task",
                    "default-vexgardd-host", "jmt load"], env=dict(os.environ,
                   KS_INSTALL_ROOT=d.root), capture_output=True, timeout=60)


def ended(pid):
    return wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30)


def vexgardd_rotation(work, where, block):
    """The logrotate file run by logrotate on a vexgardd in the background: the request and
    server logs rotated, the lines before in the rotated logs, the next ones in new logs."""
    d = background_vexgardd(work)
    rotate = os.path.join(d.work, "ks.logrotate")
    open(rotate, "w").write(placed(block, d.root, os.path.join(d.work, "plugin")))
    requests = os.path.join(d.root, "www-default/log/request.log")
    server_log = os.path.join(d.root, "log/msg__vexgardd-default.log")
    pid = start_background(d)
    check(f"{where}: vexgardd starts in the background", True, pid > 0)
    if pid == 0:
        return
    try:
        get(d.port, "/before-rotation")
        wait_for(lambda: os.path.exists(requests) and "/before-rotation" in open(requests).read())
        before = open(server_log).read()
        ran = subprocess.run([LOGROTATE, "-f", "-s", os.path.join(d.work, "state"), rotate],
                             env=MINIMAL, capture_output=True, text=True, timeout=60)
        check(f"{where}: logrotate runs the file with the PATH of cron", (0, ""),
              (ran.returncode, ran.stderr))
        get(d.port, "/after-rotation")
        check(f"{where}: the request after the rotation goes to a new request log", True,
              wait_for(lambda: os.path.exists(requests)
                       and "/after-rotation" in open(requests).read()))
        rotated = open(requests + ".1").read() if os.path.exists(requests + ".1") else ""
        check(f"{where}: the rotated request log keeps the one before, no later one",
              (True, False), ("/before-rotation" in rotated, "/after-rotation" in rotated))
        server_log_line(d)
        check(f"{where}: the server log's next line goes to a new server log", True,
              wait_for(lambda: os.path.exists(server_log) and "NTXWM1467I" in open(server_log)
                       .read()))
        check(f"{where}: the rotated server log holds what was written before, no later line",
              before, open(server_log + ".1").read() if os.path.exists(server_log + ".1") else
              None)
    finally:
        os.kill(pid, signal.SIGTERM)
        ended(pid)


def plugin_rotation(work, where, block):
    """The logrotate file run by logrotate on the plug-in's logs: the watching kswebgtw and the
    stand-in with the IIS module on one plug-in root. The lines before the rotation stay in the
    rotated files, those after go to new ones, and both kswebgtw processes write to the new
    log."""
    d = Watcher(work)
    host = None
    try:
        if not d.start():
            check(f"{where}: kswebgtw starts", True, False)
            return
        logs = os.path.join(d.root, "log")
        server_log = os.path.join(logs, "msg__kswebgtw.log")
        module_log = os.path.join(logs, "msg__kswebgtw-iis.log")
        host = subprocess.Popen([os.path.join(BUILD, "programs/iis-standin/iis-standin"),
                                 os.path.join(d.root, "etc/sites.xml")], env=d.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        check(f"{where}: the stand-in starts", True, host.stdout.readline().startswith("PORT "))
        wait_for(lambda: os.path.exists(module_log) and os.path.getsize(module_log) > 0)
        before = {log: open(log).read() for log in (server_log, module_log)}
        rotate = os.path.join(d.work, "ks.logrotate")
        open(rotate, "w").write(placed(block, os.path.join(d.work, "none"), d.root))
        ran = subprocess.run([LOGROTATE, "-f", "-s", os.path.join(d.work, "state"), rotate],
                             env=MINIMAL, capture_output=True, text=True, timeout=60)
        check(f"{where}: logrotate runs the file with the PATH of cron", (0, ""),
              (ran.returncode, ran.stderr))
        for log in (server_log, module_log):
            rotated = open(log + ".1").read() if os.path.exists(log + ".1") else ""
            check(f"{where}: {os.path.basename(log)}.1 holds every line before",
                  True, before[log] != "" and rotated.startswith(before[log]))
        check(f"{where}: the watcher and its server write to the new log", True,
              wait_for(lambda: writes_to(d.proc.pid, server_log)
                       and writes_to(d.server, server_log), 10))
        # The stops write their lines, which go to the new files.
        host.terminate()
        host.wait(30)
        d.stop()
        for log in (server_log, module_log):
            rotated = open(log + ".1").read() if os.path.exists(log + ".1") else ""
            check(f"{where}: the lines after go to a new {os.path.basename(log)} only",
                  (True, True), (os.path.exists(log) and os.path.getsize(log) > 0,
                                 rotated == before[log]))
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait()
        d.stop()


def vexgardd_script_failures(work, where, script):
    """A rotation script for vexgardd: nothing to reopen (no PID file, or the file of a killed
    daemon) ends with 0 and says nothing; a program missing or the signal refused is said and
    ends with another status, the daemon left running."""
    d = background_vexgardd(work)
    run = placed(script, d.root, os.path.join(d.work, "plugin"))
    check(f"{where}: no PID file: 0, nothing said", (0, ""), sh(run, MINIMAL))
    pid = start_background(d)
    if pid == 0:
        check(f"{where}: vexgardd starts in the background", True, False)
        return
    try:
        status, said = sh(run, empty_path(work))
        check(f"{where}: its programs missing: said, not 0, the daemon runs on", (True, True, True),
              (status != 0, said != "", os.path.exists(f"/proc/{pid}")))
        if os.geteuid() == 0:
            open_up(d.root + "/log")
            os.chmod(d.pid_file, 0o644)
            status, said = sh(run, MINIMAL, user=OTHER)
            check(f"{where}: the signal refused (run by another account): said, not 0", (True, True),
                  (status != 0, said != ""))
        os.kill(pid, signal.SIGKILL)
        ended(pid)
        check(f"{where}: the file a killed daemon left: 0, nothing said", (True, (0, "")),
              (os.path.exists(d.pid_file), sh(run, MINIMAL)))
    finally:
        if os.path.exists(f"/proc/{pid}"):
            os.kill(pid, signal.SIGKILL)


def without_path(env_file):
    """The plug-in root's env.sh as a layout that does not put the programs on the PATH."""
    text = open(env_file).read()
    open(env_file, "w").write("".join(line for line in text.splitlines(True)
                                      if not line.startswith("export PATH=")))
    return text


def plugin_script_failures(work, where, script):
    """A rotation script for kswebgtw: no server running (never started, or killed with its
    watcher) ends with 0 and says nothing; kswebgtw or another program missing, or kswebgtw
    -status unable to tell (run by another user), is said and ends with another status."""
    d = Watcher(work)
    d.layout()
    run = placed(script, os.path.join(d.work, "none"), d.root)
    check(f"{where}: no server: 0, nothing said", (0, ""), sh(run, MINIMAL))
    try:
        if not d.start():
            check(f"{where}: kswebgtw starts", True, False)
            return
        env_file = os.path.join(d.root, "env.sh")
        kept = without_path(env_file)
        status, said = sh(run, MINIMAL)
        open(env_file, "w").write(kept)
        check(f"{where}: kswebgtw not on the PATH: said, not 0", (True, True),
              (status != 0, "kswebgtw" in said))
        status, said = sh(run, empty_path(work))
        check(f"{where}: the other programs missing: said, not 0", (True, True),
              (status != 0, said != ""))
        if os.geteuid() == 0:
            open_up(d.root)
            status, said = sh(run, MINIMAL, user=OTHER)
            check(f"{where}: run by another account, which cannot tell: said, not 0", (True, True),
                  (status != 0, said != ""))
        for pid in (d.proc.pid, d.server):
            os.kill(pid, signal.SIGKILL)
        d.proc.wait(30)
        ended(d.server)
        check(f"{where}: server and watcher killed: 0, nothing said", (0, ""), sh(run, MINIMAL))
    finally:
        d.stop()


FUNCTION = re.compile(r"(?ms)^(\w+)\(\) *\{[^\n]*\n.*?^\}$")


def functions(found):
    """{name: [(where, text)]} of the shell functions the script steps define that signal a
    daemon, the comment after the opening brace left out."""
    defined = {}
    for where, kind, block in found:
        if kind != "script":
            continue
        for m in FUNCTION.finditer(block):
            if re.search(r"\bkill\b", m.group(0)):
                text = re.sub(r"^(\w+\(\) *\{)[^\n]*", r"\1", m.group(0))
                defined.setdefault(m.group(1), []).append((where, text))
    return defined


def placeholder_calls(name):
    """The calls of a function that the notes give for the layouts' roots."""
    calls = []
    for doc in documents():
        for _, block in fenced(open(os.path.join(SRC, doc), encoding="utf-8").read()):
            calls += [line for line in block.splitlines() if line.startswith(name + " ")
                      and re.search(r"<(install|plug-in) root>", line)]
    return calls


def script_step(work, name, definitions):
    """A shell function for scripts that signals a daemon by its PID file: every copy the notes
    give is the same, and each call given for the layout's root, with the environment of cron,
    on a running vexgardd does what its signal does (TERM and INT stop the daemon, USR1 reopens
    its logs) with status 0; with no daemon holding the file (none, or one killed) it says so
    with status 1; a program missing or the signal refused is said with another status."""
    where, definition = definitions[0]
    for other, text in definitions[1:]:
        check(f"{other}: {name} is the one of {where}", definition, text)
    calls = placeholder_calls(name)
    check(f"{where}: {name} has calls for the layouts' roots", True, calls != [])
    for call in calls:
        d = Vexgardd(work)
        if not d.start():
            check(f"{where}: vexgardd starts", True, False)
            continue
        try:
            run = definition + "\n" + placed(call.split("#", 1)[0], d.root, d.work)
            word = SIGNAL_WORD.search(call)
            sig = word.group(1) if word else None
            label = f"{where}: {call.split('#', 1)[0].strip()}"
            status, said = sh(run, empty_path(work))
            check(f"{label}, its programs missing: said, not 0 or 1, the daemon runs on",
                  (True, True, True), (status not in (0, 1), said != "", d.alive()))
            if os.geteuid() == 0:
                open_up(d.root + "/log")
                os.chmod(d.pid_file, 0o644)
                status, said = sh(run, MINIMAL, user=OTHER)
                check(f"{label}, the signal refused (run by another account): said, not 0 or 1, not "
                      "'nothing signalled'", (True, True, False, True),
                      (status not in (0, 1), said != "", "nothing signalled" in said, d.alive()))
            if sig == "USR1":
                d.before("SIGUSR1")
            check(f"{label}: status 0, nothing said", (0, ""), sh(run, MINIMAL))
            if sig in ("TERM", "INT"):
                check(f"{label}: the daemon stops, its PID file goes", (True, False),
                      (wait_for(lambda: not d.alive(), 30), os.path.exists(d.pid_file)))
            else:
                check(f"{label}: the daemon runs on", True, d.alive())
                if sig == "USR1":
                    d.effect("SIGUSR1")
                d.proc.kill()
                d.proc.wait(30)
                status, said = sh(run, MINIMAL)
                check(f"{label}, the file a killed daemon left: status 1, said", (1, True),
                      (status, "nothing signalled" in said))
            if os.path.exists(d.pid_file):
                os.unlink(d.pid_file)
            status, said = sh(run, MINIMAL)
            check(f"{label}, no PID file: status 1, said", (1, True),
                  (status, "nothing signalled" in said))
        finally:
            d.stop()


def operators_steps(work):
    found = steps()
    kinds = [kind for _, kind, _ in found]
    check("the notes give a logrotate file and a shell function that signals a daemon",
          (True, True), ("logrotate" in kinds, functions(found) != {}))
    for name, definitions in functions(found).items():
        script_step(work, name, definitions)
    for where, kind, text in found:
        if kind == "unit":
            command = text.split("=", 1)[1].lstrip("-@:+!")
            check(f"{where}: {text.split('=', 1)[0]} names its program by its path", True,
                  command.startswith("/"))
        elif kind == "cron":
            check(f"{where}: a cron line this test runs", "run", f"not run: {text}")
        elif kind == "logrotate":
            roots = [r for r in ("<install root>", "<plug-in root>") if r in text]
            check(f"{where}: the logrotate file is for the layouts' roots", True, roots != [])
            if "<install root>" in text:
                vexgardd_rotation(work, where, text)
            if "<plug-in root>" in text:
                plugin_rotation(work, where, text)
            for script in scripts_of(text):
                if "<install root>" in script:
                    vexgardd_script_failures(work, where, script)
                elif "<plug-in root>" in script:
                    plugin_script_failures(work, where, script)
                else:
                    check(f"{where}: a script for one of the roots", True, False)


DAEMONS = {"vexgardd": Vexgardd, "kswebgtw -foreground": Server, "kswebgtw": Watcher,
           "ksksvd": Ksksvd, "iis-standin": Standin}


def main():
    table = signals_table()
    check("the table has a row for each daemon", sorted(DAEMONS), sorted(table))
    work = work_dir("signals_test.")
    try:
        for daemon, cells in table.items():
            kind = DAEMONS.get(daemon)
            if kind is None:
                continue
            for name, cell in cells.items():
                d = kind(work)
                try:
                    if not d.start():
                        check(f"{daemon}: starts", True, False)
                        print(open(os.path.join(d.work, "out")).read()[-2000:])
                        continue
                    if hasattr(d, "before"):
                        d.before(name)
                    d.proc.send_signal(getattr(signal, name))
                    label = f"{daemon} {name} ({' '.join(cell.split()[:3]).rstrip(':,')})"
                    if cell.startswith("stops"):
                        try:
                            code = d.proc.wait(30)
                        except subprocess.TimeoutExpired:
                            code = "still running"
                        check(f"{label}: exit status", 0, code)
                        if d.pid_file:
                            check(f"{label}: the PID file goes", False, os.path.exists(d.pid_file))
                    elif cell.startswith("ends"):
                        try:
                            code = d.proc.wait(30)
                        except subprocess.TimeoutExpired:
                            code = "still running"
                        check(f"{label}: dies of the signal", -getattr(signal, name), code)
                        if hasattr(d, "ended"):
                            d.ended(name)
                    else:
                        time.sleep(1)
                        check(f"{label}: still runs and serves", (True, True),
                              (d.alive(), d.alive() and d.serves()))
                        if d.alive():
                            d.effect(name)
                finally:
                    d.stop()
        operators_steps(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
