#!/usr/bin/env python3
"""Fails when a source file of the given folders reaches itself through its own includes.

Reads every `#include "..."` of the .h and .cpp files under the folders (paths relative to
the repository root, as the code writes them) and reports each loop it finds, one per line,
as the chain of files that closes it.

With --folders, each file stands for its folder instead, so the check fails when two
folders include each other's files, even without a loop between single files.

A folder that does not exist or holds no .h or .cpp file fails the check (exit code 2)
before anything is judged: a check that read nothing would pass whatever the code does.

    include_loops.py [--folders] REPO_ROOT FOLDER...
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def sources(folder):
    return [p for p in sorted(folder.rglob("*")) if p.suffix in (".h", ".cpp") and p.is_file()]


def unreadable(root, folders):
    """Why each folder that gives the check nothing to read does so."""
    found = []
    for folder in folders:
        path = root / folder
        if not path.exists():
            found.append(f"{folder}: does not exist under {root}")
        elif not path.is_dir():
            found.append(f"{folder}: is not a folder")
        elif not sources(path):
            found.append(f"{folder}: holds no .h or .cpp file")
    return found


def graph(root, folders):
    edges = {}
    for folder in folders:
        for path in sources(root / folder):
            name = path.relative_to(root).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            edges[name] = [m for m in INCLUDE.findall(text) if (root / m).is_file()]
    return edges


def loops(edges):
    """Strongly connected groups of more than one file, or a file that includes itself."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(start):
        # Iterative Tarjan, so deep chains need no recursion.
        work = [(start, iter(edges.get(start, ())))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(edges.get(child, ()))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1 or node in edges.get(node, ()):
                    found.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def by_folder(edges):
    """The include graph between folders: an edge for every file of one folder that
    includes a file of another."""
    folders = {}
    for name, included in edges.items():
        source = str(pathlib.PurePosixPath(name).parent)
        targets = folders.setdefault(source, set())
        for other in included:
            target = str(pathlib.PurePosixPath(other).parent)
            if target != source:
                targets.add(target)
    return {folder: sorted(targets) for folder, targets in folders.items()}


def main():
    args = sys.argv[1:]
    per_folder = bool(args) and args[0] == "--folders"
    if per_folder:
        args = args[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    root = pathlib.Path(args[0]).resolve()
    empty = unreadable(root, args[1:])
    if empty:
        for why in empty:
            print(f"nothing to check: {why}", file=sys.stderr)
        sys.exit(2)
    edges = graph(root, args[1:])
    found = loops(by_folder(edges) if per_folder else edges)
    what = "folder" if per_folder else "include"
    for group in found:
        print(f"{what} loop: " + " <-> ".join(group))
    print(f"{len(edges)} files read, {len(found)} {what} loop(s)")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
