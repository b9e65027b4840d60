// The DXtrade push messages: the envelope that carries each one, the wire records of
// their bodies, and the decoder that turns one envelope into one `DxTradeMessage`.
//
// Decoding never fails outward: a body that does not read, and a type the decoder does
// not know, both become `DxTradeMessage::Unknown` (after a debug line for the former).
#pragma once

#include "core/src/dxtrade/push_json.h"
#include "core/src/types.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrova_core::broker {
struct BrokerEvent;
}

namespace kestrova_core::dxtrade::types {

using kestrova_core::types::AccountMetrics;
using kestrova_core::types::Instrument;
using kestrova_core::types::Order;
using kestrova_core::types::Position;
using kestrova_core::types::PriceQuote;
using kestrova_core::types::ShortLocateRequest;

// One account as the server describes it.
struct DxTradeAccount {
  Json id;  // any JSON value; null counts as present
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  kestrova_core::types::Account into_normalized() &&;

  bool operator==(const DxTradeAccount&) const = default;
};

// A venue's share of a ladder level.
struct LadderExchangeWire {
  std::string exchangeCode;
  std::int64_t size = 0;

  bool operator==(const LadderExchangeWire&) const = default;
};

struct LadderLevelWire {
  double price = 0.0;
  std::int64_t size = 0;
  std::vector<LadderExchangeWire> marketMakerTOs;

  bool operator==(const LadderLevelWire&) const = default;
};

// What a book is of: the symbol and the depth model ("ORDER", "COMPOSITE_REGIONAL").
struct LadderSymbolWire {
  std::string symbol;
  std::string modelFilter;

  bool operator==(const LadderSymbolWire&) const = default;
};

struct LadderBookWire {
  LadderSymbolWire orderBookSymbol;
  std::vector<LadderLevelWire> bids;
  std::vector<LadderLevelWire> asks;

  bool operator==(const LadderBookWire&) const = default;
};

// One trade print.
struct TimeAndSaleEntryWire {
  std::int64_t time = 0;  // epoch milliseconds
  std::optional<std::string> exchangeCode;
  double price = 0.0;
  double size = 0.0;
  std::optional<std::string> type;  // read and ignored

  bool operator==(const TimeAndSaleEntryWire&) const = default;
};

struct TimeAndSaleSymbolWire {
  std::string symbol;
  std::vector<TimeAndSaleEntryWire> list;

  bool operator==(const TimeAndSaleSymbolWire&) const = default;
};

// A rejected order found in a MESSAGE body.
struct OrderRejection {
  std::string code;
  std::string symbol;
  std::string reason;  // never empty

  bool operator==(const OrderRejection&) const = default;
};

using RouteMap = std::map<std::string, std::map<std::string, std::string>>;

// One decoded push message. Each kind owns what it carries.
struct DxTradeMessage {
  struct Accounts {
    std::vector<DxTradeAccount> accounts;
    std::optional<DxTradeAccount> current;
  };
  struct AccountSwitched {
    std::string account_id;
  };
  struct AccountMetrics {
    kestrova_core::types::AccountMetrics metrics;
    std::string account_id;
  };
  struct Orders {
    std::string account_id;
    std::vector<Order> orders;
  };
  struct Positions {
    std::string account_id;
    std::vector<Position> positions;
  };
  struct Instruments {
    std::vector<Instrument> instruments;
  };
  struct Quotes {
    std::vector<PriceQuote> quotes;
  };
  struct Trades {
    std::vector<PriceQuote> quotes;
  };
  struct Summaries {
    std::vector<PriceQuote> quotes;  // always empty: day figures have no place in a quote
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
  };
  struct ShortLocateUpdate {
    ShortLocateRequest request;
  };
  struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
  };
  struct DefaultRoutes {
    RouteMap routes;  // account id -> asset type -> route
  };
  struct UserSettings {
    std::map<std::string, std::string> settings;
  };
  struct Ladder {
    std::vector<LadderBookWire> books;
  };
  struct TimeAndSale {
    std::vector<TimeAndSaleSymbolWire> symbols;
  };
  struct OrderRejections {
    std::vector<OrderRejection> rejections;
  };
  struct Unknown {
    std::string type;
    Json body;  // as received
  };

  using Kind = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quotes,
                            Trades, Summaries, ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders,
                            DefaultRoutes, UserSettings, Ladder, TimeAndSale, OrderRejections, Unknown>;

  template <class T>
    requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, DxTradeMessage>)
  DxTradeMessage(T&& kind) : value(std::forward<T>(kind)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  // The broker events this message stands for, in the order the state and the page
  // must see them; consumes the message (push_events.h).
  std::vector<broker::BrokerEvent> into_broker_events() &&;

  Kind value;
};

// One push envelope: the message type, the account it concerns and its content. The body
// stays text, checked as JSON: its records are read from it straight into the message.
struct WsEnvelope {
  std::string type;
  Json accountId;         // null when absent
  std::string_view body;  // its JSON text, in the text the envelope was read from; "null" when absent

  // Consumes the envelope; never fails.
  DxTradeMessage into_message() &&;
};

// Reads one envelope from its JSON text: an object with the required text member
// "type" and the members "accountId" and "body" (null when absent; other members are
// ignored; any of the three given twice is refused), or an array [type, accountId,
// body] whose trailing members may be left out. The body is checked as strictly as
// a value tree would be read, and left as text: the envelope views into `text`.
std::expected<WsEnvelope, JsonError> parse_envelope(std::string_view text);

// Text of a JSON value: null gives "", a string itself, anything else its compact JSON
// text (object members in ascending key order, numbers in plain notation).
std::string value_to_string(const Json& value);

// A day figure: null, "NaN" and "nan" are absent; a number is itself; any other text
// is read as a float ("12.5", "1e3", "inf"); anything else fails.
std::expected<std::optional<double>, JsonError> deserialize_nan_as_none(const Json& value);

}  // namespace kestrova_core::dxtrade::types
