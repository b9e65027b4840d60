// The route, user-settings and order-rejection messages' bodies:
// ZAVI_DEFAULT_BROKERAGE_ROUTING, USER_SETTINGS and MESSAGE.
#include "core/src/dxtrade/push_bodies.h"
#include "core/src/dxtrade/push_log.h"

#include <array>

namespace kestrova_core::dxtrade::types::bodies {

namespace {

using wire::Record;

// An object whose members are all strings, as a map; a repeated key keeps its last value.
std::map<std::string, std::string> text_map(Reader& in, std::string_view what) {
  if (in.peek() != '{') {
    throw wire::Mismatch(
        fmt::format("invalid type: {} for {}, expected a map of strings", in.cursor().next_kind(), what));
  }
  std::map<std::string, std::string> out;
  in.members([&](Reader& r, std::string_view key) {
    if (r.peek() != '"') {
      throw wire::Mismatch(fmt::format("invalid type: {} at `{}` of {}, expected a string", r.cursor().next_kind(),
                                       key, what));
    }
    out.insert_or_assign(std::string(key), r.cursor().string());
  });
  return out;
}

constexpr std::array<std::string_view, 1> kRoutesMembers = {"defaultRoutes"};
constexpr std::array<std::string_view, 1> kSettingsMembers = {"settings"};

// What MESSAGE's untyped walk takes from an element's "parametersTO" object: each member
// when it is a string (its last value counts).
struct Parameters {
  std::string order_status;
  std::string reject_reason;
  std::string symbol;
  std::optional<std::string> order_key;   // present as a string
  std::optional<std::string> order_code;  // present as a string
};

// A string member's text, or nothing for any other value (which is skipped).
std::optional<std::string> string_or_skip(Reader& in) {
  if (in.peek() == '"') return in.cursor().string();
  in.skip();
  return std::nullopt;
}

Parameters read_parameters(Reader& in) {
  Parameters p;
  if (in.peek() != '{') {
    in.skip();
    return p;
  }
  in.members([&p](Reader& r, std::string_view key) {
    if (key == "orderStatus") {
      p.order_status = string_or_skip(r).value_or("");
    } else if (key == "rejectReason") {
      p.reject_reason = string_or_skip(r).value_or("");
    } else if (key == "symbol") {
      p.symbol = string_or_skip(r).value_or("");
    } else if (key == "orderKey") {
      p.order_key = string_or_skip(r);
    } else if (key == "orderCode") {
      p.order_code = string_or_skip(r);
    } else {
      r.skip();
    }
  });
  return p;
}

// One element of a MESSAGE body: a rejection when it is a trade-log entry about a rejected
// order with a reason.
std::optional<OrderRejection> read_rejection(Reader& in) {
  if (in.peek() != '{') {
    in.skip();
    return std::nullopt;
  }
  std::string category;
  std::optional<Parameters> parameters;
  in.members([&](Reader& r, std::string_view key) {
    if (key == "messageCategory") {
      category = string_or_skip(r).value_or("");
    } else if (key == "parametersTO") {
      parameters = read_parameters(r);
    } else {
      r.skip();
    }
  });
  if (category != "TRADE_LOG" || !parameters || parameters->order_status != "REJECTED") return std::nullopt;
  if (parameters->reject_reason.empty()) return std::nullopt;
  OrderRejection rejection;
  rejection.reason = std::move(parameters->reject_reason);
  rejection.symbol = std::move(parameters->symbol);
  rejection.code = parameters->order_key ? std::move(*parameters->order_key) : parameters->order_code.value_or("");
  return rejection;
}

}  // namespace

RouteMap routes(Reader& in) {
  RouteMap out;
  in.record(Record{"DefaultRoutesBody", kRoutesMembers, 0b1}, out, [](Reader& r, std::size_t, RouteMap& routes) {
    if (r.peek() != '{') r.wrong_kind("a map");
    routes.clear();
    r.members([&routes](Reader& account_reader, std::string_view account) {
      routes.insert_or_assign(std::string(account), text_map(account_reader, fmt::format("defaultRoutes `{}`", account)));
    });
  });
  return out;
}

std::map<std::string, std::string> settings(Reader& in) {
  std::map<std::string, std::string> out;
  in.record(Record{"UserSettingsBody", kSettingsMembers, 0b1}, out,
            [](Reader& r, std::size_t, std::map<std::string, std::string>& settings) { settings = text_map(r, "settings"); });
  return out;
}

std::vector<OrderRejection> rejections(Reader& in) {
  std::vector<OrderRejection> found;
  if (in.peek() != '[') {
    in.skip();
    return found;
  }
  in.elements([&found](Reader& r) {
    if (auto rejection = read_rejection(r)) {
      stderr_line("[ws] ORDER REJECTED: symbol={} reason={}", rejection->symbol, rejection->reason);
      found.push_back(std::move(*rejection));
    }
  });
  return found;
}

}  // namespace kestrova_core::dxtrade::types::bodies
