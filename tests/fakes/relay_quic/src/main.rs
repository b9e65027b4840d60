//! A fake market-depth relay on quinn, for the tests of our own QUIC client.
//!
//! Serves two application protocols on one UDP endpoint bound to a loopback address:
//!   "brisklane-l2"     one request stream per connection: JSON lines (auth, subscribe,
//!                      set_depth ...); the relay answers the auth line and otherwise only
//!                      records what it receives. Envelopes (MessagePack) go out as
//!                      datagrams or as length-prefixed unidirectional streams when the
//!                      test asks for them on the control socket.
//!   "brisklane-tunnel" the first bidirectional stream carries the auth line; every later one
//!                      starts with a {"service": NAME} line, gets {"status":"connected"}
//!                      and then becomes a byte pipe to the service (an echo, or a TCP
//!                      address on the loopback interface).
//!
//! Usage: relay_quic --cert CERT.pem --key KEY.pem [--listen 127.0.0.1|::1] [--port N]
//!                   [--api-key KEY] [--service NAME=echo|NAME=tcp:127.0.0.1:PORT]...
//!                   [--log FILE] [--idle-ms N]
//!
//! Prints "PORT <udp port> CONTROL <tcp port>" once it listens. The control socket
//! (127.0.0.1, TCP) takes one JSON command per line and answers one JSON line each:
//!   {"cmd":"datagram","envelope":{...}}                 envelope as one datagram
//!   {"cmd":"uni","envelope":{...}}                      as a length-prefixed uni stream
//!       both also take "raw_hex" (bytes instead of an envelope), "conn" (one connection
//!       instead of every brisklane-l2 connection) and "count" (repeat, default 1);
//!       "uni" also takes "length" (announce this length whatever the payload), "hold"
//!       (true: the stream is never finished, it stays open until the client stops it) and
//!       "split" with "tag" (only the length and the first N payload bytes go out; the rest
//!       and the end of the stream follow a "release" of that tag). A connection's streams
//!       are opened and written one after the other, in the order of the commands.
//!   {"cmd":"release","tag":"..."}                       the rest of the streams split so
//!   {"cmd":"uni_reset","envelope":{...}}                a uni stream the relay resets
//!       (RESET_STREAM, "code", default 0) after its first "after" bytes (default 0: before
//!       any byte, so the reset is all the client ever hears of it); the bytes are the
//!       length and the payload as "uni" sends them. With "tag" the reset waits for a
//!       "release" of that tag. Opened at once, ahead of streams still waiting for the
//!       connection's writer; recorded as {"conn":1,"event":"uni_reset"}.
//!   {"cmd":"stop_requests","code":N}                    STOP_SENDING on every brisklane-l2
//!       request stream (or "conn"'s): the client can send no more requests on it
//!   {"cmd":"stats"}                                     per connection, frames received:
//!       {"conn":1,"alpn":"...","pings":N,"acks":N}
//!   {"cmd":"close","code":N,"reason":"..."}             close every connection
//!   {"cmd":"set","auth_reply":"...","service_reply":"..."}  raw reply texts (send
//!       exactly these bytes, newline included or not); null restores the default
//!   {"cmd":"greet","envelope":{...}}                    the subscription's snapshot: every
//!       connection whose request stream brings a subscribe line from now on gets this
//!       envelope on a uni stream right after it, as the real relay sends a new subscriber
//!       its book (recorded as {"conn":1,"event":"greeted"}); without "envelope": none
//!   {"cmd":"live",...}, {"cmd":"live_burst",...}, {"cmd":"live_book"}  the relay's own
//!       market, which then greets every subscriber with its book and sends it envelopes
//!       at a steady rate, misbehaving as asked (see live.rs)
//!   {"cmd":"drop_after","ms":N}                         every connection whose request stream
//!       brings a subscribe line from now on is closed N ms after it (application code 1,
//!       reason "dropped"; recorded as {"conn":1,"event":"dropped"}), as a relay that drops
//!       its subscribers does; "ms" null: none is
//!   {"cmd":"records"}                                   everything recorded so far
//!   {"cmd":"connections"}                               ids of the open connections
//! Every line received from a client and every connection end is recorded (and appended
//! to --log as JSON lines):
//!   {"conn":1,"alpn":"brisklane-l2","stream":0,"line":"..."}
//!   {"conn":1,"event":"closed","kind":"application","code":0,"reason":"shutdown"}
//!   {"conn":1,"event":"uni_done"}     a uni stream's data was all acknowledged
//!   {"conn":1,"event":"uni_stopped"}  the client stopped a uni stream (STOP_SENDING)
//!   {"conn":1,"event":"uni_blocked"}  a uni stream's payload had to wait for the client's
//!                                     flow-control credit
//!   {"conn":1,"event":"requests_stopped"}  stop_requests reached the request stream
//!
//! Envelope values are written as MessagePack from JSON: integers as integers, other
//! numbers as float64, {"$f32": x} as float32, {"$bin": "hex"} as binary.

