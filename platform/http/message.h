// Requests and replies of the HTTP client.
#pragma once

#include "platform/http/text.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_platform::http {

enum class Method { Get, Post, Put, Delete };

const char* method_name(Method method);

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

using Headers = std::vector<Header>;

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in this order, after the client's own request line and Host. An empty value is
  // sent as an empty header ("Name:"), never dropped.
  Headers headers;
  // Absent: no body at all. Present (also empty): sent with its Content-Length.
  std::optional<std::string> body;
  // Replaces the client's time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Never sent a second time (an order). libcurl sends a request again on a fresh
  // connection when a kept one broke before any byte of the reply came, and the server may
  // have acted on the first: with this set, a request whose body had gone out fails
  // instead (HttpError::request_sent), so the caller can say its outcome is not known.
  bool send_once = false;
};

struct Response {
  int status = 0;
  // Every header of the reply in the order received, repeated names included. When
  // redirects were followed, the "set-cookie" headers of the redirecting replies come
  // first (in the order received), then every header of the final reply.
  Headers headers;
  std::string body;  // decoded when the server compressed it

  // The values of every header with this name (compared without regard to case).
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The first value of that header, if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace kestrova_platform::http
