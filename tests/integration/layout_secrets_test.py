#!/usr/bin/env python3
"""Every layout script, each run twice on new roots under the umask 022: no registry holds a
known password outside the demos' roots, no hash of one root is another's (each user's salt is
drawn at lay-out, 100000 iterations), and every file that holds a password, a hash, a key or a
stash is owner-only. The demonstration users alice and bob ("secret") are in the demos' roots
only (scripts/demo lays out with KS_DEMO_USERS=yes, scripts/demo plugin with
demo-plugin-layout.sh). No file the tree ships under data/ holds a password hash. Each root of
the reverse proxy's layout gets a session replica name of its own.

    layout_secrets_test.py SOURCE_DIR BUILD_DIR
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys

from checks import check, free_port, summary, work_dir

SRC, BUILD = sys.argv[1:3]
HASH = re.compile(r"\$pbkdf2-sha256\$(\d+)\$([0-9a-f]+)\$([0-9a-f]+)")
# What marks a file as holding a secret: its name, or what it holds (a password hash, a value
# sealed under the root's key, a private key).
SECRET_NAME = re.compile(r"(\.(pw|key|keys|sth|kdb)|-key\.pem)$")
SECRET_TEXT = re.compile(rb"\$pbkdf2-sha256\$\d|\{ksobf\}[A-Za-z0-9+/]{8}|PRIVATE KEY-----")


def vexgardd(demo):
    def lay(root):
        env = {"KS_DEMO_USERS": "yes"} if demo else {}
        return ([os.path.join(SRC, "scripts/vexgard_layout.sh"), root, str(free_port()),
                 str(free_port()), BUILD], env, "etc/ks-registry.conf")
    return lay


def plugin_demo(root):
    return ([os.path.join(SRC, "scripts/demo-plugin-layout.sh"), root, BUILD,
             f"layout-secrets.{os.getpid()}"], {}, "etc/registry.conf")


def ksgtwcfg(root):
    return ([os.path.join(SRC, "webplugin/config/ksgtwcfg_layout.sh"), root, BUILD], {},
            "etc/ks-registry.conf")


def vrwebcfgwin(root):
    return ([os.path.join(SRC, "reverseproxy/config/vrwebcfgwin_layout.sh"), root, BUILD], {},
            "etc/ks-registry.conf")


# (name, lay-out, whether it is a demo's root)
LAYOUTS = [
    ("vexgard_layout.sh", vexgardd(False), False),
    ("scripts/demo (vexgard_layout.sh, KS_DEMO_USERS=yes)", vexgardd(True), True),
    ("scripts/demo plugin (demo-plugin-layout.sh)", plugin_demo, True),
    ("ksgtwcfg_layout.sh", ksgtwcfg, False),
    ("vrwebcfgwin_layout.sh", vrwebcfgwin, False),
]


def registry_hashes(path):
    """{user: (iterations, salt, hash)} of a registry file."""
    users, user = {}, None
    for line in open(path):
        m = re.match(r"\[user:(.*)\]$", line.strip())
        if m:
            user = m.group(1)
        h = HASH.search(line)
        if user and line.strip().startswith("password") and h:
            users[user] = (int(h.group(1)), h.group(2), h.group(3))
    return users


def stanza_value(path, stanza, key):
    current = None
    for line in open(path):
        t = line.strip()
        if t.startswith("[") and t.endswith("]"):
            current = t[1:-1]
        elif current == stanza and "=" in t and t.split("=", 1)[0].strip() == key:
            return t.split("=", 1)[1].strip()
    return None


def is_password(stored, password):
    iterations, salt, digest = stored
    return hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(salt),
                               iterations).hex() == digest


def secret_files(root):
    """The regular files of the root (links not followed) that hold a secret, with their modes."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(top, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                text = f.read()
            if SECRET_NAME.search(name) or SECRET_TEXT.search(text):
                found[os.path.relpath(path, root)] = os.stat(path).st_mode & 0o777
    return found


def main():
    work = work_dir("layout_secrets.")
    salts = {}
    try:
        for i, (name, lay, demo) in enumerate(LAYOUTS):
            hashes, replica_names = [], []
            for n in (1, 2):
                root = os.path.join(work, f"{i}.{n}")
                argv, env, registry = lay(root)
                # The umask of a new shell: the layout itself makes its secrets owner-only.
                p = subprocess.run(argv, env={**os.environ, **env}, capture_output=True,
                                   text=True, preexec_fn=lambda: os.umask(0o022))
                check(f"{name}: lays out root {n}", 0, p.returncode)
                if p.returncode != 0:
                    print(p.stdout + p.stderr)
                    continue
                secrets = secret_files(root)
                check(f"{name} {n}: the registry is among the files holding a secret", True,
                      registry in secrets)
                check(f"{name} {n}: every file holding a secret is owner-only", {},
                      {path: oct(mode) for path, mode in secrets.items() if mode & 0o077})
                instance = os.path.join(root, "etc/vexgardd-default.conf")
                if os.path.exists(instance):
                    replica_names.append(stanza_value(instance, "dsess", "dsess-replica-name"))
                    check(f"{name} {n}: the replica name is not the azn-server-name", False,
                          replica_names[-1] == stanza_value(instance, "aznapi-configuration",
                                                            "azn-server-name"))
                users = registry_hashes(os.path.join(root, registry))
                hashes.append(users)
                check(f"{name} {n}: every password hash takes 100000 iterations", {},
                      {u: h[0] for u, h in users.items() if h[0] != 100000})
                for user, h in users.items():
                    salts.setdefault(h[1], []).append(f"{name} {n} {user}")
                check(f"{name} {n}: the demonstration users, password \"secret\"",
                      ["alice", "bob"] if demo else [],
                      sorted(u for u, h in users.items() if is_password(h, "secret")))
            if replica_names:
                check(f"{name}: each root draws its own [dsess] dsess-replica-name", 2,
                      len(set(filter(None, replica_names))))
            if len(hashes) == 2:
                check(f"{name}: the two roots share no hash", [],
                      sorted(set(h[2] for h in hashes[0].values()) &
                             set(h[2] for h in hashes[1].values())))
        check("no two users of the roots share a salt", {},
              {salt: who for salt, who in salts.items() if len(who) > 1})
        shipped = subprocess.run(["grep", "-rlF", "$pbkdf2-sha256$", os.path.join(SRC, "data")],
                                 capture_output=True, text=True).stdout.split()
        check("no file under data/ holds a password hash", [], shipped)
    finally:
        if not os.environ.get("KS_TEST_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