use std::collections::HashMap;
use std::io::Write;
use std::net::{IpAddr, SocketAddr};
use std::sync::atomic::{AtomicU64, Ordering};
use std::sync::{Arc, Mutex};
use std::time::Duration;

use bytes::Bytes;
use serde_json::{json, Value};
use tokio::io::{AsyncBufReadExt, AsyncWriteExt, BufReader};
use tokio::net::{TcpListener, TcpStream};
use tokio::sync::{mpsc, oneshot};

mod live;

const ALPN_L2: &str = "brisklane-l2";
const ALPN_TUNNEL: &str = "brisklane-tunnel";
const MAX_LINE: usize = 64 * 1024;

#[derive(Clone, Debug)]
enum Service {
    Echo,
    Tcp(SocketAddr),
}

struct Options {
    listen: IpAddr,
    port: u16,
    cert: String,
    key: String,
    api_key: String,
    services: HashMap<String, Service>,
    log: Option<String>,
    idle_ms: u64,
}

// One uni stream (or `count` of them) for a connection's writer.
struct UniJob {
    payload: Bytes,
    length: u32,
    hold: bool,
    split: Option<(usize, String)>,
    count: u64,
}

struct Relay {
    opts: Options,
    next_conn: AtomicU64,
    conns: Mutex<HashMap<u64, (quinn::Connection, String)>>,
    // Per connection: its uni stream writer, and the stop of its request stream.
    uni_writers: Mutex<HashMap<u64, mpsc::UnboundedSender<UniJob>>>,
    request_stops: Mutex<HashMap<u64, mpsc::UnboundedSender<u64>>>,
    // Split streams waiting for the release of their tag.
    held_tails: Mutex<HashMap<String, Vec<oneshot::Sender<()>>>>,
    records: Mutex<Vec<Value>>,
    log: Mutex<Option<std::fs::File>>,
    auth_reply: Mutex<Option<Vec<u8>>>,
    service_reply: Mutex<Option<String>>,
    greeting: Mutex<Option<Bytes>>,
    live: live::Live,
    drop_after: Mutex<Option<u64>>,
}

impl Relay {
    fn record(&self, value: Value) {
        if let Some(file) = self.log.lock().unwrap().as_mut() {
            let _ = writeln!(file, "{}", value);
            let _ = file.flush();
        }
        self.records.lock().unwrap().push(value);
    }
}

fn usage(message: &str) -> ! {
    eprintln!("relay_quic: {}", message);
    std::process::exit(2);
}

fn parse_options() -> Options {
    let mut opts = Options {
        listen: "127.0.0.1".parse().unwrap(),
        port: 0,
        cert: String::new(),
        key: String::new(),
        api_key: "test-key".to_string(),
        services: HashMap::new(),
        log: None,
        idle_ms: 30_000,
    };
    let args: Vec<String> = std::env::args().skip(1).collect();
    let mut i = 0;
    while i < args.len() {
        let flag = args[i].as_str();
        let value = match args.get(i + 1) {
            Some(v) => v.clone(),
            None => usage(&format!("{} needs a value", flag)),
        };
        match flag {
            "--listen" => {
                let ip: IpAddr = value.parse().unwrap_or_else(|_| usage("bad --listen"));
                // A test peer: loopback only, whatever it is told.
                if !ip.is_loopback() {
                    usage("--listen must be a loopback address");
                }
                opts.listen = ip;
            }
            "--port" => opts.port = value.parse().unwrap_or_else(|_| usage("bad --port")),
            "--cert" => opts.cert = value,
            "--key" => opts.key = value,
            "--api-key" => opts.api_key = value,
            "--log" => opts.log = Some(value),
            "--idle-ms" => opts.idle_ms = value.parse().unwrap_or_else(|_| usage("bad --idle-ms")),
            "--service" => {
                let (name, target) = match value.split_once('=') {
                    Some(pair) => pair,
                    None => usage("--service NAME=echo|NAME=tcp:ADDR"),
                };
                let service = if target == "echo" {
                    Service::Echo
                } else if let Some(addr) = target.strip_prefix("tcp:") {
                    let addr: SocketAddr = addr.parse().unwrap_or_else(|_| usage("bad tcp service address"));
                    if !addr.ip().is_loopback() {
                        usage("tcp services must be on a loopback address");
                    }
                    Service::Tcp(addr)
                } else {
                    usage("--service NAME=echo|NAME=tcp:ADDR")
                };
                opts.services.insert(name.to_string(), service);
            }
            _ => usage(&format!("unknown option {}", flag)),
        }
        i += 2;
    }
    if opts.cert.is_empty() || opts.key.is_empty() {
        usage("--cert and --key are required");
    }
    opts
}

