//! quinn 0.9 clients of the relay: the peers our own QUIC client is measured against in
//! bench/quic_bench.cpp, doing the same work through the same relay.
//!
//!   quinn_peer tunnel --relay 127.0.0.1:PORT --ca CA.pem --api-key KEY --service NAME
//!       The relay tunnel's client: listens on 127.0.0.1:0 and prints "PORT <tcp port>".
//!       Every accepted TCP connection becomes one bidirectional stream of one shared,
//!       authenticated "brisklane-tunnel" connection: {"service":NAME} out,
//!       {"status":"connected"} back, then bytes both ways. Ends when standard input closes.
//!   quinn_peer datagrams --relay 127.0.0.1:PORT --ca CA.pem --api-key KEY --count N
//!       Connects with "brisklane-l2", authenticates, prints "READY", then takes datagrams
//!       until N arrived or none came for --idle-ms (default 1000). Prints
//!       "RECEIVED <n> CPU_NS <process CPU> WALL_NS <time>", both from the first datagram
//!       to the last.
//!
//! Both take --runtime multi (tokio's default multi-threaded runtime, as a quinn client is
//! usually written; the default) or --runtime current (one thread). The transport settings
//! are those of our client: 4 MiB per stream, 16 MiB per connection, 30 s idle time-out,
//! a ping after 10 s of quiet. 127.0.0.1 / ::1 only.

use std::net::SocketAddr;
use std::sync::atomic::{AtomicU64, Ordering};
use std::sync::Arc;
use std::time::{Duration, Instant};

use tokio::io::{AsyncBufReadExt, AsyncReadExt, AsyncWriteExt, BufReader};
use tokio::net::{TcpListener, TcpStream};
use tokio::sync::Mutex;

const ALPN_L2: &[u8] = b"brisklane-l2";
const ALPN_TUNNEL: &[u8] = b"brisklane-tunnel";
const COPY_BUFFER: usize = 64 * 1024;

struct Options {
    mode: String,
    relay: SocketAddr,
    ca: String,
    name: String,
    api_key: String,
    service: String,
    count: u64,
    idle_ms: u64,
    runtime: String,
}

fn usage(message: &str) -> ! {
    eprintln!("quinn_peer: {}", message);
    std::process::exit(2);
}

fn parse_options() -> Options {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let mut opts = Options {
        mode: args.first().cloned().unwrap_or_default(),
        relay: "127.0.0.1:0".parse().unwrap(),
        ca: String::new(),
        name: "localhost".to_string(),
        api_key: String::new(),
        service: "echo".to_string(),
        count: 0,
        idle_ms: 1000,
        runtime: "multi".to_string(),
    };
    if opts.mode != "tunnel" && opts.mode != "datagrams" {
        usage("the first argument is tunnel or datagrams");
    }
    let mut i = 1;
    while i < args.len() {
        let value = match args.get(i + 1) {
            Some(v) => v.clone(),
            None => usage(&format!("{} needs a value", args[i])),
        };
        match args[i].as_str() {
            "--relay" => opts.relay = value.parse().unwrap_or_else(|_| usage("bad --relay")),
            "--ca" => opts.ca = value,
            "--name" => opts.name = value,
            "--api-key" => opts.api_key = value,
            "--service" => opts.service = value,
            "--count" => opts.count = value.parse().unwrap_or_else(|_| usage("bad --count")),
            "--idle-ms" => opts.idle_ms = value.parse().unwrap_or_else(|_| usage("bad --idle-ms")),
            "--runtime" => opts.runtime = value,
            other => usage(&format!("unknown option {}", other)),
        }
        i += 2;
    }
    if !opts.relay.ip().is_loopback() {
        usage("--relay must be a loopback address");
    }
    if opts.ca.is_empty() {
        usage("--ca is required");
    }
    opts
}

