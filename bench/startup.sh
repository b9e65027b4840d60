#!/usr/bin/env bash
# Start-up time of the program: exec -> the main window titled "Kestrova2 v…" with the page
# drawn (bench/startup_probe.py watches the window's title and pixels). N runs under one
# Xvfb + openbox, each with a fresh HOME, after one warm-up run that is not counted.
# Prints every run, then median, minimum, maximum and the spread between the quartiles.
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

python3 - "$work/results" "$(cut -d' ' -f1 /proc/loadavg)" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def stats(key):
    v = sorted(r[key] for r in rows)
    q = statistics.quantiles(v, n=4) if len(v) > 1 else [v[0]] * 3
    return (f"median {statistics.median(v):.3f} s  min {v[0]:.3f}  max {v[-1]:.3f}  "
            f"quartiles {q[0]:.3f}-{q[2]:.3f}")
print(f"start-up over {len(rows)} runs (load average {sys.argv[2]} when done):")
print(f"  exec -> final title       {stats('title')}")
print(f"  exec -> page drawn        {stats('drawn')}")
print(f"  exec -> title and drawn   {stats('done')}")
print(f"  processor time at title   {stats('cpu')}  (program and its WebKit processes)")
empty = [r for r in rows if r["colours"] < 8]
if empty:
    print(f"  WARNING: {len(empty)} runs ended on a nearly empty window")
EOF
