#!/usr/bin/env bash
# Start-up time of the program: exec -> the main window titled "Kestrova2 v…" with the page
# drawn (bench/startup_probe.py watches the window's title and pixels). N runs under one
# Xvfb + openbox, each with a fresh HOME, after one warm-up run that is not counted.
# Prints every run, then median, minimum, maximum and the spread between the quartiles.
# Where Debian's chromium is installed, the same number of runs of `chromium --app` showing
# the built page (BUILD_DIR/app/ui/dist, from a loopback server) follow under the same X
# server, as the peer: exec -> its window titled with the page's own title, page drawn.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]          (defaults: build, 10)
#   PROGRAM=/path/to/kestrova2 bench/startup.sh
# Extra arguments after the first two (such as what `make bench` passes) are ignored.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-10}
[[ "$runs" =~ ^[0-9]+$ ]] || runs=10
program=${PROGRAM:-$build/app/kestrova2}

for tool in Xvfb openbox python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "startup: skipped ($tool is missing; scripts/install-deps installs it)"
    exit 0
  fi
done
if [ ! -x "$program" ]; then
  echo "startup: $program is not built" >&2
  exit 1
fi

work=$(mktemp -d -t kestrova-startup.XXXXXX)
xvfb_pid=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The X server picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
sleep 0.5

one_run() {
  local home rc=0
  home=$(mktemp -d "$work/home.XXXXXX")
  mkdir -m 0700 "$home/.runtime"
  env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
    HOME="$home" XDG_RUNTIME_DIR="$home/.runtime" NO_AT_BRIDGE=1 \
    python3 "$here/startup_probe.py" --prefix "Kestrova2 v" -- "$program" || rc=$?
  rm -rf "$home"
  return "$rc"
}

one_run >/dev/null || true  # warm-up: the program's files in the page cache
: >"$work/results"
for ((i = 1; i <= runs; ++i)); do
  line=$(one_run) || { echo "startup: run $i did not finish: $line" >&2; exit 1; }
  echo "  run $i: $line"
  echo "$line" >>"$work/results"
done

# The peer: Chromium showing the same built page as an app window.
chromium=${CHROMIUM:-$(command -v chromium || true)}
dist=$build/app/ui/dist
: >"$work/peer"
if [ -n "$chromium" ] && [ -x "$chromium" ] && [ -f "$dist/index.html" ]; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server --bind 127.0.0.1 --directory "$dist" "$port" >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' "$port" \
      2>/dev/null && break
    sleep 0.05
  done
  title=$(sed -n 's:.*<title>\([^<]*\)</title>.*:\1:p' "$dist/index.html" | head -n1)
  extra=()
  [ "$(id -u)" = 0 ] && extra+=(--no-sandbox)  # Chromium refuses to start as root otherwise
  peer_run() {
    local home rc=0
    home=$(mktemp -d "$work/home.XXXXXX")
    env HOME="$home" NO_AT_BRIDGE=1 python3 "$here/startup_probe.py" --prefix "$title" -- \
      "$chromium" "${extra[@]}" --user-data-dir="$home/profile" --no-first-run --no-default-browser-check \
      --disable-sync --app="http://127.0.0.1:$port/" || rc=$?
    rm -rf "$home"
    return "$rc"
  }
  peer_run >/dev/null 2>&1 || true  # warm-up
  for ((i = 1; i <= runs; ++i)); do
    line=$(peer_run 2>/dev/null) || { echo "startup: chromium run $i did not finish" >&2; break; }
    echo "  chromium run $i: $line"
    echo "$line" >>"$work/peer"
  done
  kill "$server_pid" 2>/dev/null || true
else
  echo "  (no chromium: the peer is not measured)"
fi

python3 - "$work/results" "$work/peer" "$(cut -d' ' -f1 /proc/loadavg)" <<'EOF'
import json, statistics, sys
def load(path):
    return [r for r in (json.loads(l) for l in open(path) if l.strip()) if r["done"] is not None]
def stats(rows, key):
    v = sorted(r[key] for r in rows)
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0]] * 3
    return (f"median {statistics.median(v):.3f} s  min {v[0]:.3f}  max {v[-1]:.3f}  "
            f"quartiles {q[0]:.3f}-{q[2]:.3f}")
rows, peer = load(sys.argv[1]), load(sys.argv[2])
print(f"start-up over {len(rows)} runs (load average {sys.argv[3]} when done):")
print(f"  exec -> final title       {stats(rows, 'title')}")
print(f"  exec -> page drawn        {stats(rows, 'drawn')}")
print(f"  exec -> title and drawn   {stats(rows, 'done')}")
print(f"  processor time at title   {stats(rows, 'cpu')}  (program and its WebKit processes)")
empty = [r for r in rows if r["colours"] < 8]
if empty:
    print(f"  WARNING: {len(empty)} runs ended on a nearly empty window")
if peer:
    print(f"chromium --app, same page, {len(peer)} runs:")
    print(f"  exec -> page title        {stats(peer, 'title')}")
    print(f"  exec -> title and drawn   {stats(peer, 'done')}")
    print(f"  processor time at title   {stats(peer, 'cpu')}  (all its processes)")
    ratio = statistics.median(r["done"] for r in rows) / statistics.median(r["done"] for r in peer)
    print(f"ratio kestrova2 / chromium, exec -> title and drawn: {ratio:.2f}")
EOF