fn load_server_config(opts: &Options) -> quinn::ServerConfig {
    let certs = {
        let file = std::fs::File::open(&opts.cert).unwrap_or_else(|e| usage(&format!("cert: {}", e)));
        rustls_pemfile::certs(&mut std::io::BufReader::new(file)).unwrap_or_else(|e| usage(&format!("cert: {}", e)))
    };
    let key = {
        let file = std::fs::File::open(&opts.key).unwrap_or_else(|e| usage(&format!("key: {}", e)));
        let mut keys = rustls_pemfile::pkcs8_private_keys(&mut std::io::BufReader::new(file))
            .unwrap_or_else(|e| usage(&format!("key: {}", e)));
        if keys.is_empty() {
            usage("key: no PKCS#8 private key found");
        }
        keys.remove(0)
    };
    let mut crypto = rustls::ServerConfig::builder()
        .with_safe_defaults()
        .with_no_client_auth()
        .with_single_cert(certs.into_iter().map(rustls::Certificate).collect(), rustls::PrivateKey(key))
        .unwrap_or_else(|e| usage(&format!("certificate: {}", e)));
    crypto.alpn_protocols = vec![ALPN_L2.as_bytes().to_vec(), ALPN_TUNNEL.as_bytes().to_vec()];
    crypto.max_early_data_size = 0;

    let mut transport = quinn::TransportConfig::default();
    let idle = quinn::IdleTimeout::try_from(Duration::from_millis(opts.idle_ms)).unwrap();
    transport
        .max_idle_timeout(Some(idle))
        .max_concurrent_uni_streams(quinn::VarInt::from_u32(1000))
        .max_concurrent_bidi_streams(quinn::VarInt::from_u32(1000))
        .stream_receive_window(quinn::VarInt::from_u32(4 * 1024 * 1024))
        .receive_window(quinn::VarInt::from_u32(16 * 1024 * 1024))
        .send_window(16 * 1024 * 1024)
        .datagram_receive_buffer_size(Some(1024 * 1024))
        .datagram_send_buffer_size(4 * 1024 * 1024);
    let mut config = quinn::ServerConfig::with_crypto(Arc::new(crypto));
    config.transport_config(Arc::new(transport));
    config
}

// ---- MessagePack from JSON -------------------------------------------------------------

fn encode_msgpack(value: &Value, out: &mut Vec<u8>) -> Result<(), String> {
    use rmp::encode;
    let io = |e: rmp::encode::ValueWriteError| e.to_string();
    match value {
        Value::Null => encode::write_nil(out).map_err(|e| e.to_string())?,
        Value::Bool(b) => encode::write_bool(out, *b).map_err(|e| e.to_string())?,
        Value::Number(n) => {
            if let Some(u) = n.as_u64() {
                encode::write_uint(out, u).map_err(io)?;
            } else if let Some(i) = n.as_i64() {
                encode::write_sint(out, i).map_err(io)?;
            } else {
                encode::write_f64(out, n.as_f64().unwrap_or(f64::NAN)).map_err(io)?;
            }
        }
        Value::String(s) => encode::write_str(out, s).map_err(io)?,
        Value::Array(items) => {
            encode::write_array_len(out, items.len() as u32).map_err(io)?;
            for item in items {
                encode_msgpack(item, out)?;
            }
        }
        Value::Object(map) => {
            if map.len() == 1 {
                if let Some(x) = map.get("$f32").and_then(Value::as_f64) {
                    encode::write_f32(out, x as f32).map_err(io)?;
                    return Ok(());
                }
                if let Some(hex) = map.get("$bin").and_then(Value::as_str) {
                    let bytes = from_hex(hex)?;
                    encode::write_bin(out, &bytes).map_err(io)?;
                    return Ok(());
                }
            }
            encode::write_map_len(out, map.len() as u32).map_err(io)?;
            for (key, item) in map {
                encode::write_str(out, key).map_err(io)?;
                encode_msgpack(item, out)?;
            }
        }
    }
    Ok(())
}

fn from_hex(text: &str) -> Result<Vec<u8>, String> {
    if text.len() % 2 != 0 {
        return Err("odd hex length".to_string());
    }
    (0..text.len())
        .step_by(2)
        .map(|i| u8::from_str_radix(&text[i..i + 2], 16).map_err(|e| e.to_string()))
        .collect()
}

fn payload_of(command: &Value) -> Result<Vec<u8>, String> {
    if let Some(hex) = command.get("raw_hex").and_then(Value::as_str) {
        return from_hex(hex);
    }
    let envelope = command.get("envelope").ok_or("missing envelope or raw_hex")?;
    let mut out = Vec::new();
    encode_msgpack(envelope, &mut out)?;
    Ok(out)
}

