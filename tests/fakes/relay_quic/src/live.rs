//! The relay's own market: a relay as it runs in use, rather than one envelope at a time.
//!
//! Once started ({"cmd":"live",...} on the control socket) the relay keeps a book of one
//! symbol (`levels` rows a side: bid n at base − n cents, ask n at base + 1 + n cents) and
//! sends `rate` envelopes a second, numbered one after the other in one numbering for every
//! connection: changes of a row's size (mostly near the top) and trades. Every size it gives
//! is new, so a level on screen tells which change it came from. A connection that subscribes
//! from then on is greeted with the book as it stands, as a snapshot numbered as the relay's
//! next envelope, on a uni stream; datagrams go to it from the number after its greeting on.
//!
//! It misbehaves as real relays do, each misbehaviour set (or cleared with null) by "live":
//!   "hold_greeting_ms": T     a greeting goes out T ms after the subscription, while the
//!                             datagrams numbered after it flow (they overtake it)
//!   "restart_after_ms": T,    T ms after each subscription the relay starts its numbering
//!   "restart_by": N           again at the greeting's number + N (N < 0: below it), with a
//!                             new book (every row a new size) and that run's snapshot on a
//!                             uni stream to every connection; with T 0 the new run's
//!                             snapshot goes out before the greeting. A restart whose time
//!                             comes after "restart_after_ms" was cleared does not happen
//!   "drop_after_greeting": true  the envelope numbered just after each greeting changes bid
//!                             0, which no later change touches for "quiet_ms" (default
//!                             60000), and never reaches that connection (lost on the way)
//! Other settings: "rate" (default 500), "row_share" (of the envelopes, row changes; default
//! 0.7), "levels" (default 5), "symbol" (default "AAPL"), "paused" (true: nothing is sent,
//! the book stands still).
//!   {"cmd":"live_burst","count":N,"move":C}  the next N envelopes reach no connection (a burst
//!                             of loss), and the book moves C cents meanwhile: its first
//!                             envelopes rewrite every row at the moved prices
//!   {"cmd":"live_book"}       the book as it stands: {"seq":n,"run":r,"bids":[[price,size],...],
//!                             "asks":[...]}, best first
//! Recorded: {"conn":n,"event":"greeted","seq":S,"held_ms":T} at each subscription,
//! {"conn":n,"event":"restarted","greeting":S,"first":F} at each restart it caused,
//! {"conn":n,"event":"row_lost","seq":S,"side":"bid","position":0,"price":P,"size":Z,"was":W}
//! for a row lost after a greeting, {"event":"burst","first":A,"last":B} for a burst of loss.

use std::collections::HashMap;
use std::sync::{Arc, Mutex};
use std::time::{Duration, Instant};

use bytes::Bytes;
use serde_json::{json, Value};

use crate::{encode_msgpack, Relay, UniJob};

#[derive(Clone)]
struct Settings {
    rate: f64,
    row_share: f64,
    levels: usize,
    symbol: String,
    paused: bool,
    hold_greeting_ms: u64,
    restart_after_ms: Option<u64>,
    restart_by: i64,
    drop_after_greeting: bool,
    quiet_ms: u64,
}

impl Default for Settings {
    fn default() -> Self {
        Settings {
            rate: 500.0,
            row_share: 0.7,
            levels: 5,
            symbol: "AAPL".to_string(),
            paused: false,
            hold_greeting_ms: 0,
            restart_after_ms: None,
            restart_by: 0,
            drop_after_greeting: false,
            quiet_ms: 60_000,
        }
    }
}

#[derive(Clone, Copy)]
struct Row {
    size: i64,
    quiet_until: Option<Instant>,
}

struct Subscriber {
    conn: quinn::Connection,
    drop_seq: Option<u64>,
}

struct Market {
    settings: Settings,
    number: u64,
    run: u64,
    base: i64, // the best bid, in cents
    bids: Vec<Row>,
    asks: Vec<Row>,
    next_size: i64,
    rng: u64,
    subscribers: HashMap<u64, Subscriber>,
    burst_left: u64,
    burst_rewritten: usize,
    // The pace: envelopes sent since `epoch` (reset when the rate or the pause changes).
    epoch: Instant,
    sent: u64,
}

pub(crate) struct Live {
    market: Mutex<Option<Market>>,
}

impl Live {
    pub fn new() -> Self {
        Live { market: Mutex::new(None) }
    }
    pub fn active(&self) -> bool {
        self.market.lock().unwrap().is_some()
    }
}

