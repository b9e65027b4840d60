// What a WebSocket connection is opened with.
#pragma once

#include "platform/websocket/error.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrova_platform::websocket {

struct Header {
  std::string name;
  std::string value;
};

// A peer that hangs with its connection up (its process stopped, a proxy or path gone
// silent) is not seen by TCP keep-alive: its kernel still answers. While the connection
// reads, a Ping goes out once nothing has arrived for `ping_after`, and the connection
// ends (WsErrorKind::Unanswered) once nothing at all has arrived for `give_up_after`. Any
// frame counts as an answer, a Pong or a data frame alike. Time spent with reading paused
// for a slow consumer does not count against the peer.
//
// A message under way must keep coming: each `give_up_after` it stays unfinished must
// bring at least `slowest_message_rate` bytes of it a second, or the connection ends as a
// protocol error. A large message on a slow link (a snapshot at a few KiB/s) takes as long
// as it needs within the size limit; a peer that holds one open with single bytes or empty
// fragments is cut within one such span.
struct Liveness {
  std::chrono::milliseconds ping_after{2'500};
  std::chrono::milliseconds give_up_after{8'000};
  std::size_t slowest_message_rate = 1'024;  // bytes a second
};

struct ConnectOptions {
  // "ws://" or "wss://" address; the path and query go into the upgrade request.
  std::string url;
  // Upgrade request headers, sent in this order after Host and before the client's own
  // Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key (which may not be
  // given here). A "Host" entry replaces the default Host value (the address's host and
  // port as written). Empty values are sent as empty headers.
  std::vector<Header> headers;
  // A PEM file of further trusted CA certificates (tests use their own CA). The chain and
  // the host name are always verified.
  std::string extra_ca_file;
  // Name lookup, TCP connect, TLS and the upgrade together; none: no limit of its own.
  std::optional<std::chrono::milliseconds> connect_timeout{std::chrono::seconds(30)};
  // Each message sent; when it runs out the connection is dropped. None: no limit.
  std::optional<std::chrono::milliseconds> write_timeout{std::chrono::seconds(30)};
  // The closing handshake after a Close message was sent.
  std::chrono::milliseconds close_timeout{5'000};
  // A larger incoming message fails the connection (Protocol).
  std::size_t max_message_bytes = 16u * 1024u * 1024u;
  // Messages read ahead of the consumer: reading goes on while those waiting hold fewer
  // bytes than this (their payloads and a few dozen bytes each for their keeping; one
  // message may go past it).
  std::size_t read_ahead_bytes = 1u << 20;
  // The peer's liveness check after the upgrade; none: no check of its own.
  std::optional<Liveness> liveness = Liveness{};
};


// Why the upgrade request headers cannot be sent, if they cannot: a bad name, a line
// break in a value, or a header the client writes itself.
std::optional<WsError> check_request_headers(const std::vector<Header>& headers);

}  // namespace kestrova_platform::websocket
