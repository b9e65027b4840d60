// The push envelope and the decoder's dispatch: an envelope is read and checked as JSON in
// one pass, leaving its body as text; the branch its type selects then reads the body
// straight into the message (push_bodies.h), and a body that does not fit becomes Unknown
// after the branch's failure line.
#include "core/src/dxtrade/push_messages.h"

#include "core/src/diag.h"
#include "core/src/dxtrade/push_bodies.h"
#include "core/src/dxtrade/push_log.h"

#include <fmt/format.h>

namespace kestrova_core::dxtrade::types {

using json::ReadError;

namespace {

constexpr std::string_view kNullBody = "null";

// The body as received, as a tree (KeepLast, as the records read it): for Unknown and the
// raw-body lines only.
Json body_tree(std::string_view body) { return parse_json(body).value_or(Json()); }

DxTradeMessage unknown(WsEnvelope& envelope) {
  return DxTradeMessage::Unknown{std::move(envelope.type), body_tree(envelope.body)};
}

// Reads the body with `read`; true when it fit. A body that does not fit logs `failure`
// with the reader's description.
template <class Read>
bool read_body(const WsEnvelope& envelope, std::string_view failure, Read&& read) {
  try {
    JsonCursor cursor(envelope.body);
    wire::Reader in(cursor);
    read(in);
    return true;
  } catch (const wire::Mismatch& e) {
    debug_line("{}{}", failure, e.what());
  } catch (const ReadError& e) {  // the body was checked as JSON: not expected
    debug_line("{}{}", failure, e.what());
  }
  return false;
}

// The message `read` makes of the body, or Unknown when the body does not fit.
template <class Read>
DxTradeMessage decode(WsEnvelope& envelope, std::string_view failure, Read&& read) {
  std::optional<DxTradeMessage> message;
  if (read_body(envelope, failure, [&](wire::Reader& in) { message.emplace(read(in)); })) return std::move(*message);
  return unknown(envelope);
}

void log_raw_body(std::string_view type, std::string_view body) {
  if (debug_on()) debug::log(fmt::format("[ws] {} raw body: {}", type, compact_text(body_tree(body))));
}

DxTradeMessage decode_locate_update(WsEnvelope& envelope) {
  const std::string& type = envelope.type;
  log_raw_body(type, envelope.body);
  std::optional<ShortLocateRequest> request;
  if (!read_body(envelope, fmt::format("[ws] Failed to parse {} body: ", type),
                 [&request](wire::Reader& in) { request = bodies::locate_update(in); })) {
    return unknown(envelope);
  }
  if (!request) {
    debug_line("[ws] Failed to convert {} body to ShortLocateRequest", type);
    return unknown(envelope);
  }
  return DxTradeMessage::ShortLocateUpdate{std::move(*request)};
}

}  // namespace

// ---- public -------------------------------------------------------------------------

kestrova_core::types::Account DxTradeAccount::into_normalized() && {
  kestrova_core::types::Account account;
  account.id = value_to_string(id);
  account.accountCode = std::move(accountCode);
  account.paperMoney = paperMoney;
  account.cashType = std::move(cashType);
  account.tradeAssetTypes = std::move(tradeAssetTypes);
  account.currency = std::move(currency);
  return account;
}

std::string value_to_string(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return compact_text(value);
}

std::expected<std::optional<double>, JsonError> deserialize_nan_as_none(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "NaN" || text == "nan") return std::nullopt;
    auto parsed = bodies::parse_float_text(text);
    if (!parsed) return std::unexpected(JsonError{parsed.error()});
    return *parsed;
  }
  return std::unexpected(
      JsonError{fmt::format("invalid type: {}, expected a float or the string \"NaN\"", json::kind_name(value))});
}