fn price(cents: i64) -> f64 {
    cents as f64 / 100.0
}

impl Market {
    fn new(settings: Settings) -> Self {
        let mut market = Market {
            settings,
            number: 1_000_000,
            run: 0,
            base: 10_000,
            bids: Vec::new(),
            asks: Vec::new(),
            next_size: 100,
            rng: 0x9E37_79B9_7F4A_7C15,
            subscribers: HashMap::new(),
            burst_left: 0,
            burst_rewritten: 0,
            epoch: Instant::now(),
            sent: 0,
        };
        market.fill();
        market
    }

    fn random(&mut self) -> f64 {
        // xorshift64*
        self.rng ^= self.rng >> 12;
        self.rng ^= self.rng << 25;
        self.rng ^= self.rng >> 27;
        (self.rng.wrapping_mul(0x2545_F491_4F6C_DD1D) >> 11) as f64 / (1u64 << 53) as f64
    }

    fn size(&mut self) -> i64 {
        self.next_size += 1;
        self.next_size
    }

    // Every row a new size, as many rows a side as the settings say.
    fn fill(&mut self) {
        let levels = self.settings.levels.max(1);
        let fresh = |market: &mut Market| (0..levels).map(|_| Row { size: market.size(), quiet_until: None }).collect();
        self.bids = fresh(self);
        self.asks = fresh(self);
    }

    fn row_price(&self, bid: bool, position: usize) -> i64 {
        if bid {
            self.base - position as i64
        } else {
            self.base + 1 + position as i64
        }
    }

    fn book(&self) -> Value {
        let side = |bid: bool, rows: &Vec<Row>| -> Vec<Value> {
            rows.iter().enumerate().map(|(p, r)| json!([price(self.row_price(bid, p)), r.size])).collect()
        };
        json!({"seq": self.number, "run": self.run, "bids": side(true, &self.bids), "asks": side(false, &self.asks)})
    }

    fn snapshot(&self, seq: u64) -> Value {
        let side = |bid: bool, rows: &Vec<Row>| -> Vec<Value> {
            rows.iter()
                .enumerate()
                .map(|(p, r)| {
                    json!({"position": p, "side": if bid { "bid" } else { "ask" },
                           "price": price(self.row_price(bid, p)), "size": r.size, "exchange": "ARCA"})
                })
                .collect()
        };
        json!({"seq": seq, "type": "snapshot", "symbol": self.settings.symbol,
               "bids": side(true, &self.bids), "asks": side(false, &self.asks)})
    }

    fn row(&self, seq: u64, bid: bool, position: usize) -> Value {
        let rows = if bid { &self.bids } else { &self.asks };
        json!({"seq": seq, "type": "depth", "symbol": self.settings.symbol, "position": position, "operation": 1,
               "side": if bid { "bid" } else { "ask" }, "price": price(self.row_price(bid, position)),
               "size": rows[position].size, "exchange": "ARCA"})
    }

    // The relay's next envelope, and whether it reaches no connection (a burst) or which
    // connection it does not reach (a row lost after its greeting), with what to record.
    fn next(&mut self, now: Instant) -> (Value, bool, Option<u64>, Option<Value>) {
        self.number += 1;
        let seq = self.number;
        let levels = self.bids.len();
        if self.burst_left > 0 {
            self.burst_left -= 1;
            if self.burst_rewritten < 2 * levels {
                let bid = self.burst_rewritten % 2 == 0;
                let position = self.burst_rewritten / 2;
                self.burst_rewritten += 1;
                let size = self.size();
                let rows = if bid { &mut self.bids } else { &mut self.asks };
                rows[position] = Row { size, quiet_until: None };
                return (self.row(seq, bid, position), true, None, None);
            }
            return (self.ordinary(seq, now), true, None, None);
        }
        let dropped_for = self.subscribers.iter().find(|(_, s)| s.drop_seq == Some(seq)).map(|(id, _)| *id);
        if let Some(id) = dropped_for {
            let was = self.bids[0].size;
            let size = self.size();
            let quiet = Duration::from_millis(self.settings.quiet_ms);
            self.bids[0] = Row { size, quiet_until: Some(now + quiet) };
            let record = json!({"conn": id, "event": "row_lost", "seq": seq, "side": "bid", "position": 0,
                                "price": price(self.row_price(true, 0)), "size": size, "was": was});
            for s in self.subscribers.values_mut() {
                if s.drop_seq == Some(seq) {
                    s.drop_seq = None;
                }
            }
            return (self.row(seq, true, 0), false, Some(id), Some(record));
        }
        (self.ordinary(seq, now), false, None, None)
    }