fn client_config(opts: &Options, alpn: &[u8]) -> quinn::ClientConfig {
    let mut roots = rustls::RootCertStore::empty();
    let file = std::fs::File::open(&opts.ca).unwrap_or_else(|e| usage(&format!("ca: {}", e)));
    let certs = rustls_pemfile::certs(&mut std::io::BufReader::new(file)).unwrap_or_else(|e| usage(&format!("ca: {}", e)));
    for der in certs {
        roots.add(&rustls::Certificate(der)).unwrap_or_else(|e| usage(&format!("ca: {}", e)));
    }
    let mut crypto = rustls::ClientConfig::builder()
        .with_safe_defaults()
        .with_root_certificates(roots)
        .with_no_client_auth();
    crypto.alpn_protocols = vec![alpn.to_vec()];

    let mut transport = quinn::TransportConfig::default();
    let idle = quinn::IdleTimeout::try_from(Duration::from_secs(30)).unwrap();
    transport
        .max_idle_timeout(Some(idle))
        .keep_alive_interval(Some(Duration::from_secs(10)))
        .stream_receive_window(quinn::VarInt::from_u32(4 << 20))
        .receive_window(quinn::VarInt::from_u32(16 << 20))
        .send_window(16 << 20)
        .datagram_receive_buffer_size(Some(64 << 20));
    let mut config = quinn::ClientConfig::new(Arc::new(crypto));
    config.transport_config(Arc::new(transport));
    config
}

async fn connect(opts: &Options, alpn: &[u8]) -> Result<quinn::Connection, String> {
    let bind: SocketAddr = if opts.relay.is_ipv6() { "[::1]:0" } else { "127.0.0.1:0" }.parse().unwrap();
    let mut endpoint = quinn::Endpoint::client(bind).map_err(|e| e.to_string())?;
    endpoint.set_default_client_config(client_config(opts, alpn));
    let connecting = endpoint.connect(opts.relay, &opts.name).map_err(|e| e.to_string())?;
    connecting.await.map_err(|e| e.to_string())
}

async fn read_line<R: tokio::io::AsyncBufRead + Unpin>(reader: &mut R) -> Result<String, String> {
    let mut line = String::new();
    let n = reader.read_line(&mut line).await.map_err(|e| e.to_string())?;
    if n == 0 || !line.ends_with('\n') {
        return Err("stream ended before a line feed".to_string());
    }
    line.pop();
    Ok(line)
}

fn json_text(text: &str) -> String {
    let mut out = String::from("\"");
    for c in text.chars() {
        match c {
            '"' => out.push_str("\\\""),
            '\\' => out.push_str("\\\\"),
            c if (c as u32) < 0x20 => out.push_str(&format!("\\u{:04x}", c as u32)),
            c => out.push(c),
        }
    }
    out.push('"');
    out
}

// An authenticated connection and its request stream, which stays open while it is used.
struct Authed {
    connection: quinn::Connection,
    _send: quinn::SendStream,
    _recv: BufReader<quinn::RecvStream>,
}

async fn connect_and_auth(opts: &Options, alpn: &[u8]) -> Result<Authed, String> {
    let connection = connect(opts, alpn).await?;
    let (mut send, recv) = connection.open_bi().await.map_err(|e| e.to_string())?;
    let auth = format!("{{\"action\":\"auth\",\"api_key\":{}}}\n", json_text(&opts.api_key));
    send.write_all(auth.as_bytes()).await.map_err(|e| e.to_string())?;
    let mut recv = BufReader::new(recv);
    let reply = read_line(&mut recv).await?;
    if !reply.contains("\"ok\"") {
        return Err(format!("auth failed: {}", reply));
    }
    Ok(Authed { connection, _send: send, _recv: recv })
}

fn process_cpu_ns() -> u64 {
    let mut ts = libc::timespec { tv_sec: 0, tv_nsec: 0 };
    // SAFETY: clock_gettime writes the timespec it is given.
    unsafe { libc::clock_gettime(libc::CLOCK_PROCESS_CPUTIME_ID, &mut ts) };
    ts.tv_sec as u64 * 1_000_000_000 + ts.tv_nsec as u64
}

// ---- tunnel --------------------------------------------------------------------------

async fn shared_connection(opts: &Options, slot: &Mutex<Option<Authed>>) -> Result<quinn::Connection, String> {
    let mut guard = slot.lock().await;
    if let Some(authed) = guard.as_ref() {
        if authed.connection.close_reason().is_none() {
            return Ok(authed.connection.clone());
        }
    }
    let authed = connect_and_auth(opts, ALPN_TUNNEL).await?;
    let connection = authed.connection.clone();
    *guard = Some(authed);
    Ok(connection)
}