// ---- connections -----------------------------------------------------------------------

async fn read_line<R: tokio::io::AsyncBufRead + Unpin>(reader: &mut R) -> Option<String> {
    let mut buf = Vec::new();
    let mut limited = tokio::io::AsyncReadExt::take(reader, MAX_LINE as u64);
    match limited.read_until(b'\n', &mut buf).await {
        Ok(n) if n > 0 && buf.last() == Some(&b'\n') => {
            buf.pop();
            Some(String::from_utf8_lossy(&buf).into_owned())
        }
        _ => None,
    }
}

fn auth_ok(relay: &Relay, line: &str) -> bool {
    match serde_json::from_str::<Value>(line) {
        Ok(v) => v.get("action") == Some(&json!("auth")) && v.get("api_key") == Some(&json!(relay.opts.api_key)),
        Err(_) => false,
    }
}

// The reply to an auth line, and whether the stream ends after it (a scripted reply
// without a line feed is followed by the end of the stream).
fn auth_reply(relay: &Relay, ok: bool) -> (Vec<u8>, bool) {
    if let Some(bytes) = relay.auth_reply.lock().unwrap().clone() {
        let finish = bytes.last() != Some(&b'\n');
        return (bytes, finish);
    }
    if ok {
        (b"{\"status\":\"ok\"}\n".to_vec(), false)
    } else {
        (b"{\"status\":\"error\",\"message\":\"invalid api key\"}\n".to_vec(), true)
    }
}

async fn handle_connection(relay: Arc<Relay>, connecting: quinn::Connecting) {
    let conn = match connecting.await {
        Ok(c) => c,
        Err(e) => {
            // Also a client that closes right after its last handshake flight lands here.
            let id = relay.next_conn.fetch_add(1, Ordering::SeqCst) + 1;
            relay.record(closed_record(id, &e, "handshake"));
            return;
        }
    };
    let alpn = conn
        .handshake_data()
        .and_then(|d| d.downcast::<quinn::crypto::rustls::HandshakeData>().ok())
        .and_then(|d| d.protocol.clone())
        .map(|p| String::from_utf8_lossy(&p).into_owned())
        .unwrap_or_default();
    let id = relay.next_conn.fetch_add(1, Ordering::SeqCst) + 1;
    relay.conns.lock().unwrap().insert(id, (conn.clone(), alpn.clone()));
    relay.record(json!({"conn": id, "event": "connected", "alpn": alpn}));
    {
        let (jobs_tx, jobs_rx) = mpsc::unbounded_channel();
        relay.uni_writers.lock().unwrap().insert(id, jobs_tx);
        tokio::spawn(write_unis(relay.clone(), id, conn.clone(), jobs_rx));
    }

    let watcher = {
        let relay = relay.clone();
        let conn = conn.clone();
        tokio::spawn(async move {
            let reason = conn.closed().await;
            relay.conns.lock().unwrap().remove(&id);
            relay.uni_writers.lock().unwrap().remove(&id);
            relay.request_stops.lock().unwrap().remove(&id);
            relay.record(closed_record(id, &reason, "connected"));
        })
    };

    if alpn == ALPN_TUNNEL {
        serve_tunnel(relay.clone(), id, conn).await;
    } else {
        serve_l2(relay.clone(), id, conn).await;
    }
    let _ = watcher.await;
}

fn closed_record(id: u64, reason: &quinn::ConnectionError, stage: &str) -> Value {
    match reason {
        quinn::ConnectionError::ApplicationClosed(close) => json!({
            "conn": id, "event": "closed", "stage": stage, "kind": "application",
            "code": close.error_code.into_inner(),
            "reason": String::from_utf8_lossy(&close.reason),
        }),
        quinn::ConnectionError::TimedOut => json!({"conn": id, "event": "closed", "stage": stage, "kind": "timeout"}),
        other => json!({"conn": id, "event": "closed", "stage": stage, "kind": "other", "error": other.to_string()}),
    }
}

fn is_subscribe(line: &str) -> bool {
    serde_json::from_str::<Value>(line)
        .ok()
        .and_then(|v| v.get("action").and_then(Value::as_str).map(|a| a == "subscribe" || a == "subscribe_l1"))
        .unwrap_or(false)
}

