"""What the Python end-to-end tests share: result lines with their failures counted, work
directories, free loopback ports, waiting for a condition and for a listener."""
import os
import socket
import subprocess
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = []


def check(name, want, got):
    if want == got:
        print(f"ok   {name}")
    else:
        print(f"FAIL {name}: expected {want!r}, got {got!r}")
        failures.append(name)


def summary():
    """The last line of a run and its exit status."""
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed")
    return 1 if failures else 0


def work_dir(prefix=None, parent=None):
    """A temporary directory of the test's own that other accounts may pass through (not list):
    a root laid out there by root runs its daemon as the layout's unprivileged account."""
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    os.chmod(path, 0o711)
    return path


def free_port():
    return int(subprocess.check_output([os.path.join(SRC, "scripts/free_port")], text=True))


def wait_for(test, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.05)
    return test()


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False