    // A change of a row's size, mostly near the top (none of a row kept quiet), or a trade.
    fn ordinary(&mut self, seq: u64, now: Instant) -> Value {
        let levels = self.bids.len();
        if self.random() < self.settings.row_share {
            let bid = self.random() < 0.5;
            let u = self.random();
            let position = ((levels as f64 * u * u) as usize).min(levels - 1);
            let quiet = {
                let rows = if bid { &self.bids } else { &self.asks };
                rows[position].quiet_until.map_or(false, |until| now < until)
            };
            if !quiet {
                let size = self.size();
                let rows = if bid { &mut self.bids } else { &mut self.asks };
                rows[position] = Row { size, quiet_until: None };
                return self.row(seq, bid, position);
            }
        }
        json!({"seq": seq, "type": "trade", "symbol": self.settings.symbol, "time": "09:30:01.123",
               "price": price(self.base), "size": 100, "exchange": "NSDQ"})
    }

    fn repace(&mut self) {
        self.epoch = Instant::now();
        self.sent = 0;
    }
}

fn packed(envelope: &Value) -> Bytes {
    let mut out = Vec::new();
    let _ = encode_msgpack(envelope, &mut out);
    Bytes::from(out)
}

fn queue_uni(relay: &Relay, id: u64, envelope: &Value) {
    if let Some(writer) = relay.uni_writers.lock().unwrap().get(&id) {
        let payload = packed(envelope);
        let length = payload.len() as u32;
        let _ = writer.send(UniJob { payload, length, hold: false, split: None, count: 1 });
    }
}

// Sends the envelopes due, one tick at a time.
async fn run(relay: Arc<Relay>) {
    let mut tick = tokio::time::interval(Duration::from_millis(1));
    tick.set_missed_tick_behavior(tokio::time::MissedTickBehavior::Skip);
    loop {
        tick.tick().await;
        let mut out: Vec<(quinn::Connection, Bytes)> = Vec::new();
        let mut records: Vec<Value> = Vec::new();
        {
            let mut guard = relay.live.market.lock().unwrap();
            let market = match guard.as_mut() {
                Some(m) => m,
                None => return,
            };
            if market.settings.paused || market.settings.rate <= 0.0 {
                continue;
            }
            market.subscribers.retain(|_, s| s.conn.close_reason().is_none());
            let now = Instant::now();
            let due = (now.duration_since(market.epoch).as_secs_f64() * market.settings.rate) as u64;
            // After a stall, at most a hundredth of a second's worth at once.
            let most = (market.settings.rate / 100.0).ceil() as u64 + 1;
            let count = due.saturating_sub(market.sent).min(most);
            if due > market.sent + most {
                market.sent = due - most;
            }
            for _ in 0..count {
                market.sent += 1;
                let (envelope, lost, lost_for, record) = market.next(now);
                if let Some(r) = record {
                    records.push(r);
                }
                if lost {
                    continue;
                }
                let bytes = packed(&envelope);
                for (id, s) in &market.subscribers {
                    if Some(*id) != lost_for {
                        out.push((s.conn.clone(), bytes.clone()));
                    }
                }
            }
        }
        for r in records {
            relay.record(r);
        }
        for (conn, bytes) in out {
            // A full send buffer loses the datagram, as a real relay's would.
            if conn.datagram_send_buffer_space() >= bytes.len() {
                let _ = conn.send_datagram(bytes);
            }
        }
    }
}

// A connection's subscription: its greeting, and what the relay does to it.
pub(crate) fn subscribe(relay: &Arc<Relay>, id: u64, conn: &quinn::Connection) {
    let (greeting, seq, settings) = {
        let mut guard = relay.live.market.lock().unwrap();
        let market = match guard.as_mut() {
            Some(m) => m,
            None => return,
        };
        market.number += 1;
        let seq = market.number;
        let drop_seq = if market.settings.drop_after_greeting { Some(seq + 1) } else { None };
        market.subscribers.insert(id, Subscriber { conn: conn.clone(), drop_seq });
        (market.snapshot(seq), seq, market.settings.clone())
    };
    relay.record(json!({"conn": id, "event": "greeted", "seq": seq, "held_ms": settings.hold_greeting_ms}));
    match settings.restart_after_ms {
        Some(0) => restart(relay, id, seq, settings.restart_by),
        Some(after) => {
            let relay = relay.clone();
            tokio::spawn(async move {
                tokio::time::sleep(Duration::from_millis(after)).await;
                let by = {
                    let guard = relay.live.market.lock().unwrap();
                    guard.as_ref().and_then(|m| m.settings.restart_after_ms.map(|_| m.settings.restart_by))
                };
                if let Some(by) = by {
                    restart(&relay, id, seq, by);
                }
            });
        }
        None => {}
    }
    if settings.hold_greeting_ms == 0 {
        queue_uni(relay, id, &greeting);
    } else {
        let relay = relay.clone();
        tokio::spawn(async move {
            tokio::time::sleep(Duration::from_millis(settings.hold_greeting_ms)).await;
            queue_uni(&relay, id, &greeting);
        });
    }
}