async fn serve_l2(relay: Arc<Relay>, id: u64, conn: quinn::Connection) {
    let (mut send, recv) = match conn.accept_bi().await {
        Ok(pair) => pair,
        Err(_) => return,
    };
    let stream = recv.id().index();
    let mut reader = BufReader::new(recv);
    let (stop_tx, mut stop_rx) = mpsc::unbounded_channel::<u64>();
    relay.request_stops.lock().unwrap().insert(id, stop_tx);
    let mut first = true;
    loop {
        let line = tokio::select! {
            line = read_line(&mut reader) => line,
            code = stop_rx.recv() => {
                if let Some(code) = code {
                    let code = quinn::VarInt::from_u64(code).unwrap_or(quinn::VarInt::from_u32(0));
                    let _ = reader.get_mut().stop(code);
                    relay.record(json!({"conn": id, "event": "requests_stopped"}));
                }
                break;
            }
        };
        let line = match line {
            Some(l) => l,
            None => break,
        };
        relay.record(json!({"conn": id, "alpn": ALPN_L2, "stream": stream, "line": line}));
        if first {
            first = false;
            let (reply, finish) = auth_reply(&relay, auth_ok(&relay, &line));
            if send.write_all(&reply).await.is_err() {
                return;
            }
            if finish {
                let _ = send.finish().await;
            }
        } else if is_subscribe(&line) {
            if relay.live.active() {
                live::subscribe(&relay, id, &conn);
            } else if let Some(payload) = relay.greeting.lock().unwrap().clone() {
                if let Some(writer) = relay.uni_writers.lock().unwrap().get(&id) {
                    let length = payload.len() as u32;
                    let _ = writer.send(UniJob { payload, length, hold: false, split: None, count: 1 });
                }
                relay.record(json!({"conn": id, "event": "greeted"}));
            }
            let drop_after = *relay.drop_after.lock().unwrap();
            if let Some(ms) = drop_after {
                let relay = relay.clone();
                let conn = conn.clone();
                tokio::spawn(async move {
                    tokio::time::sleep(Duration::from_millis(ms)).await;
                    relay.record(json!({"conn": id, "event": "dropped"}));
                    conn.close(quinn::VarInt::from_u32(1), b"dropped");
                });
            }
        }
    }
    // The client finished its request stream (or may send no more); keep the connection
    // until it closes.
    conn.closed().await;
}

async fn serve_tunnel(relay: Arc<Relay>, id: u64, conn: quinn::Connection) {
    let (mut auth_send, auth_recv) = match conn.accept_bi().await {
        Ok(pair) => pair,
        Err(_) => return,
    };
    let stream = auth_recv.id().index();
    let mut auth_reader = BufReader::new(auth_recv);
    let line = match read_line(&mut auth_reader).await {
        Some(l) => l,
        None => return,
    };
    relay.record(json!({"conn": id, "alpn": ALPN_TUNNEL, "stream": stream, "line": line}));
    let (reply, finish) = auth_reply(&relay, auth_ok(&relay, &line));
    if auth_send.write_all(&reply).await.is_err() || finish {
        let _ = auth_send.finish().await;
        conn.closed().await;
        return;
    }
    // The auth stream stays open (both halves held here) for the life of the connection.
    loop {
        let (send, recv) = match conn.accept_bi().await {
            Ok(pair) => pair,
            Err(_) => break,
        };
        tokio::spawn(serve_service(relay.clone(), id, send, recv));
    }
    drop(auth_reader);
    drop(auth_send);
}

async fn serve_service(relay: Arc<Relay>, id: u64, mut send: quinn::SendStream, recv: quinn::RecvStream) {
    let stream = recv.id().index();
    let mut reader = BufReader::new(recv);
    let line = match read_line(&mut reader).await {
        Some(l) => l,
        None => return,
    };
    relay.record(json!({"conn": id, "alpn": ALPN_TUNNEL, "stream": stream, "line": line}));
    let name = serde_json::from_str::<Value>(&line)
        .ok()
        .and_then(|v| v.get("service").and_then(Value::as_str).map(str::to_string))
        .unwrap_or_default();
    let service = relay.opts.services.get(&name).cloned();
    let override_reply = relay.service_reply.lock().unwrap().clone();

    let tcp = match &service {
        Some(Service::Tcp(addr)) => match TcpStream::connect(addr).await {
            Ok(s) => Some(s),
            Err(e) => {
                let reply = format!("{}\n", json!({"status": "error", "message": format!("connect failed: {}", e)}));
                let _ = send.write_all(reply.as_bytes()).await;
                let _ = send.finish().await;
                return;
            }
        },
        _ => None,
    };
    let reply = match (&override_reply, &service) {
        (Some(text), _) => text.clone(),
        (None, Some(_)) => "{\"status\":\"connected\"}\n".to_string(),
        (None, None) => "{\"status\":\"error\",\"message\":\"unknown service\"}\n".to_string(),
    };
    if send.write_all(reply.as_bytes()).await.is_err() || service.is_none() || override_reply.is_some() {
        let _ = send.finish().await;
        return;
    }
    match tcp {
        None => {
            // Echo: everything back, then end of stream once the client ended its side.
            let _ = tokio::io::copy(&mut reader, &mut send).await;
            let _ = send.finish().await;
        }
        Some(socket) => {
            let _ = socket.set_nodelay(true);
            let (mut tcp_read, mut tcp_write) = socket.into_split();
            let up = async {
                let _ = tokio::io::copy(&mut reader, &mut tcp_write).await;
                let _ = tcp_write.shutdown().await;
            };
            let down = async {
                let _ = tokio::io::copy(&mut tcp_read, &mut send).await;
                let _ = send.finish().await;
            };
            tokio::join!(up, down);
        }
    }
}

