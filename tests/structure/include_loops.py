#!/usr/bin/env python3
"""Fails when a source file of the given folders reaches itself through its own includes.

Reads every `#include "..."` of the .h and .cpp files under the folders (paths relative to
the repository root, as the code writes them) and reports each loop it finds, one per line,
as the chain of files that closes it.

    include_loops.py REPO_ROOT FOLDER...
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def graph(root, folders):
    edges = {}
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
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


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()
    edges = graph(root, sys.argv[2:])
    found = loops(edges)
    for group in found:
        print("include loop: " + " <-> ".join(group))
    print(f"{len(edges)} files read, {len(found)} include loop(s)")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
