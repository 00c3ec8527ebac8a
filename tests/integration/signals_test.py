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

Then the notes' logrotate file, run by logrotate on a vexgardd started in the background: the
request and server logs rotated, the request before in the rotated log, the one after in a new
one; and on the watching kswebgtw with the stand-in and the IIS module: their logs rotated
without a line lost, the lines after in new ones.

    signals_test.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from checks import answers, check, failures, free_port, summary, wait_for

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
        self.work = tempfile.mkdtemp(dir=work)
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


def logrotate_example(work):
    """The notes' logrotate file, its placeholders set, run once by logrotate."""
    text = open(os.path.join(SRC, "docs/operators.md"), encoding="utf-8").read()
    block = text.split("Log rotation, as a `logrotate` file", 1)[1].split("```", 2)[1]
    d = Vexgardd(work)
    d.port = free_port()
    d.root = os.path.join(d.work, "root")
    subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), d.root, str(d.port), "0",
                    BUILD], check=True, capture_output=True)
    conf = os.path.join(d.root, "etc/vexgardd-default.conf")
    text = open(conf).read()
    open(conf, "w").write(re.sub(r"(?m)^flush-time = .*$", "flush-time = 1", text))
    rotate = os.path.join(d.work, "ks.logrotate")
    open(rotate, "w").write(block.replace("<install root>", d.root)
                            .replace("<plug-in root>", os.path.join(d.work, "plugin")))
    requests = os.path.join(d.root, "www-default/log/request.log")
    server_log = os.path.join(d.root, "log/msg__vexgardd-default.log")
    pid_file = os.path.join(d.root, "log/vexgardd-default.pid")
    env = dict(os.environ, KS_INSTALL_ROOT=d.root)
    started = subprocess.run([os.path.join(d.root, "bin/vexgardd"), "-config", conf], env=env,
                             capture_output=True, text=True, timeout=60)
    check("logrotate: vexgardd starts in the background", 0, started.returncode)
    if started.returncode != 0:
        print(started.stderr[-2000:])
        return
    pid = int(open(pid_file).read())
    try:
        get(d.port, "/before-rotation")
        wait_for(lambda: os.path.exists(requests) and "/before-rotation" in open(requests).read())
        ran = subprocess.run(["logrotate", "-f", "-s", os.path.join(d.work, "state"), rotate],
                             capture_output=True, text=True, timeout=60)
        check("logrotate: the notes' file runs", (0, ""), (ran.returncode, ran.stderr))
        get(d.port, "/after-rotation")
        check("logrotate: the request after the rotation goes to a new request log", True,
              wait_for(lambda: os.path.exists(requests)
                       and "/after-rotation" in open(requests).read()))
        rotated = open(requests + ".1").read() if os.path.exists(requests + ".1") else ""
        check("logrotate: the rotated request log keeps the one before, no later one",
              (True, False), ("/before-rotation" in rotated, "/after-rotation" in rotated))
        check("logrotate: the server log rotated and open again", (True, True),
              (os.path.exists(server_log + ".1"), wait_for(lambda: os.path.exists(server_log))))
    finally:
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30)


def plugin_logrotate_example(work):
    """The notes' logrotate file run by logrotate on the plug-in's logs: the watching kswebgtw and
    the stand-in with the IIS module on one plug-in root. The lines before the rotation stay in
    the rotated files, those after go to new ones, and both kswebgtw processes write to the new
    log."""
    text = open(os.path.join(SRC, "docs/operators.md"), encoding="utf-8").read()
    block = text.split("Log rotation, as a `logrotate` file", 1)[1].split("```", 2)[1]
    d = Watcher(work)
    host = None
    try:
        if not d.start():
            check("plug-in logrotate: kswebgtw starts", True, False)
            return
        logs = os.path.join(d.root, "log")
        server_log = os.path.join(logs, "msg__kswebgtw.log")
        module_log = os.path.join(logs, "msg__kswebgtw-iis.log")
        host = subprocess.Popen([os.path.join(BUILD, "programs/iis-standin/iis-standin"),
                                 os.path.join(d.root, "etc/sites.xml")], env=d.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        check("plug-in logrotate: the stand-in starts", True,
              host.stdout.readline().startswith("PORT "))
        wait_for(lambda: os.path.exists(module_log) and os.path.getsize(module_log) > 0)
        before = {log: open(log).read() for log in (server_log, module_log)}
        rotate = os.path.join(d.work, "ks.logrotate")
        open(rotate, "w").write(block.replace("<install root>", os.path.join(d.work, "none"))
                                .replace("<plug-in root>", d.root))
        env = dict(os.environ, PATH=os.path.join(BUILD, "programs/kswebgtw") + ":" +
                   os.environ.get("PATH", ""))
        ran = subprocess.run(["logrotate", "-f", "-s", os.path.join(d.work, "state"), rotate],
                             env=env, capture_output=True, text=True, timeout=60)
        check("plug-in logrotate: the notes' file runs", (0, ""), (ran.returncode, ran.stderr))
        for log in (server_log, module_log):
            rotated = open(log + ".1").read() if os.path.exists(log + ".1") else ""
            check(f"plug-in logrotate: {os.path.basename(log)}.1 holds every line before",
                  True, before[log] != "" and rotated.startswith(before[log]))
        check("plug-in logrotate: the watcher and its server write to the new log", True,
              wait_for(lambda: writes_to(d.proc.pid, server_log)
                       and writes_to(d.server, server_log), 10))
        # The stops write their lines, which go to the new files.
        host.terminate()
        host.wait(30)
        d.stop()
        for log in (server_log, module_log):
            rotated = open(log + ".1").read() if os.path.exists(log + ".1") else ""
            check(f"plug-in logrotate: the lines after go to a new {os.path.basename(log)} only",
                  (True, True), (os.path.exists(log) and os.path.getsize(log) > 0,
                                 rotated == before[log]))
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait()
        d.stop()


DAEMONS = {"vexgardd": Vexgardd, "kswebgtw -foreground": Server, "kswebgtw": Watcher,
           "ksksvd": Ksksvd, "iis-standin": Standin}


def main():
    table = signals_table()
    check("the table has a row for each daemon", sorted(DAEMONS), sorted(table))
    work = tempfile.mkdtemp(prefix="signals_test.")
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
        logrotate_example(work)
        plugin_logrotate_example(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
