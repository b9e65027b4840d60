#!/usr/bin/env bash
# Memory of the whole program against Chromium showing the same page: both are started
# under one Xvfb + openbox with fresh profiles, left idle for a while, and the
# proportional set size (PSS) of each process tree is summed. Prints the figures per
# process and the ratio program / Chromium.
#
#   bench/memory_vs_chromium.sh [BUILD_DIR] [IDLE_SECONDS]     (defaults: build, 5)
#   PROGRAM=/path/to/kestrova2 CHROMIUM=/path/to/chromium bench/memory_vs_chromium.sh
# Chromium shows the built page (BUILD_DIR/app/ui/dist) from a loopback HTTP server as an
# app window of the program's size. Extra arguments (such as what `make bench` passes)
# are ignored.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
idle=${2:-5}
[[ "$idle" =~ ^[0-9]+$ ]] || idle=5
program=${PROGRAM:-$build/app/kestrova2}
chromium=${CHROMIUM:-$(command -v chromium || true)}
dist=$build/app/ui/dist

for tool in Xvfb openbox python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "memory_vs_chromium: skipped ($tool is missing)"
    exit 0
  fi
done
if [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
  echo "memory_vs_chromium: skipped (chromium is missing)"
  exit 0
fi
if [ ! -x "$program" ] || [ ! -f "$dist/index.html" ]; then
  echo "memory_vs_chromium: $program or $dist is not built" >&2
  exit 1
fi

work=$(mktemp -d -t kestrova-memory.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; --i)); do
    kill -- "-${pids[i]}" 2>/dev/null || kill "${pids[i]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # start COMMAND... in a process group of its own; its pid goes to $started
  setsid "$@" >/dev/null 2>&1 &
  started=$!
  pids+=("$started")
}

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
start openbox --sm-disable
sleep 0.5

# Waits (at most 30 s) for a new top-level window whose title starts with $1 ("" for
# any), so that the idle time starts once the page is up even on a busy machine.
wait_window() {
  python3 - "$here" "$1" "$2" <<'EOF'
import sys, time
sys.path.insert(0, sys.argv[1])
from startup_probe import Display
display, prefix, known = Display(), sys.argv[2], set(map(int, sys.argv[3].split()))
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    if any(w not in known and display.title(w).startswith(prefix) for w in display.clients()):
        sys.exit(0)
    time.sleep(0.05)
sys.exit("memory_vs_chromium: no window came up")
EOF
}

clients() {
  python3 -c "import sys; sys.path.insert(0, sys.argv[1]); from startup_probe import Display; print(' '.join(map(str, Display().clients())))" "$here"
}

fresh_home() {
  local home
  home=$(mktemp -d "$work/home.XXXXXX")
  mkdir -m 0700 "$home/.runtime"
  echo "$home"
}

# The memory of a process tree, one line per process: "pid pss_kib alone_kib name", where
# alone_kib is what the process adds when pages shared inside the tree are counted once
# (the first process that maps a page of a file takes it). PSS also divides pages shared
# with processes outside the tree (other WebKit programs on the machine, for one), so the
# "alone" figure is the steadier one on a shared machine.
tree_memory() {
  python3 - "$1" <<'EOF'
import os, sys
root = int(sys.argv[1])
children = {}
for e in os.listdir("/proc"):
    if not e.isdigit():
        continue
    try:
        stat = open(f"/proc/{e}/stat").read()
    except OSError:
        continue
    ppid = int(stat[stat.rfind(")") + 2:].split()[1])
    children.setdefault(ppid, []).append(int(e))
todo, tree = [root], []
while todo:
    p = todo.pop()
    tree.append(p)
    todo.extend(children.get(p, []))
shared_seen = {}
for p in sorted(tree):
    try:
        pss = next(int(l.split()[1]) for l in open(f"/proc/{p}/smaps_rollup") if l.startswith("Pss:"))
        name = open(f"/proc/{p}/comm").read().strip()
        cmd = open(f"/proc/{p}/cmdline").read().replace("\0", " ").split()
        kind = next((a.split("=", 1)[1] for a in cmd if a.startswith("--type=")), "")
        alone, key = 0, None
        for line in open(f"/proc/{p}/smaps"):
            f = line.split()
            if "-" in f[0] and len(f) >= 5 and not f[0].endswith(":"):
                key = (f[3], f[4], f[2], f[5] if len(f) > 5 else "") if f[4] != "0" else None
                continue
            if f[0] in ("Private_Clean:", "Private_Dirty:"):
                alone += int(f[1])
            elif f[0] in ("Shared_Clean:", "Shared_Dirty:"):
                kib = int(f[1])
                if key is None:
                    alone += kib
                else:
                    extra = max(0, kib - shared_seen.get(key, 0))
                    shared_seen[key] = shared_seen.get(key, 0) + extra
                    alone += extra
    except (OSError, StopIteration):
        continue
    print(p, pss, alone, name + (f"({kind})" if kind else ""))
EOF
}

