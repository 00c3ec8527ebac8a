#!/usr/bin/env python3
"""Checks shared libraries of the build as the dynamic linker sees them.

Every library named resolves all of its names (ldd -r) and finds every library it needs;
among the build's own libraries that they load, no exported name is defined twice, so a
process holds one copy of each library's state.
"""
import os
import subprocess
import sys


def loaded_objects(lib):
    out = subprocess.run(["ldd", "-r", lib], capture_output=True, text=True)
    problems = [l.strip() for l in (out.stdout + out.stderr).splitlines()
                if "undefined symbol" in l or "not found" in l]
    paths = []
    for line in out.stdout.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and parts[1].strip().startswith("/"):
            paths.append(parts[1].split("(")[0].strip())
    return problems, paths


def defined_names(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True,
                         check=True)
    names = set()
    for line in out.stdout.splitlines():
        parts = line.split()
        # Strong definitions only: code, data, read-only data, uninitialised data.
        if len(parts) == 3 and parts[1] in "TDBR":
            names.add(parts[2])
    return names


def main():
    build_dir = os.path.realpath(sys.argv[1])
    libs = sys.argv[2:]
    failures = []
    ours = set()
    for lib in libs:
        problems, paths = loaded_objects(lib)
        failures += ["%s: %s" % (lib, p) for p in problems]
        ours.add(os.path.realpath(lib))
        ours.update(os.path.realpath(p) for p in paths
                    if os.path.realpath(p).startswith(build_dir + os.sep))
    where = {}
    for lib in sorted(ours):
        for name in defined_names(lib):
            where.setdefault(name, []).append(os.path.basename(lib))
    for name, found in sorted(where.items()):
        if len(found) > 1:
            failures.append("%s is defined in %s" % (name, ", ".join(found)))
    for lib in sorted(ours):
        print("loaded:", lib)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