std::expected<WsEnvelope, JsonError> parse_envelope(std::string_view text) {
  try {
    JsonCursor cursor(text);
    WsEnvelope envelope;
    envelope.body = kNullBody;
    bool have_type = false;
    const auto read_type = [&] {
      if (cursor.peek() != '"') {
        const Json found = cursor.value();
        cursor.fail(fmt::format("invalid type: {} for `type`, expected a string", json::kind_name(found)));
      }
      envelope.type = cursor.string();
      have_type = true;
    };
    // The body is checked as strictly as a tree of it would be read, and kept as text.
    const auto read_body_text = [&] {
      (void)cursor.peek();
      const JsonCursor::Mark start = cursor.mark();
      cursor.check();
      envelope.body = cursor.text_since(start);
    };
    const char first = cursor.peek();
    if (first == '{') {
      cursor.expect('{', "`{`");
      bool have_account = false;
      bool have_body = false;
      if (!cursor.take('}')) {
        for (;;) {
          const char next = cursor.peek();
          if (next == '\0') cursor.fail("EOF while parsing an object");
          if (next != '"') cursor.fail("key must be a string");
          const std::string key = cursor.string();
          cursor.expect(':', "`:`");
          if (key == "type") {
            if (have_type) cursor.fail("duplicate field `type`");
            read_type();
          } else if (key == "accountId") {
            if (have_account) cursor.fail("duplicate field `accountId`");
            envelope.accountId = cursor.value();
            have_account = true;
          } else if (key == "body") {
            if (have_body) cursor.fail("duplicate field `body`");
            read_body_text();
            have_body = true;
          } else {
            cursor.skip();
          }
          if (cursor.take(',')) continue;
          cursor.expect('}', "`,` or `}`");
          break;
        }
      }
      cursor.finish();
      if (!have_type) throw ReadError("missing field `type`");
    } else if (first == '[') {
      cursor.expect('[', "`[`");
      std::size_t count = 0;
      if (!cursor.take(']')) {
        for (;;) {
          if (count == 0) {
            read_type();
          } else if (count == 1) {
            envelope.accountId = cursor.value();
          } else if (count == 2) {
            read_body_text();
          } else {
            cursor.fail("invalid length, expected an array of at most 3 elements for WsEnvelope");
          }
          ++count;
          if (cursor.take(',')) continue;
          cursor.expect(']', "`,` or `]`");
          break;
        }
      }
      cursor.finish();
      if (!have_type) throw ReadError("invalid length 0, expected an array of 1 to 3 elements for WsEnvelope");
    } else {
      const Json found = cursor.value();
      cursor.finish();
      throw ReadError(fmt::format("invalid type: {}, expected an object or an array for WsEnvelope",
                                  json::kind_name(found)));
    }
    return envelope;
  } catch (const ReadError& e) {
    return std::unexpected(JsonError{e.what()});
  }
}