// ---- control socket --------------------------------------------------------------------

fn targets(relay: &Relay, command: &Value) -> Vec<(u64, quinn::Connection)> {
    let conns = relay.conns.lock().unwrap();
    match command.get("conn").and_then(Value::as_u64) {
        Some(id) => conns.get(&id).map(|(c, _)| (id, c.clone())).into_iter().collect(),
        None => conns
            .iter()
            .filter(|(_, (_, alpn))| alpn == ALPN_L2)
            .map(|(id, (c, _))| (*id, c.clone()))
            .collect(),
    }
}

async fn send_datagrams(conns: Vec<(u64, quinn::Connection)>, payload: Bytes, count: u64) -> Result<(), String> {
    for (_, conn) in conns {
        for _ in 0..count {
            // Wait for room rather than let quinn drop the oldest queued datagram.
            while conn.datagram_send_buffer_space() < payload.len() {
                tokio::time::sleep(Duration::from_micros(200)).await;
            }
            conn.send_datagram(payload.clone()).map_err(|e| e.to_string())?;
        }
    }
    Ok(())
}

// A connection's uni streams, one after the other in the order they were asked for, as a
// relay that writes its messages in order does.
async fn write_unis(relay: Arc<Relay>, id: u64, conn: quinn::Connection, mut jobs: mpsc::UnboundedReceiver<UniJob>) {
    while let Some(job) = jobs.recv().await {
        for _ in 0..job.count {
            if send_uni(relay.clone(), id, conn.clone(), &job).await.is_err() {
                return;
            }
        }
    }
}

// Writes all of `data`, noting once when the client's flow control made it wait.
async fn write_noting_blocked(relay: &Relay, id: u64, stream: &mut quinn::SendStream, data: &[u8]) -> Result<(), String> {
    let mut rest = data;
    let mut noted = false;
    while !rest.is_empty() {
        let written = tokio::select! {
            biased;
            n = stream.write(rest) => Some(n.map_err(|e| e.to_string())?),
            _ = std::future::ready(()) => None,
        };
        let n = match written {
            Some(n) => n,
            None => {
                if !noted {
                    noted = true;
                    relay.record(json!({"conn": id, "event": "uni_blocked"}));
                }
                stream.write(rest).await.map_err(|e| e.to_string())?
            }
        };
        rest = &rest[n..];
    }
    Ok(())
}

async fn send_uni(relay: Arc<Relay>, id: u64, conn: quinn::Connection, job: &UniJob) -> Result<(), String> {
    let mut stream = conn.open_uni().await.map_err(|e| e.to_string())?;
    stream.write_all(&job.length.to_be_bytes()).await.map_err(|e| e.to_string())?;
    let (now, tail, release) = match &job.split {
        Some((at, tag)) => {
            let at = (*at).min(job.payload.len());
            let (tx, rx) = oneshot::channel();
            relay.held_tails.lock().unwrap().entry(tag.clone()).or_insert_with(Vec::new).push(tx);
            (job.payload.slice(..at), job.payload.slice(at..), Some(rx))
        }
        None => (job.payload.clone(), Bytes::new(), None),
    };
    write_noting_blocked(&relay, id, &mut stream, &now).await?;
    let hold = job.hold;
    // finish() waits for the acknowledgement; nobody needs to wait for that, nor for the
    // release of a split stream: the next stream goes out meanwhile.
    tokio::spawn(async move {
        if let Some(release) = release {
            if release.await.is_err() || write_noting_blocked(&relay, id, &mut stream, &tail).await.is_err() {
                return;
            }
        }
        let done = if hold {
            match stream.stopped().await {
                Ok(_) => false,
                Err(_) => return,
            }
        } else {
            match stream.finish().await {
                Ok(()) => true,
                Err(quinn::WriteError::Stopped(_)) => false,
                Err(_) => return,
            }
        };
        let event = if done { "uni_done" } else { "uni_stopped" };
        relay.record(json!({"conn": id, "event": event}));
    });
    Ok(())
}

