#!/usr/bin/env bash
# Processor time of a live ladder: the program in a real window under Xvfb, its depth
# session on a scripted relay (bench/ladder_relay.py) sending book rows and trades at
# fixed rates, CPU of the program and of its web process over SECONDS (from /proc).
#
#   bench/ladder_cpu.sh [BUILD_DIR] [SECONDS] [ladder_cpu.py options...]
#                                  (defaults: build, 60; 85 rows/s, 120 trades/s, 20 levels)
#   PROGRAM=/path/to/kestrova2 bench/ladder_cpu.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-60}
[[ "$seconds" =~ ^[0-9]+([.][0-9]+)?$ ]] || seconds=60
shift $(( $# < 2 ? $# : 2 ))
options=()
for a in "$@"; do
  [[ "$a" == --benchmark* ]] || options+=("$a")  # what `make bench` gives every program
done
program=${PROGRAM:-$build/app/kestrova2}

for tool in Xvfb openbox xdotool secret-tool /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "ladder_cpu: skipped ($tool is missing; scripts/install-deps installs it)"
    exit 0
  fi
done
if [ ! -x "$program" ]; then
  echo "ladder_cpu: $program is not built" >&2
  exit 1
fi

exec "$root/scripts/with-xvfb" "$root/scripts/with-keyring" \
  /usr/bin/python3 "$here/ladder_cpu.py" "$program" "$seconds" ${options[@]+"${options[@]}"}
