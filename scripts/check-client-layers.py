#!/usr/bin/env python3
"""The client's include graph between its parts, checked against the layer map.

A part is a folder of client/ (or, where one folder holds two layers, the files of one
layer in it). Every `#include "..."` of a source outside tests/ and bench/ is an edge from
its part to the included file's part. The check fails on an edge that goes up the layer map
(platform < core < UI < the program, with finer ranks inside), on a cycle between parts, and on a Qt Widgets header
(`<QtWidgets/QWidget>` or `<QWidget>`) in a part below the UI.

usage: check-client-layers.py CLIENT_DIR [QT_INCLUDE_DIR...]
(the Qt include folders: the one that ends in QtWidgets names the Widgets headers)
"""
import os
import re
import sys

# The layer map from the bottom up. A part may include parts of its own rank or lower ones;
# within one rank the parts must not form a cycle.
RANKS = [
    "platform",
    "core: base",         # logging, texts, the store, the line record, the service registry
    "core: http",
    "core: plugins",
    "core: applications",  # the program list and its icons, read through the plugin
    "core: services",
    "core: update check",
    "core: controllers",  # page controllers, the navigator, the login gate
    "UI: widgets",        # small shared widgets and pictures
    "UI: overlays",       # the overlay layer and what it shows
    "UI: bars",           # the pages' caption and app bars, the update dialogs
    "UI: pages",
    "program",
]
R = {name: rank for rank, name in enumerate(RANKS)}
UI = R["UI: widgets"]

# Folder -> rank of its files.
FOLDERS = {
    "platform": R["platform"],
    "store": R["core: base"],
    "models": R["core: base"],
    "binding": R["core: base"],
    "utils": R["core: base"],
    "http": R["core: http"],
    "plugins": R["core: plugins"],
    "services": R["core: services"],
    "middleware": R["core: controllers"],
    "routes": R["core: controllers"],
    "webview": R["UI: widgets"],
    "pages": R["UI: pages"],
    "main": R["program"],
}

# Folders whose files span ranks: part name, rank and the file stems (a header and its
# source share one) that are not in the folder's own rank.
SPLIT = {
    "binding": [("binding/wiring", R["program"], {"global_binding"})],
    "routes": [("routes/host", R["UI: pages"], {"route_table", "route_host"})],
    "utils": [
        ("utils/applications", R["core: applications"], {"application_model", "file_manager", "pe_util"}),
        ("utils/update", R["core: update check"], {"version_checker_util", "version_checker_semver"}),
        # The colours and the focus mark that every widget draws with.
        ("utils/style", R["UI: widgets"], {"design_tokens", "focus_mark", "pointer_input", "style"}),
        ("utils/overlays", R["UI: overlays"], {
            "text_layout", "overlay_layer", "toast_card", "loading_overlay", "confirm_dialog",
            "dialog_util", "common_buttons"}),
    ],
}
# In a page folder the controllers (and what only they use) are core, the rest is UI;
# the shared widgets are below the overlays.
PAGE_CORE_STEMS = {"login_backend", "line_connection", "window_file_drops"}
# The shared widgets that show overlays sit above them.
WIDGET_BARS = {"common_caption_bar", "common_app_bar", "version_checker", "version_checker_dialogs"}

# Edges that stay until their fix lands: (from part, to file). None today.
ALLOWED = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc")
SKIP_DIRS = {"tests", "bench", "testing", "tools", "resources"}


def part_of(rel):
    """(part name, layer) of a file given relative to the client folder, or None."""
    folder, name = os.path.split(rel)
    stem = os.path.splitext(name)[0]
    segments = folder.split("/") if folder else []
    if not segments or segments[0] not in FOLDERS:
        return None
    top = segments[0]
    if top == "pages" and len(segments) >= 2:
        page = "/".join(segments[:2])
        if stem.endswith("_controller") or stem in PAGE_CORE_STEMS:
            return page + "/controller", R["core: controllers"]
        if page == "pages/widgets":
            if stem in WIDGET_BARS:
                return page + "/bars", R["UI: bars"]
            return page, R["UI: widgets"]
        return page, R["UI: pages"]
    if len(segments) == 1:
        for part, rank, stems in SPLIT.get(top, []):
            if stem in stems:
                return part, rank
    return top, FOLDERS[top]


def widgets_headers(include_dirs):
    names = set()
    for folder in include_dirs:
        if os.path.basename(os.path.normpath(folder)) == "QtWidgets" and os.path.isdir(folder):
            names |= {n for n in os.listdir(folder) if n.startswith("Q") and "." not in n}
    return names


def scan(client_dir, widget_names):
    edges = {}  # (from part, to part) -> [(file, line, included)]
    layers = {}
    widget_uses = []
    for root, dirs, files in os.walk(client_dir):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(files):
            if not name.endswith(SOURCE_EXT):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, client_dir).replace(os.sep, "/")
            src = part_of(rel)
            if src is None:
                continue
            layers[src[0]] = src[1]
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, target = m.groups()
                    if kind == "<":
                        if src[1] < UI and (target.startswith("QtWidgets/") or target in widget_names):
                            widget_uses.append((rel, number, target, src))
                        continue
                    dst = part_of(target)
                    if dst is None or dst[0] == src[0]:
                        continue
                    layers[dst[0]] = dst[1]
                    edges.setdefault((src[0], dst[0]), []).append((rel, number, target))
    return edges, layers, widget_uses


def cycles(parts, edges):
    """Strongly connected components with more than one part (Tarjan)."""
    graph = {p: sorted({b for (a, b) in edges if a == p}) for p in parts}
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for p in sorted(parts):
        if p not in index:
            visit(p)
    return out


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    client_dir = argv[1]
    if not os.path.isdir(client_dir):
        print(f"check-client-layers: {client_dir} is not a folder", file=sys.stderr)
        return 2
    widget_names = widgets_headers(argv[2:])
    if len(argv) > 2 and not widget_names:
        print("check-client-layers: no QtWidgets folder among " + " ".join(argv[2:]), file=sys.stderr)
        return 2
    edges, layers, widget_uses = scan(client_dir, widget_names)
    problems = 0

    # An allowed include does not count as an edge.
    live = {}
    for key, uses in edges.items():
        kept = [u for u in uses if (key[0], u[2]) not in ALLOWED]
        for rel, number, target in uses:
            if (key[0], target) in ALLOWED:
                print(f"allowed for now: {rel}:{number}: {target}")
        if kept:
            live[key] = kept

    for (a, b), uses in sorted(live.items()):
        if layers[b] > layers[a]:
            problems += 1
            print(f"upward: {a} ({RANKS[layers[a]]}) -> {b} ({RANKS[layers[b]]})")
            for rel, number, target in uses:
                print(f"    {rel}:{number}: {target}")
    for rel, number, target, src in widget_uses:
        problems += 1
        print(f"widgets below the UI: {rel}:{number}: <{target}> in {src[0]} ({RANKS[src[1]]})")
    for comp in cycles(set(layers), live):
        problems += 1
        print("cycle: " + " <-> ".join(comp))
        members = set(comp)
        for (a, b), uses in sorted(live.items()):
            if a in members and b in members:
                first = uses[0]
                more = f" (+{len(uses) - 1} more)" if len(uses) > 1 else ""
                print(f"    {a} -> {b}: {first[0]}:{first[1]}: {first[2]}{more}")

    print(f"{len(layers)} parts, {len(live)} edges between them, {problems} violation(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
