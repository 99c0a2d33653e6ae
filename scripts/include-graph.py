#!/usr/bin/env python3
"""The folder-level include graph of the C++ sources, and the layering rules it must keep.

  scripts/include-graph.py            prints the graph in DOT (pipe into `dot -Tsvg`)
  scripts/include-graph.py --check    exits 1 and names every include that breaks a rule

A node is a base (bases/<name>, with bases/webrtc/rtc on its own), app, an addon
(addons/<Name>) or a tool (tools/<name>).
"""
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIRS = ("bases", "app", "addons", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Each base may include only the bases listed before it here (and itself).
BASE_ORDER = ["util", "kernel", "progress", "reader", "crypto", "e2ee", "server", "tunnel", "downloader",
              "webrtc/rtc", "webrtc"]
# Pairs that are at the same level and must not know each other.
APART = {("server", "tunnel"), ("tunnel", "server"), ("progress", "reader"), ("reader", "progress"),
         ("progress", "crypto"), ("crypto", "progress"), ("reader", "crypto"), ("crypto", "reader"),
         ("webrtc/rtc", "downloader"), ("webrtc/rtc", "server"), ("webrtc/rtc", "tunnel"),
         ("webrtc/rtc", "e2ee"), ("webrtc/rtc", "reader"), ("webrtc/rtc", "progress"), ("webrtc/rtc", "crypto")}


def node_of(path):
    parts = path.split("/")
    if parts[0] == "bases" and len(parts) > 2:
        if parts[1] == "webrtc" and len(parts) > 3 and parts[2] == "rtc":
            return "webrtc/rtc"
        return parts[1]
    if parts[0] in ("addons", "tools") and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    if parts[0] == "app":
        return "app"
    return None


def edges():
    found = defaultdict(list)
    for top in SOURCE_DIRS:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), ROOT)
                source = node_of(path)
                with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                    for target_path in INCLUDE.findall(f.read()):
                        target = node_of(target_path)
                        if source and target and source != target:
                            found[(source, target)].append(path + " -> " + target_path)
    return found


def rank(node):
    if node in BASE_ORDER:
        return BASE_ORDER.index(node)
    return {"app": 100}.get(node, 200)  # addons and tools sit above app


def violations(found):
    out = []
    for (source, target), where in sorted(found.items()):
        broken = None
        if source in BASE_ORDER and target not in BASE_ORDER:
            broken = "a base includes " + target
        elif (source, target) in APART:
            broken = source + " and " + target + " must not know each other"
        elif source in BASE_ORDER and rank(target) > rank(source):
            broken = source + " sits below " + target
        elif source == "app" and (target.startswith("addons/") or target.startswith("tools/")):
            broken = "app includes " + target
        if broken:
            out.extend(broken + ": " + w for w in where)
    return out


def main():
    found = edges()
    if "--check" in sys.argv:
        problems = violations(found)
        for p in problems:
            print(p)
        return 1 if problems else 0
    print("digraph includes {\n  rankdir=BT;")
    for (source, target), where in sorted(found.items()):
        print('  "%s" -> "%s" [label="%d"];' % (source, target, len(where)))
    print("}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