DxTradeMessage WsEnvelope::into_message() && {
  WsEnvelope& envelope = *this;
  const std::string account_id = value_to_string(accountId);
  const std::string_view t = type;
  using Reader = wire::Reader;

  if (t == "ACCOUNTS") {
    return decode(envelope, "[ws] Failed to parse ACCOUNTS body: ", bodies::accounts);
  }
  if (t == "ACCOUNT_SWITCHED") {
    std::string id;
    (void)read_body(envelope, "", [&id](Reader& in) { id = bodies::switched_account_id(in); });
    debug_line("[ws] ACCOUNT_SWITCHED to {}", id);
    return DxTradeMessage::AccountSwitched{std::move(id)};
  }
  if (t == "ACCOUNT_METRICS") {
    // A body without metrics is Unknown too, without a failure line.
    std::optional<kestrova_core::types::AccountMetrics> metrics;
    if (!read_body(envelope, "[ws] Failed to parse ACCOUNT_METRICS body: ",
                   [&metrics](Reader& in) { metrics = bodies::account_metrics(in); }) ||
        !metrics) {
      return unknown(envelope);
    }
    return DxTradeMessage::AccountMetrics{std::move(*metrics), account_id};
  }
  if (t == "ORDERS") {
    log_raw_body(t, body);
    return decode(envelope, "[ws] Failed to parse ORDERS body: ", [&](Reader& in) {
      return DxTradeMessage::Orders{account_id, bodies::orders(in, account_id)};
    });
  }
  if (t == "POSITIONS") {
    log_raw_body(t, body);
    return decode(envelope, "[ws] Failed to parse POSITIONS body: ",
                  [&](Reader& in) { return DxTradeMessage::Positions{account_id, bodies::positions(in)}; });
  }
  if (t == "INSTRUMENTS") {
    return decode(envelope, "[ws] Failed to parse INSTRUMENTS body: ",
                  [](Reader& in) { return DxTradeMessage::Instruments{bodies::instruments(in)}; });
  }
  if (t == "QUOTE") {
    return decode(envelope, "[ws] Failed to parse QUOTE body: ",
                  [](Reader& in) { return DxTradeMessage::Quotes{bodies::quotes(in)}; });
  }
  if (t == "TRADE") {
    return decode(envelope, "[ws] Failed to parse TRADE body: ",
                  [](Reader& in) { return DxTradeMessage::Trades{bodies::trades(in)}; });
  }
  if (t == "SUMMARY") {
    return decode(envelope, "[ws] Failed to parse SUMMARY body: ", [](Reader& in) {
      bodies::summaries(in);
      return DxTradeMessage::Summaries{};
    });
  }
  if (t == "SHORT_LOCATE_DESTINATIONS") {
    return decode(envelope, "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: ", [](Reader& in) {
      return DxTradeMessage::ShortLocateDestinations{bodies::locate_destinations(in)};
    });
  }
  if (t == "SHORT_LOCATE_UPDATE" || t == "SHORT_LOCATE_QUOTE" || t == "SHORT_LOCATE_STATUS" ||
      t == "SHORT_LOCATE_REQUEST") {
    return decode_locate_update(envelope);
  }
  if (t == "SHORT_LOCATE_ORDER") {
    log_raw_body(t, body);
    return decode(envelope, "[ws] Failed to parse SHORT_LOCATE_ORDER body: ",
                  [](Reader& in) { return DxTradeMessage::ShortLocateOrders{bodies::locate_orders(in)}; });
  }
  if (t == "ZAVI_DEFAULT_BROKERAGE_ROUTING") {
    return decode(envelope, "[ws] Failed to parse ZAVI_DEFAULT_BROKERAGE_ROUTING: ", [](Reader& in) {
      auto routes = bodies::routes(in);
      debug_line("[ws] DEFAULT_ROUTES: {}", diag::form(routes));
      return DxTradeMessage::DefaultRoutes{std::move(routes)};
    });
  }
  if (t == "USER_SETTINGS") {
    return decode(envelope, "[ws] Failed to parse USER_SETTINGS: ", [](Reader& in) {
      auto settings = bodies::settings(in);
      debug_line("[ws] USER_SETTINGS: {} keys", settings.size());
      return DxTradeMessage::UserSettings{std::move(settings)};
    });
  }
  if (t == "LADDER") {
    return decode(envelope, "[ws] Failed to parse LADDER body: ",
                  [](Reader& in) { return DxTradeMessage::Ladder{bodies::ladder(in)}; });
  }
  if (t == "TIME_AND_SALE") {
    return decode(envelope, "[ws] Failed to parse TIME_AND_SALE body: ",
                  [](Reader& in) { return DxTradeMessage::TimeAndSale{bodies::time_and_sale(in)}; });
  }
  if (t == "MESSAGE") {
    // An untyped walk: nothing in it fails.
    std::vector<OrderRejection> rejections;
    (void)read_body(envelope, "", [&rejections](Reader& in) { rejections = bodies::rejections(in); });
    if (rejections.empty()) return unknown(envelope);
    return DxTradeMessage::OrderRejections{std::move(rejections)};
  }
  return unknown(envelope);
}

}  // namespace kestrova_core::dxtrade::types
