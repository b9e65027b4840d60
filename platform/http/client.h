// Blocking HTTP/1.1 client on libcurl, for the broker's web API. Any number of threads
// may send through one client at once; each request blocks its caller until the reply
// has been read or the time limit ended it, so callers run it on the runtime's blocking
// pool, never on a worker or the window thread.
//
// TLS always verifies the certificate chain against the system's roots (plus an extra
// CA file when one is given) and the host name. Proxies from the environment are not
// used. A reply with status 400 or above is a failure of kind Status carrying the reply.
//
// A redirect is followed only within the request's own origin (scheme, host and port), so
// its headers and body (cookies, tokens, a password) never reach another server, and https
// never turns into http; any other redirect fails the request (kind Redirect), its text
// naming the status and the refused origin.
#pragma once

#include "platform/http/error.h"
#include "platform/http/message.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kestrova_platform::http {

struct ClientOptions {
  // The whole request: connect, TLS, sending and reading the complete reply.
  std::chrono::milliseconds timeout{30'000};
  // Sent as User-Agent on every request that does not name its own; empty: none.
  std::string user_agent;
  // A PEM file of further trusted CA certificates (tests use their own CA).
  std::string extra_ca_file;
  // Redirects followed within the request's origin; 0 returns the redirecting reply itself.
  // A 303, or a 301 or 302 after a POST, is followed with a GET without body.
  int max_redirects = 5;
  // A reply body larger than this fails the request (Transport).
  std::size_t max_body_bytes = 64u * 1024u * 1024u;
};

namespace detail {
class HandlePool;
}

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  std::expected<Response, HttpError> send(const Request& request) const;

  std::expected<Response, HttpError> get(std::string url, Headers headers = {}) const;
  std::expected<Response, HttpError> post(std::string url, Headers headers, std::string body) const;
  std::expected<Response, HttpError> put(std::string url, Headers headers, std::string body) const;
  std::expected<Response, HttpError> del(std::string url, Headers headers = {}) const;

  const ClientOptions& options() const { return options_; }

  // Ends every request under way at once, its connection shut down (a failure of kind
  // Transport, "the connection was closed by this program", with `request_sent` as far as
  // it got), and fails every later one the same way, unsent. For the end of a session whose
  // server may hang: no call waits for it any more.
  void close() const;

 private:
  ClientOptions options_;
  std::unique_ptr<detail::HandlePool> pool_;
};

namespace detail {
// One header line of a reply ("Name: value" with its line end) split into name and
// value with the surrounding blanks removed; nothing for a status line, a blank line or
// a line without a colon. Exposed for tests and the fuzz entry point.
std::optional<Header> parse_header_line(std::string_view line);
// Whether a header name and value can be sent as given (token name, no line breaks).
bool valid_header(const Header& header);
// "scheme://host:port" of an absolute http or https address (the port written out also
// when it is the scheme's default), in lower case; nothing when the address does not read.
std::optional<std::string> origin_of(const std::string& url);
}  // namespace detail

}  // namespace kestrova_platform::http
