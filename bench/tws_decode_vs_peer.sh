#!/usr/bin/env bash
# Our TWS decoder against a mature client's (@stoqey/ib, run by Node) on the same frame
# files, in alternating rounds so both sides see the same machine load. Prints each side's
# median rate per file and the ratio. Bench-only: the peer is installed here with npm
# (into the build folder, from bench/tws_peer's lock file), never by the tests.
#
#   bench/tws_decode_vs_peer.sh [BUILD_DIR]      (default: build)
#   ROUNDS=5 MIN_TIME=1 bench/tws_decode_vs_peer.sh build-x
# Extra arguments (such as the --benchmark_min_time `make bench` passes) are ignored.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${ROUNDS:-3}
min_time=${MIN_TIME:-1}
ours=$build/bench/bench_tws
frames=$here/data/tws
files=("$frames/open_orders_v176.frames" "$frames/order_status_v176.frames")

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "tws decode vs peer: skipped (node and npm are needed for the peer)"
  exit 0
fi
if [ ! -x "$ours" ]; then
  echo "tws decode vs peer: $ours is not built" >&2
  exit 1
fi

peer=$build/bench/tws_peer
if ! cmp -s "$here/tws_peer/package-lock.json" "$peer/package-lock.json" || [ ! -d "$peer/node_modules/@stoqey/ib" ]; then
  mkdir -p "$peer"
  cp "$here/tws_peer/package.json" "$here/tws_peer/package-lock.json" "$peer/"
  if ! (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    rm -f "$peer/package-lock.json"
    echo "tws decode vs peer: skipped (the peer could not be installed with npm)"
    exit 0
  fi
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((round = 1; round <= rounds; ++round)); do
  "$ours" --benchmark_filter='^BM_DecodeFrames/' --benchmark_min_time="$min_time" --benchmark_format=json |
    python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit("our decoder: " + b["name"] + ": " + b.get("error_message", ""))
    print("ours", b["name"].split("/", 1)[1], b["items_per_second"])
' >>"$results"
  NODE_PATH=$peer/node_modules node "$here/tws_peer/decode_frames.js" --min-time "$min_time" \
    "${files[@]}" --server-version 176 2>&1 | sed 's/\.frames"/"/' |
    python3 -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line)
    print("peer", r["file"], r["msgs_per_s"])
' >>"$results"
done

python3 - "$results" "$rounds" <<'EOF'
import statistics, sys
rates = {}
for line in open(sys.argv[1]):
    side, name, rate = line.split()
    rates.setdefault(name, {}).setdefault(side, []).append(float(rate))
print(f"TWS decode (split + decode, server version 176), median of {sys.argv[2]} alternating rounds:")
for name, sides in rates.items():
    ours, peer = statistics.median(sides["ours"]), statistics.median(sides["peer"])
    print(f"  {name:<20} ours {ours / 1e3:9.0f} k msgs/s   @stoqey/ib {peer / 1e3:7.0f} k msgs/s   ratio {ours / peer:5.1f}x")
EOF
