// Decode rate of @stoqey/ib's decoder on the bench frame files: the peer our decoder is
// measured against. Same work as ours: walk the length prefixes, split each payload into
// its fields, decode the message. Every pass checks that each frame became exactly one
// event of the expected kind and that nothing was reported as an error.
//
//   node decode_frames.js [--min-time SECONDS] [--server-version N] FILE...
// prints one JSON object per file: {"file", "frames", "msgs_per_s"}.
"use strict";

const fs = require("fs");
const path = require("path");
const { Decoder } = require("@stoqey/ib/dist/core/io/decoder");

const EXPECTED_EVENT = { 3: "orderStatus", 5: "openOrder" };

function parseArgs(argv) {
  const args = { minTime: 1.0, serverVersion: 176, files: [] };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === "--min-time") args.minTime = Number(argv[++i]);
    else if (argv[i] === "--server-version") args.serverVersion = Number(argv[++i]);
    else args.files.push(argv[i]);
  }
  return args;
}

function frameBounds(bytes) {
  const bounds = [];
  let at = 0;
  while (at + 4 <= bytes.length) {
    const size = bytes.readUInt32BE(at);
    if (at + 4 + size > bytes.length) throw new Error("truncated frame");
    bounds.push([at + 4, at + 4 + size]);
    at += 4 + size;
  }
  if (at !== bytes.length) throw new Error("trailing bytes after the last frame");
  return bounds;
}

function makeDecoder(serverVersion, seen) {
  return new Decoder({
    serverVersion,
    emitEvent: (name) => seen.events.push(name),
    emitError: (text, code) => seen.errors.push(`${code}: ${text}`),
    emitInfo: () => {},
  });
}

// One pass over the file: split and decode every frame.
function pass(bytes, bounds, decoder) {
  for (const [start, end] of bounds) {
    const fields = bytes.toString("utf8", start, end).split("\0");
    fields.pop();  // the text after the last terminator
    decoder.enqueueMessage(fields);
    decoder.process();
  }
}

function check(bytes, bounds, seen, file) {
  if (seen.errors.length) throw new Error(`${file}: the peer reported ${seen.errors[0]}`);
  const expected = bounds.map(([start]) => EXPECTED_EVENT[bytes.toString("utf8", start, bytes.indexOf(0, start))]);
  const got = seen.events.filter((name) => name === "openOrder" || name === "orderStatus");
  if (got.length !== expected.length || got.some((name, i) => name !== expected[i])) {
    throw new Error(`${file}: expected events ${expected.join(",")}, the peer emitted ${seen.events.join(",")}`);
  }
}

function run(file, args) {
  const bytes = fs.readFileSync(file);
  const bounds = frameBounds(bytes);
  const seen = { events: [], errors: [] };
  const decoder = makeDecoder(args.serverVersion, seen);
  pass(bytes, bounds, decoder);
  check(bytes, bounds, seen, file);

  // Warm-up, then timed passes until the minimum time is spent. Inside the timed loop only
  // the counts are checked (a cheap test that keeps the peer's figure its own); the kinds
  // are checked in full before and after.
  const deadline = (warm) => process.hrtime.bigint() + BigInt(Math.round(warm * 1e9));
  for (const until = deadline(Math.min(0.3, args.minTime)); process.hrtime.bigint() < until;) {
    seen.events.length = 0;
    pass(bytes, bounds, decoder);
  }
  let frames = 0;
  const start = process.hrtime.bigint();
  const until = deadline(args.minTime);
  let now = start;
  while (now < until) {
    seen.events.length = 0;
    pass(bytes, bounds, decoder);
    if (seen.events.length !== bounds.length || seen.errors.length) check(bytes, bounds, seen, file);
    frames += bounds.length;
    now = process.hrtime.bigint();
  }
  check(bytes, bounds, seen, file);
  const seconds = Number(now - start) / 1e9;
  return { file: path.basename(file), frames: bounds.length, msgs_per_s: frames / seconds };
}

const args = parseArgs(process.argv.slice(2));
for (const file of args.files) console.log(JSON.stringify(run(file, args)));
