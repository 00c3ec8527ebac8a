#!/usr/bin/env python3
"""Checks what README.md and docs/*.md tell a reader to run or look at against the tree.

    docs_test.py SOURCE_DIR BUILD_DIR VEXGARDD KSWEBGTW IIS_STANDIN KSGTW_IIS_LS KSADMIN KSKSVD

- The first screen of README.md holds the Quick start with its commands.
- Every `scripts/...` (and `bench/...`) command named in code exists, and the words after it
  that are not numbers or placeholders occur in the script.
- Every option written after one of the programs in code is named by that program's usage, and
  every request of ksadmin (`ksadmin ... object list ...`, or `object ...` alone) is one its
  usage names.
- The look-ups of a message by number and by code find rows of every catalogue of the tree.
- Every path of the tree named in code or linked exists.
- Every path under `<install root>/` and `<plug-in root>/` exists in a root laid out by the
  layout scripts, or, for a file the programs make as they run, its name is one the laid-out
  configuration, the programs' sources or the demonstration scripts give.
"""
import os
import re
import subprocess
import sys
import tempfile

SRC, BUILD, VEXGARDD, KSWEBGTW, IIS_STANDIN, KSGTW_IIS_LS, KSADMIN, KSKSVD = sys.argv[1:9]
DOCS = ["README.md"] + sorted(
    os.path.join("docs", f) for f in os.listdir(os.path.join(SRC, "docs")) if f.endswith(".md"))
failures = []


def fail(doc, text):
    failures.append(f"{doc}: {text}")


