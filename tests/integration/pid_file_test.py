#!/usr/bin/env python3
"""Process control by PID file acts only on the daemon that holds the file's lock. A PID file
left by a crash names a process that ended, whose number another process may hold by now: a
`sleep` of this test stands in for it. Every way the tree signals or removes by a PID file:

- `vexgardd -restart` with no daemon running and the file naming the sleep: nothing stopped,
  nothing started, exit 2; with the daemon running, a name that is not the instance file's is
  refused the same way, the instance's own name takes over;
- the stop of vexgardd and of ksksvd after their PID file was replaced by one naming the sleep:
  the foreign file stays;
- docs/operators.md's `ks_signal` and its logrotate `postrotate` on the stale file: the sleep
  lives, `ks_signal` says so with status 1; on the running daemon they signal it.

    pid_file_test.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys

from checks import answers, check, free_port, summary, wait_for, work_dir

SRC, BUILD = sys.argv[1:3]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def ours(pid):
    """Whether the process is one of the daemons (the test kills only those it started)."""
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe")) in ("vexgardd", "ksksvd")
    except OSError:
        return False


def text(path):
    try:
        return open(path).read()
    except OSError:
        return None


def replace(path, content):
    """Puts another file in the path's place, as a second program writing it would."""
    open(path + ".new", "w").write(content)
    os.rename(path + ".new", path)


def docs():
    return open(os.path.join(SRC, "docs/operators.md"), encoding="utf-8").read()


def ks_signal():
    """The notes' ks_signal function, from the code block that defines it."""
    section = docs().split("## Signals and log rotation", 1)[1]
    block = re.search(r"```\n(ks_signal\(\) \{.*?\n\})\n", section, re.S)
    return block.group(1)


def postrotate(root):
    """The notes' logrotate postrotate script, for the install root."""
    section = docs().split("Log rotation, as a `logrotate` file", 1)[1]
    script = re.search(r"postrotate\n(.*?)\n\s*endscript", section, re.S).group(1)
    return script.replace("<install root>", root)


def sh(script):
    return subprocess.run(["sh", "-c", script], capture_output=True, text=True, timeout=60)


class Vexgardd:
    def __init__(self, work):
        self.port = free_port()
        self.root = os.path.join(work, "vexgardd")
        subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), self.root,
                        str(self.port), "0", BUILD], check=True, capture_output=True)
        self.conf = os.path.join(self.root, "etc/vexgardd-default.conf")
        self.pid_file = os.path.join(self.root, "log/vexgardd-default.pid")
        self.env = dict(os.environ, KS_INSTALL_ROOT=self.root)

    def run(self, *args):
        """vexgardd in the background mode: the command returns once the daemon serves."""
        return subprocess.run([os.path.join(self.root, "bin/vexgardd"), "-config", self.conf,
                               *args], env=self.env, capture_output=True, text=True, timeout=90)

    def pid(self):
        t = text(self.pid_file)
        return int(t) if t and t.strip().isdigit() else 0


def restart_cases(d, stranger):
    replace(d.pid_file, f"{stranger}\n")
    r = d.run("-restart", "default")
    check("-restart, no daemon, the file naming another process: exit 2, said", (2, True),
          (r.returncode, "nothing was stopped" in r.stderr))
    check("... the other process lives, the file is left, no daemon started",
          (True, f"{stranger}\n", False), (alive(stranger), text(d.pid_file), answers(d.port)))
    os.unlink(d.pid_file)

    started = d.run()
    check("vexgardd starts in the background", 0, started.returncode)
    first = d.pid()
    r = d.run("-restart", "nosuch")
    check("-restart nosuch: refused, exit 2, said", (2, True),
          (r.returncode, "not 'nosuch': nothing was stopped" in r.stderr))
    check("... the daemon still runs, its PID file unchanged", (True, first),
          (alive(first) and answers(d.port), d.pid()))
    r = d.run("-restart", "default")
    second = d.pid()
    check("-restart default: the daemon that holds the file is stopped, the new one serves",
          (0, True, True, True),
          (r.returncode, wait_for(lambda: not alive(first), 30),
           second not in (0, first), answers(d.port)))
    if r.returncode != 0:
        print(r.stderr[-2000:])
    return second


def stop_with_foreign_file(name, pid, pid_file, stranger):
    """The daemon's PID file replaced by one naming the stranger, then the daemon stopped."""
    replace(pid_file, f"{stranger}\n")
    os.kill(pid, signal.SIGTERM)
    check(f"{name} stops with a foreign PID file", True, wait_for(lambda: not alive(pid), 30))
    check(f"... the foreign file stays, its process lives", (f"{stranger}\n", True),
          (text(pid_file), alive(stranger)))


def main():
    work = work_dir("pid_file_test.")
    stranger = subprocess.Popen(["sleep", "600"])
    procs = []
    try:
        d = Vexgardd(work)
        daemon = restart_cases(d, stranger.pid)
        procs.append(daemon)

        # The notes' checks, on a stale file naming the stranger and on the running daemon.
        stale = os.path.join(work, "stale.pid")
        open(stale, "w").write(f"{stranger.pid}\n")
        for sig in ("TERM", "USR1", "KILL"):
            r = sh(f"{ks_signal()}\nks_signal {sig} {stale}")
            check(f"ks_signal {sig} on a stale file: status 1, said, the process lives",
                  (1, True, True), (r.returncode, "nothing signalled" in r.stderr,
                                    alive(stranger.pid)))
        stale_root = os.path.join(work, "stale-root")
        os.makedirs(os.path.join(stale_root, "log"))
        shutil.copy(stale, os.path.join(stale_root, "log/vexgardd-default.pid"))
        r = sh(postrotate(stale_root))
        check("logrotate's postrotate on a stale file: the process lives", (0, True),
              (r.returncode, alive(stranger.pid)))
        r = sh(postrotate(d.root))
        check("logrotate's postrotate on the running daemon: it lives and serves",
              (0, True, True), (r.returncode, alive(daemon), answers(d.port)))
        r = sh(f"{ks_signal()}\nks_signal TERM {d.pid_file}")
        check("ks_signal TERM on the running daemon stops it, its PID file gone", (0, True, False),
              (r.returncode, wait_for(lambda: not alive(daemon), 30), os.path.exists(d.pid_file)))

        # Each daemon's stop removes only the PID file it locked.
        started = d.run()
        check("vexgardd starts again", 0, started.returncode)
        procs.append(d.pid())
        stop_with_foreign_file("vexgardd", d.pid(), d.pid_file, stranger.pid)
        port = free_port()
        ksksvd_pid_file = os.path.join(work, "ksksvd.pid")
        conf = os.path.join(work, "ksksvd.conf")
        open(conf, "w").write(f"[ksksvd]\nlisten = 127.0.0.1:{port}\n"
                              f"pid-file = {ksksvd_pid_file}\nallow-plain-http = yes\n")
        # The detached daemon keeps the command's output: a file, not a pipe to wait on.
        with open(os.path.join(work, "ksksvd.out"), "w") as out:
            r = subprocess.run([os.path.join(BUILD, "programs/ksksvd/ksksvd"), "-config", conf],
                               stdout=out, stderr=out, timeout=60)
        check("ksksvd starts in the background", 0, r.returncode)
        ksksvd = int(text(ksksvd_pid_file) or 0)
        procs.append(ksksvd)
        stop_with_foreign_file("ksksvd", ksksvd, ksksvd_pid_file, stranger.pid)
    finally:
        for pid in procs:
            if pid > 0 and alive(pid) and ours(pid):
                os.kill(pid, signal.SIGKILL)
        stranger.kill()
        stranger.wait()
        shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