report() {  # NAME ROOT_PID -> prints the rows, leaves the totals (MiB) in $total, $alone
  local rows
  rows=$(tree_memory "$2")
  echo "$1:                               PSS      alone"
  echo "$rows" | awk '$2 > 1024 { printf "  %-28s %7.1f MiB %7.1f MiB\n", $4, $2 / 1024, $3 / 1024 }'
  total=$(echo "$rows" | awk '{ s += $2 } END { printf "%.1f", s / 1024 }')
  alone=$(echo "$rows" | awk '{ s += $3 } END { printf "%.1f", s / 1024 }')
  echo "  total                        $total MiB $alone MiB"
}

# The program, with its WebKit processes.
before=$(clients)
home=$(fresh_home)
start env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
  HOME="$home" XDG_RUNTIME_DIR="$home/.runtime" NO_AT_BRIDGE=1 "$program"
program_pid=$started
wait_window "Kestrova2 v" "$before"
sleep "$idle"
report "kestrova2" "$program_pid"
program_total=$total
program_alone=$alone
kill -- "-$program_pid" 2>/dev/null || true
sleep 0.5

# Chromium with the same page from a loopback server.
start python3 -m http.server --bind 127.0.0.1 --directory "$dist" 0
server_pid=$started
port=""
for _ in $(seq 100); do
  port=$(python3 - "$server_pid" <<'EOF'
import os, sys
pid = sys.argv[1]
inodes = set()
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        t = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if t.startswith("socket:["):
        inodes.add(t[8:-1])
for line in open("/proc/net/tcp").read().splitlines()[1:]:
    f = line.split()
    if f[9] in inodes and f[3] == "0A":
        print(int(f[1].split(":")[1], 16))
        break
EOF
  ) || true
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "memory_vs_chromium: the page server did not start" >&2; exit 1; }
before=$(clients)
home=$(fresh_home)
extra=()
[ "$(id -u)" = 0 ] && extra+=(--no-sandbox)  # Chromium refuses to start as root otherwise
start env HOME="$home" XDG_RUNTIME_DIR="$home/.runtime" NO_AT_BRIDGE=1 \
  "$chromium" "${extra[@]}" --user-data-dir="$home/profile" --no-first-run --no-default-browser-check \
  --disable-sync --window-size=1400,800 --app="http://127.0.0.1:$port/"
chromium_pid=$started
wait_window "" "$before"
sleep "$idle"
report "chromium" "$chromium_pid"
chromium_total=$total
chromium_alone=$alone

python3 - "$program_total" "$chromium_total" "$program_alone" "$chromium_alone" <<'EOF'
import sys
p, c, pa, ca = map(float, sys.argv[1:])
print(f"ratio kestrova2 / chromium, PSS:   {p / c:.2f} ({p:.0f} MiB / {c:.0f} MiB)")
print(f"ratio kestrova2 / chromium, alone: {pa / ca:.2f} ({pa:.0f} MiB / {ca:.0f} MiB)")
EOF
