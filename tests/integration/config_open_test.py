#!/usr/bin/env python3
"""Every program that reads a configuration or stanza file named on its command line, by the
environment or by the settings says why it cannot open it: for a directory, an unreadable file
and a missing one the first word about the file is the open error with the system's reason
(its text, or its number where the message carries the number), never a later "missing
item", an empty file's parse error or a message repeated inside itself; a configuration file
ends the program with a status other than 0. The settings file and the trace settings count as
empty when they are missing (they are optional); the other two kinds are said.

The unreadable file is mode 000; run as root, the program runs without the capabilities that
read past a file's mode.

    config_open_test.py SOURCE_DIR BUILD_DIR
"""
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from checks import check, free_port, summary

SRC, BUILD = sys.argv[1:3]
PROGRAMS = {
    "vexgardd": "programs/vexgardd/vexgardd",
    "ksksvd": "programs/ksksvd/ksksvd",
    "kswebgtw": "programs/kswebgtw/kswebgtw",
    "iis-standin": "programs/iis-standin/iis-standin",
    "ksgtwcfg-cl": "webplugin/config/ksgtwcfg-cl",
    "ksadmin": "programs/ksadmin/ksadmin",
}
# A message about an entry or a stanza that is not there, or a parse of an empty file.
LATER = re.compile(r"NTXKQ0155E|NTXKQ0156E|has no stanza|has no entry|no element found|"
                   r"could not be read\.")
REPEATED = re.compile(r"\b([A-Z]{5}\d{4}[EWI])\b.*\b\1\b")


def env_file(path):
    env = {}
    for line in open(path):
        m = re.match(r"export (\w+)='(.*)'$", line.strip())
        if m:
            env[m.group(1)] = m.group(2)
    return env