async fn tunnel_session(opts: Arc<Options>, slot: Arc<Mutex<Option<Authed>>>, socket: TcpStream) -> Result<(), String> {
    let connection = shared_connection(&opts, &slot).await?;
    let (mut send, recv) = connection.open_bi().await.map_err(|e| e.to_string())?;
    let request = format!("{{\"service\":{}}}\n", json_text(&opts.service));
    send.write_all(request.as_bytes()).await.map_err(|e| e.to_string())?;
    let mut recv = BufReader::with_capacity(COPY_BUFFER, recv);
    let reply = read_line(&mut recv).await?;
    if !reply.contains("\"connected\"") {
        return Err(format!("tunnel handshake failed: {}", reply));
    }
    let _ = socket.set_nodelay(true);
    let (tcp_read, mut tcp_write) = socket.into_split();
    let mut tcp_read = BufReader::with_capacity(COPY_BUFFER, tcp_read);
    let up = async {
        let _ = tokio::io::copy_buf(&mut tcp_read, &mut send).await;
        let _ = send.finish().await;
    };
    let down = async {
        let _ = tokio::io::copy_buf(&mut recv, &mut tcp_write).await;
        let _ = tcp_write.shutdown().await;
    };
    tokio::join!(up, down);
    Ok(())
}

async fn run_tunnel(opts: Arc<Options>) {
    let listener = TcpListener::bind("127.0.0.1:0").await.unwrap_or_else(|e| usage(&format!("listen: {}", e)));
    println!("PORT {}", listener.local_addr().unwrap().port());
    let _ = std::io::Write::flush(&mut std::io::stdout());
    tokio::spawn(async {
        let mut sink = Vec::new();
        let _ = tokio::io::stdin().read_to_end(&mut sink).await;
        std::process::exit(0);
    });
    let slot = Arc::new(Mutex::new(None));
    loop {
        let socket = match listener.accept().await {
            Ok((socket, _)) => socket,
            Err(e) => usage(&format!("accept: {}", e)),
        };
        let opts = opts.clone();
        let slot = slot.clone();
        tokio::spawn(async move {
            if let Err(e) = tunnel_session(opts, slot, socket).await {
                eprintln!("quinn_peer: tunnel session: {}", e);
            }
        });
    }
}

// ---- datagrams -----------------------------------------------------------------------

async fn run_datagrams(opts: Arc<Options>) {
    let authed = connect_and_auth(&opts, ALPN_L2).await.unwrap_or_else(|e| usage(&e));
    let connection = authed.connection.clone();
    println!("READY");
    let _ = std::io::Write::flush(&mut std::io::stdout());

    // A watchdog, not a time-out around each read: it closes the connection once nothing
    // came for the idle time, which ends the reading below.
    let received = Arc::new(AtomicU64::new(0));
    {
        let received = received.clone();
        let connection = connection.clone();
        let idle = Duration::from_millis(opts.idle_ms);
        tokio::spawn(async move {
            let mut seen = 0;
            let mut quiet_since = Instant::now();
            loop {
                tokio::time::sleep(Duration::from_millis(50)).await;
                let now = received.load(Ordering::Relaxed);
                if now != seen {
                    seen = now;
                    quiet_since = Instant::now();
                } else if quiet_since.elapsed() >= idle.max(Duration::from_secs(if now == 0 { 10 } else { 0 })) {
                    connection.close(quinn::VarInt::from_u32(0), b"done");
                    return;
                }
            }
        });
    }

    let mut count = 0u64;
    let mut first_cpu = 0u64;
    let mut first_at = Instant::now();
    let mut last_at = first_at;
    while count < opts.count {
        match connection.read_datagram().await {
            Ok(_) => {}
            Err(_) => break,
        }
        last_at = Instant::now();
        if count == 0 {
            first_cpu = process_cpu_ns();
            first_at = last_at;
        }
        count += 1;
        received.store(count, Ordering::Relaxed);
    }
    let cpu = process_cpu_ns() - first_cpu;
    println!("RECEIVED {} CPU_NS {} WALL_NS {}", count, if count > 0 { cpu } else { 0 }, (last_at - first_at).as_nanos());
    let _ = std::io::Write::flush(&mut std::io::stdout());
    connection.close(quinn::VarInt::from_u32(0), b"done");
    drop(authed);
}

fn main() {
    let opts = Arc::new(parse_options());
    let runtime = match opts.runtime.as_str() {
        "multi" => tokio::runtime::Builder::new_multi_thread().enable_all().build(),
        "current" => tokio::runtime::Builder::new_current_thread().enable_all().build(),
        _ => usage("--runtime multi|current"),
    }
    .expect("tokio runtime");
    runtime.block_on(async move {
        if opts.mode == "tunnel" {
            run_tunnel(opts).await;
        } else {
            run_datagrams(opts).await;
        }
    });
}