fn restart(relay: &Arc<Relay>, id: u64, greeting: u64, by: i64) {
    let (snapshot, targets, first) = {
        let mut guard = relay.live.market.lock().unwrap();
        let market = match guard.as_mut() {
            Some(m) => m,
            None => return,
        };
        let first = (greeting as i64 + by).max(1) as u64;
        market.run += 1;
        market.number = first;
        market.fill();
        let targets: Vec<u64> = market.subscribers.keys().copied().collect();
        (market.snapshot(first), targets, first)
    };
    for target in targets {
        queue_uni(relay, target, &snapshot);
    }
    relay.record(json!({"conn": id, "event": "restarted", "greeting": greeting, "first": first}));
}

fn configure(settings: &mut Settings, command: &Value) -> Result<(), String> {
    let number = |key: &str| command.get(key).and_then(Value::as_f64);
    if let Some(rate) = number("rate") {
        settings.rate = rate;
    }
    if let Some(share) = number("row_share") {
        settings.row_share = share;
    }
    if let Some(levels) = command.get("levels").and_then(Value::as_u64) {
        settings.levels = levels.max(1) as usize;
    }
    if let Some(symbol) = command.get("symbol").and_then(Value::as_str) {
        settings.symbol = symbol.to_string();
    }
    if let Some(paused) = command.get("paused").and_then(Value::as_bool) {
        settings.paused = paused;
    }
    if let Some(v) = command.get("hold_greeting_ms") {
        settings.hold_greeting_ms = v.as_u64().unwrap_or(0);
    }
    if let Some(v) = command.get("restart_after_ms") {
        settings.restart_after_ms = v.as_u64();
    }
    if let Some(v) = command.get("restart_by") {
        settings.restart_by = v.as_i64().ok_or("restart_by must be an integer")?;
    }
    if let Some(v) = command.get("drop_after_greeting") {
        settings.drop_after_greeting = v.as_bool().unwrap_or(false);
    }
    if let Some(v) = command.get("quiet_ms").and_then(Value::as_u64) {
        settings.quiet_ms = v;
    }
    Ok(())
}

pub(crate) fn command(relay: &Arc<Relay>, cmd: &str, command: &Value) -> Result<Value, String> {
    match cmd {
        "live" => {
            let start = {
                let mut guard = relay.live.market.lock().unwrap();
                match guard.as_mut() {
                    Some(market) => {
                        let mut settings = market.settings.clone();
                        configure(&mut settings, command)?;
                        let levels_changed = settings.levels != market.settings.levels;
                        market.settings = settings;
                        if levels_changed {
                            market.fill();
                        }
                        market.repace();
                        false
                    }
                    None => {
                        let mut settings = Settings::default();
                        configure(&mut settings, command)?;
                        *guard = Some(Market::new(settings));
                        true
                    }
                }
            };
            if start {
                tokio::spawn(run(relay.clone()));
            }
            Ok(json!({"ok": true}))
        }
        "live_burst" => {
            let count = command.get("count").and_then(Value::as_u64).ok_or("live_burst needs a count")?;
            let moved = command.get("move").and_then(Value::as_i64).unwrap_or(0);
            let record = {
                let mut guard = relay.live.market.lock().unwrap();
                let market = guard.as_mut().ok_or("no live market")?;
                market.base += moved;
                market.burst_left = count;
                market.burst_rewritten = 0;
                json!({"event": "burst", "first": market.number + 1, "last": market.number + count})
            };
            relay.record(record.clone());
            Ok(json!({"ok": true, "first": record["first"], "last": record["last"]}))
        }
        "live_book" => {
            let guard = relay.live.market.lock().unwrap();
            let market = guard.as_ref().ok_or("no live market")?;
            let mut book = market.book();
            book["ok"] = json!(true);
            Ok(book)
        }
        other => Err(format!("unknown command '{}'", other)),
    }
}