// A uni stream that the relay gives up on: its first `after` bytes (length, then payload),
// then RESET_STREAM, at once or at the release of `tag`.
async fn reset_uni(relay: Arc<Relay>, id: u64, conn: quinn::Connection, payload: &[u8], after: usize, code: u64,
                   tag: Option<String>) -> Result<(), String> {
    let mut bytes = (payload.len() as u32).to_be_bytes().to_vec();
    bytes.extend_from_slice(payload);
    let mut stream = conn.open_uni().await.map_err(|e| e.to_string())?;
    stream.write_all(&bytes[..after.min(bytes.len())]).await.map_err(|e| e.to_string())?;
    let release = tag.map(|tag| {
        let (tx, rx) = oneshot::channel();
        relay.held_tails.lock().unwrap().entry(tag).or_insert_with(Vec::new).push(tx);
        rx
    });
    let code = quinn::VarInt::from_u64(code).unwrap_or(quinn::VarInt::from_u32(0));
    tokio::spawn(async move {
        if let Some(release) = release {
            if release.await.is_err() {
                return;
            }
        }
        if stream.reset(code).is_ok() {
            relay.record(json!({"conn": id, "event": "uni_reset"}));
        }
    });
    Ok(())
}

async fn run_command(relay: &Arc<Relay>, command: &Value) -> Result<Value, String> {
    let cmd = command.get("cmd").and_then(Value::as_str).unwrap_or("");
    let count = command.get("count").and_then(Value::as_u64).unwrap_or(1);
    match cmd {
        "datagram" => {
            let payload = Bytes::from(payload_of(command)?);
            let conns = targets(relay, command);
            let sent = conns.len();
            send_datagrams(conns, payload, count).await?;
            Ok(json!({"ok": true, "connections": sent}))
        }
        "uni" => {
            let payload = Bytes::from(payload_of(command)?);
            let length = match command.get("length").and_then(Value::as_u64) {
                Some(n) => n as u32,
                None => payload.len() as u32,
            };
            let hold = command.get("hold").and_then(Value::as_bool).unwrap_or(false);
            let split = match command.get("split").and_then(Value::as_u64) {
                Some(at) => {
                    let tag = command.get("tag").and_then(Value::as_str).ok_or("split needs a tag")?;
                    Some((at as usize, tag.to_string()))
                }
                None => None,
            };
            let conns = targets(relay, command);
            let sent = conns.len();
            // In the background, by each connection's writer: a stream waits for the
            // client's stream credit, which the client renews only as it reads.
            for (id, _) in conns {
                if let Some(writer) = relay.uni_writers.lock().unwrap().get(&id) {
                    let job = UniJob { payload: payload.clone(), length, hold, split: split.clone(), count };
                    let _ = writer.send(job);
                }
            }
            Ok(json!({"ok": true, "connections": sent}))
        }
        "uni_reset" => {
            let payload = payload_of(command)?;
            let after = command.get("after").and_then(Value::as_u64).unwrap_or(0) as usize;
            let code = command.get("code").and_then(Value::as_u64).unwrap_or(0);
            let tag = command.get("tag").and_then(Value::as_str).map(str::to_string);
            let conns = targets(relay, command);
            let sent = conns.len();
            for (id, conn) in conns {
                reset_uni(relay.clone(), id, conn, &payload, after, code, tag.clone()).await?;
            }
            Ok(json!({"ok": true, "connections": sent}))
        }
        "release" => {
            let tag = command.get("tag").and_then(Value::as_str).ok_or("release needs a tag")?;
            let waiting = relay.held_tails.lock().unwrap().remove(tag).unwrap_or_default();
            let released = waiting.len();
            for tx in waiting {
                let _ = tx.send(());
            }
            Ok(json!({"ok": true, "released": released}))
        }
        "stop_requests" => {
            let code = command.get("code").and_then(Value::as_u64).unwrap_or(0);
            let conns = targets(relay, command);
            let mut stopped = 0;
            for (id, _) in conns {
                if let Some(stop) = relay.request_stops.lock().unwrap().get(&id) {
                    if stop.send(code).is_ok() {
                        stopped += 1;
                    }
                }
            }
            Ok(json!({"ok": true, "connections": stopped}))
        }
        "stats" => {
            let conns: Vec<(u64, quinn::Connection, String)> =
                relay.conns.lock().unwrap().iter().map(|(id, (c, a))| (*id, c.clone(), a.clone())).collect();
            let mut stats: Vec<Value> = conns
                .iter()
                .map(|(id, c, alpn)| {
                    let frames = c.stats().frame_rx;
                    json!({"conn": id, "alpn": alpn, "pings": frames.ping, "acks": frames.acks})
                })
                .collect();
            stats.sort_by_key(|v| v["conn"].as_u64().unwrap_or(0));
            Ok(json!({"ok": true, "stats": stats}))
        }
        "close" => {
            let code = command.get("code").and_then(Value::as_u64).unwrap_or(0);
            let reason = command.get("reason").and_then(Value::as_str).unwrap_or("").to_string();
            let conns: Vec<quinn::Connection> = relay.conns.lock().unwrap().values().map(|(c, _)| c.clone()).collect();
            for conn in &conns {
                conn.close(quinn::VarInt::from_u64(code).unwrap_or(quinn::VarInt::from_u32(0)), reason.as_bytes());
            }
            Ok(json!({"ok": true, "connections": conns.len()}))
        }
        "set" => {
            if let Some(v) = command.get("auth_reply") {
                *relay.auth_reply.lock().unwrap() = v.as_str().map(|t| t.as_bytes().to_vec());
            }
            if let Some(v) = command.get("auth_reply_hex").and_then(Value::as_str) {
                *relay.auth_reply.lock().unwrap() = Some(from_hex(v)?);
            }
            if let Some(v) = command.get("service_reply") {
                *relay.service_reply.lock().unwrap() = v.as_str().map(str::to_string);
            }
            Ok(json!({"ok": true}))
        }
        "greet" => {
            let greeting = if command.get("envelope").is_some() { Some(Bytes::from(payload_of(command)?)) } else { None };
            *relay.greeting.lock().unwrap() = greeting;
            Ok(json!({"ok": true}))
        }
        "live" | "live_burst" | "live_book" => live::command(relay, cmd, command),
        "drop_after" => {
            *relay.drop_after.lock().unwrap() = command.get("ms").and_then(Value::as_u64);
            Ok(json!({"ok": true}))
        }
        "records" => Ok(json!({"ok": true, "records": relay.records.lock().unwrap().clone()})),
        "connections" => {
            let mut ids: Vec<u64> = relay.conns.lock().unwrap().keys().copied().collect();
            ids.sort_unstable();
            Ok(json!({"ok": true, "connections": ids}))
        }
        other => Err(format!("unknown command '{}'", other)),
    }
}