def main():
    work = tempfile.mkdtemp(prefix="config_open_test.")
    try:
        vx, pl = os.path.join(work, "vx"), os.path.join(work, "pl")
        # (the daemon stays root, so that the files of the test's own directories are the
        # ones it opens, each refused for its own reason)
        subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), vx, str(free_port()),
                        "0", BUILD], check=True, capture_output=True,
                       env=dict(os.environ, KS_UNIX_USER="root"))
        subprocess.run([os.path.join(SRC, "scripts/demo-plugin-layout.sh"), pl, BUILD,
                        f"open.{os.getpid()}"], check=True, capture_output=True)
        password = os.path.join(work, "pw")
        with open(os.open(password, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("secret\n")
        vx_env = {"KS_INSTALL_ROOT": vx}
        pl_env = env_file(os.path.join(pl, "env.sh"))
        conf = os.path.join(vx, "etc/vexgardd-default.conf")
        gtw_conf = os.path.join(pl, "etc/kswebgtw.conf")
        admin = ["-u", "sec_master", "-P", password]
        # name | command line ("FILE" the file, or None where the file is in a fixed place) |
        # environment ("FILE" likewise) | the file's fixed place | a configuration (the status
        # is not 0) | a missing file counts as empty
        cases = [
            ("vexgardd -config", ["vexgardd", "-config", "FILE", "-foreground"], vx_env, None,
             True, False),
            ("vexgardd's [ksauthzn] policy-file", ["vexgardd", "-config", conf, "-foreground"],
             dict(vx_env, KS_KSAUTHZN_POLICY_FILE="FILE"), None, True, False),
            ("vexgardd's trace settings", ["vexgardd", "-config", conf, "-foreground"],
             dict(vx_env, KS_TRACE_SETTINGS="FILE"), None, False, True),
            ("ksksvd -config", ["ksksvd", "-config", "FILE", "-foreground"], {}, None, True,
             False),
            ("kswebgtw's kswebgtw.conf", ["kswebgtw", "-foreground"], pl_env, gtw_conf, True,
             False),
            ("kswebgtw -status's kswebgtw.conf", ["kswebgtw", "-status"], pl_env, gtw_conf, True,
             False),
            ("iis-standin's site file", ["iis-standin", "FILE"], pl_env, None, True, False),
            ("ksgtwcfg-cl -rspfile", ["ksgtwcfg-cl", "-action", "config", "-rspfile", "FILE",
                                      "-interactive", "no"], {}, None, True, False),
            ("ksadmin -i", ["ksadmin", *admin, "-i", "FILE", "server", "listtasks", "x"], vx_env,
             None, True, False),
            ("ksadmin -f", ["ksadmin", *admin, "-f", "a=FILE", "server", "listtasks", "x"],
             vx_env, None, True, False),
            ("ksadmin's [ksira] registry-file", ["ksadmin", *admin, "server", "listtasks", "x"],
             dict(vx_env, KS_KSIRA_REGISTRY_FILE="FILE"), None, True, False),
            ("ksadmin's settings file", ["ksadmin", *admin, "server", "listtasks", "x"],
             dict(vx_env, KS_SETTINGS_FILE="FILE"), None, False, True),
        ]
        root = os.geteuid() == 0
        kinds = [("a directory", errno.EISDIR), ("an unreadable file", errno.EACCES),
                 ("a missing file", errno.ENOENT)]
        for name, argv, env, place, configuration, optional in cases:
            for kind, error in kinds:
                if place is not None:
                    shutil.move(place, place + ".kept")
                    path = place
                else:
                    path = os.path.join(tempfile.mkdtemp(dir=work), "file.conf")
                if error == errno.EISDIR:
                    os.mkdir(path)
                elif error == errno.EACCES:
                    with open(path, "w") as f:
                        f.write("[server]\n")
                    os.chmod(path, 0)
                program = [os.path.join(BUILD, PROGRAMS[argv[0]])] + [
                    a.replace("FILE", path) for a in argv[1:]]
                if root and error == errno.EACCES:
                    program = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search",
                               *program]
                run_env = {"PATH": "/usr/bin:/bin",
                           **{k: v.replace("FILE", path) for k, v in env.items()}}
                out, status = run(program, run_env, error, path)
                said = [line for line in out.splitlines() if path in line]
                reason = (os.strerror(error), f", {error})")
                label = f"{name}, {kind}"
                if optional and error == errno.ENOENT:
                    check(f"{label}: counts as empty, nothing said of it", [], said)
                    continue
                first = said[0] if said else ""
                check(f"{label}: the first word about it is the open error", True,
                      any(r in first for r in reason))
                check(f"{label}: no missing entry or empty parse said of it", [],
                      [line for line in out.splitlines() if LATER.search(line)])
                check(f"{label}: no message repeated inside itself", [],
                      [line for line in out.splitlines() if REPEATED.search(line)])
                if configuration:
                    check(f"{label}: the status is not 0", True, status not in (0, None))
                if error == errno.EISDIR:
                    os.rmdir(path)
                elif os.path.exists(path):
                    os.unlink(path)
                if place is not None:
                    shutil.move(place + ".kept", place)
                if not said or not any(r in first for r in reason):
                    print(out[-3000:])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return summary()


def run(program, env, error, path):
    """The program's output (both streams) and its status; one that keeps running (a warning
    only) is stopped once it has said something of the file or served for a while."""
    log = tempfile.TemporaryFile(mode="w+")
    p = subprocess.Popen(program, env=env, stdin=subprocess.DEVNULL, stdout=log,
                         stderr=subprocess.STDOUT, text=True)
    end = time.monotonic() + 60
    while p.poll() is None and time.monotonic() < end:
        log.seek(0)
        text = log.read()
        if path in text and (os.strerror(error) in text or "Server ready" in text):
            break
        if "Server ready" in text:
            break
        time.sleep(0.1)
    status = p.poll()
    if status is None:
        p.terminate()
        p.wait(30)
    log.seek(0)
    return log.read(), status


if __name__ == "__main__":
    sys.exit(main())