def code_texts(markdown):
    """(line number, text) of every fenced code line and every inline code span (which may run
    over a line break)."""
    out, prose, fenced = [], [], False
    for number, line in enumerate(markdown.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            prose.append("")
        elif fenced:
            out.append((number, line))
            prose.append("")
        else:
            prose.append(line)
    text = "\n".join(prose)
    for m in re.finditer(r"`([^`]+)`", text):
        out.append((text.count("\n", 0, m.start()) + 1, m.group(1).replace("\n", " ")))
    return out


def run_usage(program, option):
    p = subprocess.run([program, option], capture_output=True, text=True, timeout=20)
    return p.stdout + p.stderr


USAGE = {
    "vexgardd": run_usage(VEXGARDD, "-help"),
    "kswebgtw": run_usage(KSWEBGTW, "-help"),
    "iis-standin": run_usage(IIS_STANDIN, "--help"),
    "ksgtw-iis-ls": run_usage(KSGTW_IIS_LS, "-help"),
    "ksadmin": run_usage(KSADMIN, "-help"),
    "ksksvd": run_usage(KSKSVD, "-help"),
}
# ksadmin's options that take a value, before its request.
KSADMIN_VALUED = {"-u", "-d", "-P", "-a", "-f", "-i", "-o"}
TOP = {d for d in os.listdir(SRC) if os.path.isdir(os.path.join(SRC, d))
       and not d.startswith(".") and not d.startswith("build")}
SEPARATORS = {"|", "||", "&&", ";", "&", "#", ">", "2>", "<"}


def shell_words(text):
    """The words of a command line up to the first separator, brackets and quotes dropped."""
    words = []
    for word in text.split():
        if word in SEPARATORS or word.startswith("#"):
            break
        words.append(word.strip("[](){}'\",.:"))
    return words


def check_commands(doc, number, text):
    words = text.split()
    for i, word in enumerate(words):
        bare = word.strip("`'\"(),:;")
        # A script of the tree, run by itself or through bash.
        m = re.fullmatch(r"(?:\./)?((?:scripts|bench)/[\w.-]+)", bare)
        if m:
            path = os.path.join(SRC, m.group(1))
            if not os.path.isfile(path):
                fail(doc, f"line {number}: {m.group(1)} does not exist")
                continue
            sourced = i > 0 and words[i - 1].strip("`'\"(") in (".", "source")
            if m.group(1).startswith("scripts/") and not sourced and not os.access(path, os.X_OK):
                fail(doc, f"line {number}: {m.group(1)} is not executable")
            body = open(path, encoding="utf-8").read()
            for arg in shell_words(" ".join(words[i + 1:])):
                if not arg or re.fullmatch(r"[\d.]+|<.*|.*>|\$.*|\.\.\.", arg):
                    continue
                if not re.search(r"(^|[^\w-])" + re.escape(arg) + r"([^\w-]|$)", body):
                    fail(doc, f"line {number}: {m.group(1)} takes no '{arg}'")
            continue
        # One of the programs, by name or by path: its options.
        name = bare.rsplit("/", 1)[-1]
        if name in USAGE and (bare == name or "/" in bare):
            for arg in shell_words(" ".join(words[i + 1:])):
                if not re.fullmatch(r"--?[A-Za-z][\w-]*", arg):
                    continue
                if not re.search(r"(^|[^\w-])" + re.escape(arg) + r"([^\w-]|$)", USAGE[name]):
                    fail(doc, f"line {number}: the usage of {name} names no {arg}")


def check_ksadmin_requests(doc, number, text):
    words = re.sub(r"<[^>]*>", "<placeholder>", text).split()
    if not words:
        return
    request = None
    if words[0] == "object" and len(words) >= 2:
        request = words[:2]
    elif words[0].rsplit("/", 1)[-1] == "ksadmin":
        rest, i = words[1:], 0
        while i < len(rest) and (rest[i].startswith("-") or rest[i] == "..."):
            i += 2 if rest[i] in KSADMIN_VALUED else 1
        request = rest[i:i + 2] if len(rest) >= i + 2 else None
    if request and not re.search(r"^\s+" + re.escape(" ".join(request)) + r"\b", USAGE["ksadmin"],
                                 re.M):
        fail(doc, f"line {number}: ksadmin has no request '{' '.join(request)}'")


def check_tree_paths(doc, number, text):
    for token in re.findall(r"[\w./@-]+", text):
        token = token.rstrip(".:")
        first = token.split("/", 1)[0]
        if "/" not in token or first not in TOP:
            continue
        if not os.path.exists(os.path.join(SRC, token)):
            fail(doc, f"line {number}: {token} does not exist")


def check_links(doc, markdown):
    base = os.path.dirname(os.path.join(SRC, doc))
    for number, line in enumerate(markdown.splitlines(), 1):
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if re.match(r"[a-z]+:", target) or target.startswith("#"):
                continue
            if not os.path.exists(os.path.join(base, target.split("#", 1)[0])):
                fail(doc, f"line {number}: the link {target} leads nowhere")


def check_quick_start(markdown):
    lines = markdown.splitlines()
    heads = [i for i, line in enumerate(lines) if line.startswith("## ")]
    start = next((i for i in heads if lines[i].strip() == "## Quick start"), None)
    if start is None or start >= 24:
        fail("README.md", "the Quick start is not on the first screen (24 lines)")
        return
    end = next((i for i in heads if i > start), len(lines))
    section = "\n".join(lines[start:end])
    commands = [t.strip() for _, t in code_texts(section)]
    for wanted in ("scripts/demo", "scripts/test", "scripts/demo plugin"):
        if wanted not in commands:
            fail("README.md", f"the Quick start lacks the command {wanted}")


# The catalogues of the tree: every file of data/msg, and every message table written out in
# the sources (rows "{0x<code>ULL, "<text>"}"). Each gives (code or None, number or None).
CATALOGUE_ROOMS = ("programs", "reverseproxy", "webplugin", "webruntime", "platform",
                   "serviceability", "sessionserver", "rba")
NUMBER = re.compile(r"\b[A-Z]{5}\d{4}[A-Z]\b")


def catalogues():
    found = {}
    msg_dir = os.path.join(SRC, "data", "msg")
    for f in sorted(os.listdir(msg_dir)):
        rows = []
        for line in open(os.path.join(msg_dir, f), encoding="utf-8"):
            if f.endswith(".txt") and re.match(r"0x[0-9A-Fa-f]{8}\t", line):
                code, ident = line.split("\t")[:2]
                rows.append((code, ident if NUMBER.fullmatch(ident) else None))
            elif f.endswith(".msg") and re.match(r"\d+ ", line):
                m = NUMBER.search(line)
                rows.append((None, m.group(0) if m else None))
        found["data/msg/" + f] = rows
    for room in CATALOGUE_ROOMS:
        for here, dirs, files in os.walk(os.path.join(SRC, room)):
            for f in files:
                if not f.endswith((".cpp", ".h")) or "test" in f:
                    continue
                text = open(os.path.join(here, f), encoding="utf-8", errors="replace").read()
                rows = [(m.group(1), (NUMBER.match(m.group(2)) or [None])[0]) for m in re.finditer(
                    r'\{\s*(0x[0-9A-Fa-f]{8})U?L?L?,\s*"((?:[^"\\]|\\.)*)"', text)]
                if rows:
                    found[os.path.relpath(os.path.join(here, f), SRC)] = rows
    return found


def check_message_lookup(doc, markdown):
    """The look-ups by number and by code that the notes give find the rows of every catalogue
    (the first, middle and last of each that has them)."""
    commands = [t for _, t in code_texts(markdown) if t.startswith("grep ")]
    by_number = next((c for c in commands if "NTXCF0525W" in c), None)
    by_code = next((c for c in commands if "0x389D520D" in c), None)
    if by_number is None or by_code is None:
        fail(doc, "no look-up of a message by number (NTXCF0525W) and by code (0x389D520D)")
        return
    for catalogue, rows in catalogues().items():
        for kind, command, sample, column in (("number", by_number, "NTXCF0525W", 1),
                                              ("code", by_code, "0x389D520D", 0)):
            values = [r[column] for r in rows if r[column] is not None]
            for value in sorted({values[0], values[len(values) // 2], values[-1]} if values else []):
                p = subprocess.run(command.replace(sample, value), shell=True, cwd=SRC,
                                   capture_output=True, text=True, timeout=20)
                if catalogue not in p.stdout or value.lower() not in p.stdout.lower():
                    fail(doc, f"the look-up by {kind} does not find {value} of {catalogue}")


# Text files whose names the programs use for files they make as they run.
def names_in(directory, suffixes):
    text = []
    for here, dirs, files in os.walk(directory):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for f in files:
            if f.endswith(suffixes):
                try:
                    text.append(open(os.path.join(here, f), encoding="utf-8",
                                     errors="replace").read())
                except OSError:
                    pass
    return "\n".join(text)


def check_root_paths(doc, number, text, roots, known):
    for which, rel in re.findall(r"<(install root|plug-in root)>/([^\s`,;()'\"]*)", text):
        rel = rel.rstrip(".:")
        if not rel or "<" in rel or "*" in rel:
            continue
        if os.path.exists(os.path.join(roots[which], rel)):
            continue
        name = rel.rstrip("/").rsplit("/", 1)[-1]
        needle = "/" + name + "/" if rel.endswith("/") else name
        if needle not in known[which]:
            fail(doc, f"line {number}: <{which}>/{rel} is neither laid out nor named by the code")


def main():
    with tempfile.TemporaryDirectory(prefix="docs_test.") as tmp:
        os.chmod(tmp, 0o711)  # the layout's account (laid out by root) passes through
        install, plugin = os.path.join(tmp, "install"), os.path.join(tmp, "plugin")
        subprocess.run([os.path.join(SRC, "scripts/vexgard_layout.sh"), install, "8080", "8443",
                        BUILD], check=True, capture_output=True)
        subprocess.run([os.path.join(SRC, "scripts/demo-plugin-layout.sh"), plugin, BUILD,
                        "docs.test"], check=True, capture_output=True)
        sources = "\n".join(names_in(os.path.join(SRC, d), (".cpp", ".h"))
                            for d in ("programs", "reverseproxy", "webplugin", "webruntime",
                                      "platform", "serviceability", "sessionserver"))
        # The demonstration scripts name the files they make beside the servers' own.
        scripts = "\n".join(open(os.path.join(SRC, "scripts", f), encoding="utf-8").read()
                            for f in os.listdir(os.path.join(SRC, "scripts"))
                            if os.path.isfile(os.path.join(SRC, "scripts", f)))
        sources += scripts
        roots = {"install root": install, "plug-in root": plugin}
        known = {"install root": names_in(install, (".conf", ".template")) + sources,
                 "plug-in root": names_in(plugin, (".conf", ".xml", ".sh")) + sources}
        for doc in DOCS:
            path = os.path.join(SRC, doc)
            if not os.path.isfile(path):
                fail(doc, "missing")
                continue
            markdown = open(path, encoding="utf-8").read()
            if doc == "README.md":
                check_quick_start(markdown)
            if doc == os.path.join("docs", "operators.md"):
                check_message_lookup(doc, markdown)
            check_links(doc, markdown)
            for number, text in code_texts(markdown):
                check_commands(doc, number, text)
                check_ksadmin_requests(doc, number, text)
                check_tree_paths(doc, number, text)
                check_root_paths(doc, number, text, roots, known)
    for f in failures:
        print("FAIL", f)
    print(f"{len(DOCS)} documents checked, {len(failures)} faults")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