async fn serve_control(relay: Arc<Relay>, socket: TcpStream) {
    let (read, mut write) = socket.into_split();
    let mut reader = BufReader::new(read);
    let mut line = String::new();
    loop {
        line.clear();
        match reader.read_line(&mut line).await {
            Ok(0) | Err(_) => return,
            Ok(_) => {}
        }
        let answer = match serde_json::from_str::<Value>(line.trim()) {
            Ok(command) => match run_command(&relay, &command).await {
                Ok(v) => v,
                Err(e) => json!({"ok": false, "error": e}),
            },
            Err(e) => json!({"ok": false, "error": format!("bad command: {}", e)}),
        };
        if write.write_all(format!("{}\n", answer).as_bytes()).await.is_err() {
            return;
        }
    }
}

fn main() {
    let opts = parse_options();
    let runtime = tokio::runtime::Builder::new_multi_thread()
        .worker_threads(2)
        .enable_all()
        .build()
        .expect("tokio runtime");
    runtime.block_on(async move {
        let server_config = load_server_config(&opts);
        let endpoint = quinn::Endpoint::server(server_config, SocketAddr::new(opts.listen, opts.port))
            .unwrap_or_else(|e| usage(&format!("cannot bind UDP: {}", e)));
        let control = TcpListener::bind("127.0.0.1:0").await.unwrap_or_else(|e| usage(&format!("control: {}", e)));
        let log = opts.log.as_ref().map(|path| {
            std::fs::OpenOptions::new()
                .create(true)
                .append(true)
                .open(path)
                .unwrap_or_else(|e| usage(&format!("log: {}", e)))
        });
        let relay = Arc::new(Relay {
            opts,
            next_conn: AtomicU64::new(0),
            conns: Mutex::new(HashMap::new()),
            records: Mutex::new(Vec::new()),
            log: Mutex::new(log),
            uni_writers: Mutex::new(HashMap::new()),
            request_stops: Mutex::new(HashMap::new()),
            held_tails: Mutex::new(HashMap::new()),
            auth_reply: Mutex::new(None),
            service_reply: Mutex::new(None),
            greeting: Mutex::new(None),
            live: live::Live::new(),
            drop_after: Mutex::new(None),
        });
        println!(
            "PORT {} CONTROL {}",
            endpoint.local_addr().unwrap().port(),
            control.local_addr().unwrap().port()
        );
        let _ = std::io::stdout().flush();

        {
            let relay = relay.clone();
            tokio::spawn(async move {
                while let Ok((socket, _)) = control.accept().await {
                    tokio::spawn(serve_control(relay.clone(), socket));
                }
            });
        }
        while let Some(connecting) = endpoint.accept().await {
            tokio::spawn(handle_connection(relay.clone(), connecting));
        }
    });
}
