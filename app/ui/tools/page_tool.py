#!/usr/bin/env python3
"""Builds, embeds and tests the page for the native build.

  page_tool.py deps  --ui DIR
      Runs `npm ci` when node_modules is missing or older than package-lock.json.
  page_tool.py build --ui DIR --out-dir DIST --cpp FILE [--brotli PATH]
      Installs when needed, runs `vite build` into DIST, compresses every file with
      Brotli and writes a C++ source that embeds them (see embedded_assets.h).
  page_tool.py test  --ui DIR
      Installs when needed and runs the Vitest suite; the exit code is the suite's.
  page_tool.py check --ui DIR
      Installs when needed and type-checks the page (svelte-check); exit code as above.

Several build trees may share one source tree, so installing takes an exclusive lock and
using node_modules a shared one. Only `npm ci` talks to the network; the build and the
tests run the local binaries in node_modules/.bin, never `npx`, which could fetch.
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import fcntl
import hashlib
import os
import re
import subprocess
import sys
from pathlib import Path

# The stamp is shared with scripts/install-deps, which installs the same way.
STAMP = Path("node_modules") / ".install-stamp"
LOCK = ".page-tool.lock"

CONTENT_TYPES = {
    ".html": "text/html",
    ".js": "text/javascript",
    ".css": "text/css",
    ".svg": "image/svg+xml",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
    ".json": "application/json",
}


def fail(msg: str) -> None:
    print(f"page_tool: {msg}", file=sys.stderr)
    sys.exit(1)


@contextlib.contextmanager
def locked(ui: Path):
    with open(ui / LOCK, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_SH)
        yield f


def needs_install(ui: Path) -> bool:
    stamp = ui / STAMP
    lock = ui / "package-lock.json"
    return not stamp.exists() or stamp.stat().st_mtime < lock.stat().st_mtime


def ensure_deps(ui: Path, lock_file) -> None:
    if not needs_install(ui):
        return
    fcntl.flock(lock_file, fcntl.LOCK_EX)
    try:
        if needs_install(ui):  # another build tree may have installed meanwhile
            run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], ui)
            (ui / STAMP).touch()
    finally:
        fcntl.flock(lock_file, fcntl.LOCK_SH)


def run(cmd: list[str], cwd: Path) -> None:
    result = subprocess.run(cmd, cwd=cwd)
    if result.returncode != 0:
        fail(f"{' '.join(cmd)} failed with exit code {result.returncode}")


def local_bin(ui: Path, name: str) -> str:
    path = ui / "node_modules" / ".bin" / name
    if not path.exists():
        fail(f"{path} is missing; run npm ci in {ui}")
    return str(path)


SCRIPT_TAG = re.compile(r"<script\b([^>]*)>(.*?)</script\s*>", re.I | re.S)
URL_ATTR = re.compile(r"""\b(?:src|href)\s*=\s*["']?([^"'\s>]+)""", re.I)


def check_document(name: str, html: str) -> None:
    """The policy allows only our own files: refuse inline scripts and remote addresses."""
    for attrs, body in SCRIPT_TAG.findall(html):
        if "src" not in attrs.lower() or body.strip():
            fail(f"{name}: inline script")
    for url in URL_ATTR.findall(html):
        if re.match(r"^[a-z][a-z0-9+.-]*:|^//", url, re.I):
            fail(f"{name}: remote or non-page address {url}")


def compress(brotli: str, path: Path) -> bytes:
    result = subprocess.run([brotli, "-c", "-q", "11", str(path)], capture_output=True)
    if result.returncode != 0:
        fail(f"brotli failed on {path}: {result.stderr.decode(errors='replace')}")
    return result.stdout


def csp_hash(data: bytes) -> str:
    digest = base64.b64encode(hashlib.sha256(data).digest()).decode("ascii")
    return f"'sha256-{digest}'"


def cpp_string(s: str) -> str:
    if not re.fullmatch(r"[A-Za-z0-9/._+=' -]*", s):
        fail(f"unexpected character in {s!r}")
    return '"' + s + '"'


def byte_lines(data: bytes) -> str:
    out = []
    for i in range(0, len(data), 20):
        out.append("    " + ",".join(f"0x{b:02x}" for b in data[i : i + 20]) + ",")
    return "\n".join(out)


def embed(dist: Path, cpp: Path, brotli: str) -> None:
    files = sorted(p for p in dist.rglob("*") if p.is_file())
    if not any(p.relative_to(dist).as_posix() == "index.html" for p in files):
        fail(f"{dist}/index.html is missing")
    arrays, entries = [], []
    for i, path in enumerate(files):
        rel = "/" + path.relative_to(dist).as_posix()
        content_type = CONTENT_TYPES.get(path.suffix.lower())
        if content_type is None:
            fail(f"no content type for {rel}")
        raw = path.read_bytes()
        if path.suffix.lower() == ".html":
            check_document(rel, raw.decode("utf-8"))
        packed = compress(brotli, path)
        script_hash = csp_hash(raw) if path.suffix.lower() == ".js" else ""
        arrays.append(f"constexpr unsigned char kAsset{i}[] = {{\n{byte_lines(packed)}\n}};")
        entries.append(
            f"    {{{cpp_string(rel)}, {cpp_string(content_type)}, "
            f"std::span<const unsigned char>(kAsset{i}), {cpp_string(script_hash)}}},"
        )
    text = "\n".join(
        [
            "// Generated by app/ui/tools/page_tool.py from the page build; do not edit.",
            '#include "app/ui/embedded_assets.h"',
            "",
            "#include <array>",
            "",
            "namespace kestrova2::ui {",
            "namespace {",
            "",
            *arrays,
            "",
            f"constexpr std::array<EmbeddedAsset, {len(entries)}> kAssets{{{{",
            *entries,
            "}};",
            "",
            "}  // namespace",
            "",
            "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }",
            "",
            "}  // namespace kestrova2::ui",
            "",
        ]
    )
    cpp.parent.mkdir(parents=True, exist_ok=True)
    tmp = cpp.with_suffix(cpp.suffix + ".tmp")
    tmp.write_text(text)
    os.replace(tmp, cpp)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=["deps", "build", "test", "check"])
    ap.add_argument("--ui", required=True, type=Path)
    ap.add_argument("--out-dir", type=Path)
    ap.add_argument("--cpp", type=Path)
    ap.add_argument("--brotli", default="brotli")
    args = ap.parse_args()
    ui = args.ui.resolve()

    with locked(ui) as lock_file:
        ensure_deps(ui, lock_file)
        if args.action == "build":
            if args.out_dir is None or args.cpp is None:
                fail("build needs --out-dir and --cpp")
            dist = args.out_dir.resolve()
            run([local_bin(ui, "vite"), "build", "--outDir", str(dist), "--emptyOutDir"], ui)
            embed(dist, args.cpp.resolve(), args.brotli)
        elif args.action == "test":
            return subprocess.run([local_bin(ui, "vitest"), "run"], cwd=ui).returncode
        elif args.action == "check":
            cmd = [local_bin(ui, "svelte-check"), "--tsconfig", "./tsconfig.json", "--fail-on-warnings"]
            return subprocess.run(cmd, cwd=ui).returncode
    return 0


if __name__ == "__main__":
    sys.exit(main())
