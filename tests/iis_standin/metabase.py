#!/usr/bin/env python3
"""Edits the IIS stand-in host's metabase file for tests.

  metabase.py FILE add-site NAME [--id N] [--host HOST] [--root DIR] [--forward PREFIX,PORT]...
  metabase.py FILE add-forward NAME PREFIX PORT
  metabase.py FILE drop-modules

A new site gets the next free number unless --id names one; its binding answers HOST (any
host without one); --root sets the physical directory of "/". Without it the site gets a
directory of its own, NAME beside the first site's, holding a copy of that site's index.html:
two sites over one directory would serve each other's files, which the other's policy protects.
add-forward hands requests below PREFIX of the site named NAME to 127.0.0.1:PORT.
drop-modules removes the native modules, so the host serves its sites alone.
"""
import argparse
import os
import shutil
import sys
import xml.etree.ElementTree as ET


def node(parent, cls, name):
    n = ET.SubElement(parent, "node")
    n.set("class", cls)
    n.set("name", name)
    return n


def prop(parent, name, type_, value=None, items=()):
    p = ET.SubElement(parent, "property")
    p.set("name", name)
    p.set("type", type_)
    if value is not None:
        p.set("value", value)
    for v in items:
        ET.SubElement(p, "item").set("value", v)
    return p


def child(parent, name):
    for n in parent.findall("node"):
        if n.get("name", "").lower() == name.lower():
            return n
    return None


def sites(w3svc):
    return [n for n in w3svc.findall("node") if n.get("class") == "IIsWebServer"]


def comment(site):
    for p in site.findall("property"):
        if p.get("name") == "ServerComment":
            return p.get("value")
    return None


def add_forward(site, prefix, port):
    for p in site.findall("property"):
        if p.get("name") == "KSForwards":
            ET.SubElement(p, "item").set("value", f"{prefix},{port}")
            return
    prop(site, "KSForwards", "list", items=[f"{prefix},{port}"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    sub = ap.add_subparsers(dest="command", required=True)
    s = sub.add_parser("add-site")
    s.add_argument("name")
    s.add_argument("--id", type=int)
    s.add_argument("--host", default="")
    s.add_argument("--root")
    s.add_argument("--forward", action="append", default=[])
    f = sub.add_parser("add-forward")
    f.add_argument("name")
    f.add_argument("prefix")
    f.add_argument("port", type=int)
    sub.add_parser("drop-modules")
    a = ap.parse_args()

    tree = ET.parse(a.file)
    host = child(tree.getroot(), "LocalHost")
    w3svc = child(host, "W3SVC")
    if a.command == "drop-modules":
        modules = child(host, "GlobalModules")
        if modules is not None:
            host.remove(modules)
    elif a.command == "add-site":
        numbers = [int(n.get("name")) for n in sites(w3svc) if n.get("name", "").isdigit()]
        number = a.id if a.id is not None else max(numbers + [0]) + 1
        if number in numbers:
            sys.exit(f"metabase.py: site {number} exists")
        root = a.root
        if root is None:
            first = child(sites(w3svc)[0], "Root")
            first = next(p.get("value") for p in first.findall("property") if p.get("name") == "Path")
            root = os.path.join(os.path.dirname(first.rstrip("/")), a.name)
            if os.path.exists(root):
                sys.exit(f"metabase.py: {root} exists")
            os.makedirs(root)
            if os.path.isfile(os.path.join(first, "index.html")):
                shutil.copy(os.path.join(first, "index.html"), root)
        site = node(w3svc, "IIsWebServer", str(number))
        prop(site, "ServerComment", "string", a.name)
        prop(site, "ServerBindings", "list", items=[f":80:{a.host}"])
        for fw in a.forward:
            prefix, port = fw.rsplit(",", 1)
            add_forward(site, prefix, int(port))
        prop(node(site, "IIsWebVirtualDir", "Root"), "Path", "string", root)
    else:
        match = [n for n in sites(w3svc) if comment(n) == a.name]
        if not match:
            sys.exit(f"metabase.py: no site named {a.name}")
        add_forward(match[0], a.prefix, a.port)
    ET.indent(tree, "  ")
    tree.write(a.file, encoding="UTF-8", xml_declaration=True)


if __name__ == "__main__":
    main()
