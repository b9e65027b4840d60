// The DXtrade web API's plumbing: the session's HTTP agent, and the conversion of its
// replies and failures into the core's results.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/error.h"
#include "platform/http/client.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova_core::dxtrade::rest {

namespace http = kestrova_platform::http;
using error::Error;

// The HTTP agent of a session: it presents the browser user agent on every request.
using Agent = http::Client;

// `extra_ca_file`: further trusted CA certificates (tests); the system's roots stay in use
// and the chain and host name are always verified.
std::shared_ptr<const Agent> make_agent(std::chrono::milliseconds timeout, const std::string& extra_ca_file);

// A failed request as the core reports it: a reply with an error status gives
// "HTTP {status} from {url}: {body}", any other failure the client's own text.
Error to_error(const http::HttpError& failure, std::string_view url);

// The body of a reply as text; IoError when it is not UTF-8.
broker::Result<std::string> body_text(http::Response&& reply);
// The body for a log line: empty when it is not UTF-8.
std::string_view body_or_empty(const http::Response& reply);
// The body of an error reply for a log line; empty when there was no reply.
std::string_view error_body(const http::HttpError& failure);

// At most the first `max_chars` characters of a text, for a log line.
std::string excerpt(std::string_view text, std::size_t max_chars);

// Sends the request and answers the reply body as text, or the converted failure.
broker::Result<std::string> send_for_text(const Agent& agent, const http::Request& request);

// Sends an order, cancel or close request and answers the reply body as text. `what` names
// the request for the trader ("order", "cancel", "close order"). A refusal (status 400 to
// 499) gives the server's own reason. A request that may have reached the server but whose
// reply is missing, unreadable or a 5xx (often a proxy's, after the server acted) is an
// outcome not known, never a plain failure: the order may stand, and sending it again
// would place a second one. A request with a body goes out at most once
// (http::Request::send_once); a cancel, which has none, may be sent again by the client
// after a broken kept connection, which cancels nothing twice.
broker::Result<std::string> send_order_request(const Agent& agent, http::Request request, std::string_view what);
// The failure of such a request, as the trader is told it.
Error order_failure(const http::HttpError& failure, std::string_view what);

}  // namespace kestrova_core::dxtrade::rest
