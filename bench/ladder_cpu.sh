#!/usr/bin/env bash
# Processor time of a live ladder: the program in a real window under Xvfb, its depth
# session on a scripted relay (bench/ladder_relay.py) sending book rows and trades at
# fixed rates, CPU of the program and of its web process over SECONDS (from /proc).
#
#   bench/ladder_cpu.sh [BUILD_DIR] [SECONDS] [ladder_cpu.py options...]
#                                  (defaults: build, 60; 85 rows/s, 120 trades/s, 20 levels)
#   PROGRAM=/path/to/kestrova2 bench/ladder_cpu.sh
exec "$(cd "$(dirname "$0")" && pwd)/ladder_run.sh" ladder_cpu 60 "$@"
