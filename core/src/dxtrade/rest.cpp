/*
 * Converts the HTTP client's replies and failures into the core's results for the DXtrade web API.
 * make_agent builds the client that every request shares. send_for_text and send_order_request
 * send a request and check that the reply is UTF-8, while to_error and order_failure convert a
 * failure. Order requests are marked to go out once, and report a 5xx or an unreadable reply after
 * sending as an outcome not known rather than a plain failure.
 */
#include "core/src/dxtrade/rest.h"

#include "core/src/dxtrade/convert.h"
#include "core/src/dxtrade/headers.h"
#include "core/src/dxtrade/push_json.h"
#include "core/src/dxtrade/push_log.h"

#include <fmt/format.h>

#include <utility>

namespace kestrova_core::dxtrade::rest {

std::shared_ptr<const Agent> make_agent(std::chrono::milliseconds timeout, const std::string& extra_ca_file) {
  return std::make_shared<const Agent>(http::ClientOptions{.timeout = timeout,
                                                           .user_agent = std::string(auth::kBrowserUserAgent),
                                                           .extra_ca_file = extra_ca_file});
}

// Only a status failure that carries its reply uses the status and body. A status failure without
// a response falls back to the client's text, like any other failure.
Error to_error(const http::HttpError& failure, std::string_view url) {
  if (failure.kind == http::HttpErrorKind::Status && failure.response) {
    return Error::from_http_status(failure.response->status, url, failure.response->body);
  }
  return Error::from_http_failure(failure.text);
}

broker::Result<std::string> body_text(http::Response&& reply) {
  if (!error::is_valid_utf8(reply.body)) return std::unexpected(Error::IoError("stream did not contain valid UTF-8"));
  return std::move(reply.body);
}

// The view points into reply.body, so it is valid only while the reply lives.
std::string_view body_or_empty(const http::Response& reply) {
  return error::is_valid_utf8(reply.body) ? std::string_view(reply.body) : std::string_view();
}

std::string_view error_body(const http::HttpError& failure) {
  return failure.response ? body_or_empty(*failure.response) : std::string_view();
}

std::string excerpt(std::string_view text, std::size_t max_chars) { return types::log_excerpt(text, max_chars); }

broker::Result<std::string> send_for_text(const Agent& agent, const http::Request& request) {
  auto reply = agent.send(request);
  if (!reply) return std::unexpected(to_error(reply.error(), request.url));
  return body_text(std::move(*reply));
}

// The status check comes first, so a 4xx or 5xx reply is never reported as an unread reply, even
// though its request was sent.
Error order_failure(const http::HttpError& failure, std::string_view what) {
  if (failure.kind == http::HttpErrorKind::Status && failure.response) {
    const int status = failure.response->status;
    const std::string reason = convert::refusal_reason(body_or_empty(*failure.response));
    // A 5xx comes as often from a proxy or gateway in front of the server, after the server
    // took the request, as from a server that did nothing: it tells nothing of the order.
    if (status >= 500) {
      types::stderr_line("[order] {} answered HTTP {}: {}", what, status, reason);
      return Error::OutcomeUnknown(
          fmt::format("the {} was sent but the server answered HTTP {}, which does not tell what became of it", what,
                      status));
    }
    return Error::HttpError(fmt::format("{} refused (HTTP {}): {}", what, status, reason));
  }
  // A redirect was answered, not acted upon.
  if (failure.request_sent && failure.kind != http::HttpErrorKind::Redirect) {
    // For example, a connection lost after the request went out gives OutcomeUnknown, while one
    // lost before sending falls through to from_http_failure.
    return Error::OutcomeUnknown(
        fmt::format("the {} was sent but its reply could not be read ({})", what, failure.text));
  }
  return Error::from_http_failure(failure.text);
}

broker::Result<std::string> send_order_request(const Agent& agent, http::Request request, std::string_view what) {
  // Set before sending so that a request with a body is not repeated after a broken connection,
  // since a repeat could place a second order.
  request.send_once = true;
  auto reply = agent.send(request);
  if (!reply) return std::unexpected(order_failure(reply.error(), what));
  // Unlike body_text, an unreadable reply here is OutcomeUnknown, because the server answered and
  // the order may already stand.
  if (!error::is_valid_utf8(reply->body)) {
    return std::unexpected(
        Error::OutcomeUnknown(fmt::format("the {} was sent but its reply could not be read (not UTF-8)", what)));
  }
  return std::move(reply->body);
}

}  // namespace kestrova_core::dxtrade::rest
