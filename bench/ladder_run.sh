#!/usr/bin/env bash
# Runs one ladder benchmark (bench/NAME.py) on the program's window under a private Xvfb,
# HOME and Secret Service; what bench/ladder_cpu.sh and bench/ladder_memory.sh share.
#
#   bench/ladder_run.sh NAME DEFAULT_SECONDS [BUILD_DIR] [SECONDS] [NAME.py options...]
#   PROGRAM=/path/to/kestrova2 overrides BUILD_DIR/app/kestrova2
# LADDER_BUILD is set to the build folder for the script (its default output place).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
name=$1
default_seconds=$2
shift 2
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-$default_seconds}
[[ "$seconds" =~ ^[0-9]+([.][0-9]+)?$ ]] || seconds=$default_seconds
shift $(( $# < 2 ? $# : 2 ))
options=()
for a in "$@"; do
  [[ "$a" == --benchmark* ]] || options+=("$a")  # what `make bench` gives every program
done
program=${PROGRAM:-$build/app/kestrova2}

for tool in Xvfb openbox xdotool secret-tool /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "$name: skipped ($tool is missing; scripts/install-deps installs it)"
    exit 0
  fi
done
if [ ! -x "$program" ]; then
  echo "$name: $program is not built" >&2
  exit 1
fi

export LADDER_BUILD="$build"
exec "$root/scripts/with-xvfb" "$root/scripts/with-keyring" \
  /usr/bin/python3 "$here/$name.py" "$program" "$seconds" ${options[@]+"${options[@]}"}
