#!/usr/bin/env bash
# Memory of a live ladder over a long run (a trading day in small): the program in a real
# window under Xvfb on the scripted relay of bench/ladder_cpu.sh, the relay restarted every
# 12 minutes, the program's, web process's and network process's memory sampled every 15 s
# into a CSV; prints the lowest figure of each per 15 minutes at the end.
#
#   bench/ladder_memory.sh [BUILD_DIR] [SECONDS] [ladder_memory.py options...]
#                          (defaults: build, 7200; CSV: BUILD_DIR/bench/ladder_memory.csv)
#   bench/ladder_memory.sh --report FILE.csv    the table of a finished or running run
#   PROGRAM=/path/to/kestrova2 bench/ladder_memory.sh
#   PROGRAM=BUILD_DIR/tests/harness/kestrova2_cmd_harness bench/ladder_memory.sh BUILD_DIR SECONDS \
#       --chromium /usr/bin/chromium      the same page in Chromium, fed by the core through the
#                                         command harness (bench/ladder_chromium.py)
here=$(cd "$(dirname "$0")" && pwd)
if [[ "${1:-}" == --report ]]; then
  exec /usr/bin/python3 "$here/ladder_memory.py" "$@"
fi
exec "$here/ladder_run.sh" ladder_memory 7200 "$@"
