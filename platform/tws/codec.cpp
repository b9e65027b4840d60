#include "platform/tws/codec.h"

#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

#include <fmt/format.h>

#include <cfloat>
#include <climits>
#include <cmath>

namespace kestrova_platform::tws::codec {

namespace {

// Java's Double.MAX_VALUE: the official clients send the adjusted-order prices of an
// order without them as this value itself (never as an empty field), so we do too.
constexpr std::string_view kUnsetDouble = "1.7976931348623157E308";

Encoded finish(const wire::FieldWriter& w) {
  if (!w.valid()) return std::unexpected(TwsError::make(TwsErrorKind::InvalidRequest, *w.error()));
  return w.payload();
}

TwsError unsupported(int server_version, std::string_view what, int needed) {
  return TwsError::make(TwsErrorKind::Unsupported,
                        fmt::format("the connected TWS/Gateway (server version {}) does not support {} "
                                    "(needs server version {})",
                                    server_version, what, needed));
}

}  // namespace

Encoded start_api(int server_version, int client_id, std::string_view optional_capabilities) {
  wire::FieldWriter w;
  w.integer(out::kStartApi).integer(2).integer(client_id);
  (void)server_version;  // optional capabilities exist from server version 72, below our minimum
  w.text(optional_capabilities);
  return finish(w);
}

Encoded req_ids() {
  wire::FieldWriter w;
  w.integer(out::kReqIds).integer(1).integer(1);
  return finish(w);
}

Encoded req_managed_accounts() {
  wire::FieldWriter w;
  w.integer(out::kReqManagedAccts).integer(1);
  return finish(w);
}

Encoded req_positions() {
  wire::FieldWriter w;
  w.integer(out::kReqPositions).integer(1);
  return finish(w);
}

Encoded cancel_positions() {
  wire::FieldWriter w;
  w.integer(out::kCancelPositions).integer(1);
  return finish(w);
}

Encoded req_all_open_orders() {
  wire::FieldWriter w;
  w.integer(out::kReqAllOpenOrders).integer(1);
  return finish(w);
}

Encoded req_account_summary(int req_id, std::string_view group, std::string_view tags) {
  wire::FieldWriter w;
  w.integer(out::kReqAccountSummary).integer(1).integer(req_id).text(group).text(tags);
  return finish(w);
}

Encoded cancel_account_summary(int req_id) {
  wire::FieldWriter w;
  w.integer(out::kCancelAccountSummary).integer(1).integer(req_id);
  return finish(w);
}

Encoded req_pnl(int server_version, int req_id, std::string_view account, std::string_view model_code) {
  if (server_version < sv::kPnl) return std::unexpected(unsupported(server_version, "P&L requests", sv::kPnl));
  wire::FieldWriter w;
  w.integer(out::kReqPnl).integer(req_id).text(account).text(model_code);
  return finish(w);
}

Encoded cancel_pnl(int server_version, int req_id) {
  if (server_version < sv::kPnl) return std::unexpected(unsupported(server_version, "P&L requests", sv::kPnl));
  wire::FieldWriter w;
  w.integer(out::kCancelPnl).integer(req_id);
  return finish(w);
}

namespace {
bool is_peg_best(std::string_view type) { return type == "PEG BEST" || type == "PEGBEST"; }
bool is_peg_mid(std::string_view type) { return type == "PEG MID" || type == "PEGMID"; }
bool is_peg_bench(std::string_view type) { return type == "PEG BENCH" || type == "PEGBENCH"; }
}  // namespace

Encoded place_order(int server_version, OrderId order_id, const Contract& contract, const Order& order) {
  const int v = server_version;
  if (v < sv::kManualOrderTime && !order.manual_order_time.empty()) {
    return std::unexpected(unsupported(v, "a manual order time", sv::kManualOrderTime));
  }
  if (v < sv::kCashQty && order.cash_qty) return std::unexpected(unsupported(v, "cash quantity", sv::kCashQty));
  if (v < sv::kModelsSupport && !order.model_code.empty()) {
    return std::unexpected(unsupported(v, "model codes", sv::kModelsSupport));
  }
  if (is_peg_bench(order.order_type)) {
    return std::unexpected(TwsError::make(TwsErrorKind::InvalidRequest, "pegged-to-benchmark orders are not supported"));
  }
  if (!std::isfinite(order.total_quantity)) {
    return std::unexpected(TwsError::make(TwsErrorKind::InvalidRequest, "order quantity is not a finite number"));
  }

  wire::FieldWriter w;
  w.integer(out::kPlaceOrder);
  if (v < sv::kOrderContainer) w.integer(45);
  w.integer(order_id);
  w.integer(contract.con_id)
      .text(contract.symbol)
      .text(contract.sec_type)
      .text(contract.last_trade_date_or_contract_month)
      .number(contract.strike)
      .text(contract.right)
      .text(contract.multiplier)
      .text(contract.exchange)
      .text(contract.primary_exchange)
      .text(contract.currency)
      .text(contract.local_symbol)
      .text(contract.trading_class)
      .text(contract.sec_id_type)
      .text(contract.sec_id);
  w.text(order.action);
  if (v >= sv::kFractionalPositions) {
    w.number(order.total_quantity);
  } else {
    w.integer(static_cast<std::int64_t>(order.total_quantity));
  }
  w.text(order.order_type).number(order.lmt_price).number(order.aux_price);
  w.text(order.tif)
      .text(order.oca_group)
      .text(order.account)
      .text(order.open_close)
      .integer(order.origin)
      .text(order.order_ref)
      .boolean(order.transmit)
      .integer(order.parent_id)
      .boolean(false)  // block order
      .boolean(false)  // sweep to fill
      .integer(0)      // display size
      .integer(0)      // trigger method
      .boolean(order.outside_rth)
      .boolean(order.hidden);
  if (contract.sec_type == "BAG") {
    w.integer(0);  // combo legs
    w.integer(0);  // order combo legs
    w.integer(0);  // smart combo routing params
  }
  w.text("")       // shares allocation (deprecated)
      .number(0.0)  // discretionary amount
      .text(order.good_after_time)
      .text(order.good_till_date)
      .text("")    // FA group
      .text("")    // FA method
      .text("")    // FA percentage
      .text("");   // FA profile, dropped only from server version 177
  if (v >= sv::kModelsSupport) w.text(order.model_code);
  w.integer(0)     // short sale slot
      .text("")    // designated location
      .integer(-1)  // exempt code
      .integer(0)   // OCA type
      .text("")     // rule 80A
      .text("")     // settling firm
      .boolean(false)                     // all or none
      .integer(std::optional<std::int64_t>{})  // min quantity
      .number(std::optional<double>{})    // percent offset
      .boolean(false)                     // e-trade only (deprecated)
      .boolean(false)                     // firm quote only (deprecated)
      .number(std::optional<double>{})    // NBBO price cap (deprecated)
      .integer(0)                         // auction strategy
      .number(std::optional<double>{})    // starting price
      .number(std::optional<double>{})    // stock reference price
      .number(std::optional<double>{})    // delta
      .number(std::optional<double>{})    // stock range lower
      .number(std::optional<double>{})    // stock range upper
      .boolean(false)                     // override percentage constraints
      .number(std::optional<double>{})    // volatility
      .integer(std::optional<std::int64_t>{})  // volatility type
      .text("")                           // delta-neutral order type
      .number(std::optional<double>{})    // delta-neutral aux price
      .boolean(false)                     // continuous update
      .integer(std::optional<std::int64_t>{})  // reference price type
      .number(std::optional<double>{})    // trail stop price
      .number(std::optional<double>{})    // trailing percent
      .integer(std::optional<std::int64_t>{})  // scale init level size
      .integer(std::optional<std::int64_t>{})  // scale subsequent level size
      .number(std::optional<double>{})    // scale price increment
      .text("")                           // scale table
      .text("")                           // active start time
      .text("")                           // active stop time
      .text("")                           // hedge type
      .boolean(false)                     // opt out of SMART routing
      .text("")                           // clearing account
      .text("")                           // clearing intent
      .boolean(false)                     // not held
      .boolean(false)                     // no delta-neutral contract
      .text("")                           // algo strategy
      .text("")                           // algo id
      .boolean(false)                     // what-if
      .text("")                           // misc options
      .boolean(false)                     // solicited
      .boolean(false)                     // randomize size
      .boolean(false);                    // randomize price
  if (v >= sv::kPeggedToBenchmark) {
    w.integer(0)        // conditions
        .text("")       // adjusted order type
        .text(kUnsetDouble)   // trigger price
        .text(kUnsetDouble)   // limit price offset
        .text(kUnsetDouble)   // adjusted stop price
        .text(kUnsetDouble)   // adjusted stop limit price
        .text(kUnsetDouble)   // adjusted trailing amount
        .integer(0);          // adjustable trailing unit
  }
  if (v >= sv::kExtOperator) w.text("");
  if (v >= sv::kSoftDollarTier) w.text("").text("");
  // Cash quantity, duration and post-to-ATS go as an empty field when unset, the way the
  // official clients' "max" encoders send them: a maximum there would read as a value.
  if (v >= sv::kCashQty) w.number(order.cash_qty);
  if (v >= sv::kDecisionMaker) w.text("").text("");
  if (v >= sv::kMifidExecution) w.text("").text("");
  if (v >= sv::kAutoPriceForHedge) w.boolean(false);
  if (v >= sv::kOrderContainer) w.boolean(false);
  if (v >= sv::kDPegOrders) w.boolean(false);
  if (v >= sv::kPriceMgmtAlgo) w.integer(std::optional<std::int64_t>{});
  if (v >= sv::kDuration) w.integer(std::optional<std::int64_t>{});
  if (v >= sv::kPostToAts) w.integer(std::optional<std::int64_t>{});
  if (v >= sv::kAutoCancelParent) w.boolean(false);
  if (v >= sv::kAdvancedOrderReject) w.text("");  // advanced error override
  if (v >= sv::kManualOrderTime) w.text(order.manual_order_time);
  if (v >= sv::kPegBestPegMidOffsets) {
    if (contract.exchange == "IBKRATS") w.integer(std::optional<std::int64_t>{});  // min trade quantity
    if (is_peg_best(order.order_type)) {
      w.integer(std::optional<std::int64_t>{}).number(std::optional<double>{});  // min compete size, offset
    } else if (is_peg_mid(order.order_type)) {
      w.number(std::optional<double>{}).number(std::optional<double>{});  // mid offsets at whole / half
    }
  }
  return finish(w);
}

Encoded cancel_order(int server_version, OrderId order_id, std::string_view manual_order_cancel_time) {
  if (server_version < sv::kManualOrderTime && !manual_order_cancel_time.empty()) {
    return std::unexpected(unsupported(server_version, "a manual order cancel time", sv::kManualOrderTime));
  }
  wire::FieldWriter w;
  w.integer(out::kCancelOrder).integer(1).integer(order_id);
  if (server_version >= sv::kManualOrderTime) w.text(manual_order_cancel_time);
  return finish(w);
}

Encoded req_matching_symbols(int server_version, int req_id, std::string_view pattern) {
  if (server_version < sv::kReqMatchingSymbols) {
    return std::unexpected(unsupported(server_version, "symbol search", sv::kReqMatchingSymbols));
  }
  wire::FieldWriter w;
  w.integer(out::kReqMatchingSymbols).integer(req_id).text(pattern);
  return finish(w);
}

Encoded req_contract_details(int server_version, int req_id, const Contract& c) {
  if (server_version < sv::kBondIssuerId && !c.issuer_id.empty()) {
    return std::unexpected(unsupported(server_version, "issuer ids in contract requests", sv::kBondIssuerId));
  }
  wire::FieldWriter w;
  w.integer(out::kReqContractData).integer(8).integer(req_id);
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .number(c.strike)
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange)
      .text(c.primary_exchange)
      .text(c.currency)
      .text(c.local_symbol)
      .text(c.trading_class)
      .boolean(c.include_expired)
      .text(c.sec_id_type)
      .text(c.sec_id);
  if (server_version >= sv::kBondIssuerId) w.text(c.issuer_id);
  return finish(w);
}

Encoded req_mkt_data(int server_version, int req_id, const Contract& c, std::string_view generic_ticks,
                     bool snapshot, bool regulatory_snapshot) {
  wire::FieldWriter w;
  w.integer(out::kReqMktData).integer(11).integer(req_id);
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .number(c.strike)
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange)
      .text(c.primary_exchange)
      .text(c.currency)
      .text(c.local_symbol)
      .text(c.trading_class);
  if (c.sec_type == "BAG") w.integer(0);
  w.boolean(false);  // no delta-neutral contract
  w.text(generic_ticks).boolean(snapshot);
  if (server_version >= sv::kReqSmartComponents) w.boolean(regulatory_snapshot);
  w.text("");  // market data options
  return finish(w);
}

Encoded cancel_mkt_data(int req_id) {
  wire::FieldWriter w;
  w.integer(out::kCancelMktData).integer(2).integer(req_id);
  return finish(w);
}

Encoded req_mkt_depth(int server_version, int req_id, const Contract& c, int rows, bool smart_depth) {
  if (server_version < sv::kSmartDepth && smart_depth) {
    return std::unexpected(unsupported(server_version, "SMART depth", sv::kSmartDepth));
  }
  if (server_version < sv::kMktDepthPrimExchange && !c.primary_exchange.empty()) {
    return std::unexpected(unsupported(server_version, "a primary exchange in depth requests", sv::kMktDepthPrimExchange));
  }
  wire::FieldWriter w;
  w.integer(out::kReqMktDepth).integer(5).integer(req_id);
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .number(c.strike)
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange);
  if (server_version >= sv::kMktDepthPrimExchange) w.text(c.primary_exchange);
  w.text(c.currency).text(c.local_symbol).text(c.trading_class).integer(rows);
  if (server_version >= sv::kSmartDepth) w.boolean(smart_depth);
  w.text("");  // depth options
  return finish(w);
}

Encoded cancel_mkt_depth(int server_version, int req_id, bool smart_depth) {
  wire::FieldWriter w;
  w.integer(out::kCancelMktDepth).integer(1).integer(req_id);
  if (server_version >= sv::kSmartDepth) w.boolean(smart_depth);
  return finish(w);
}

Encoded req_tick_by_tick(int server_version, int req_id, const Contract& c, std::string_view tick_type,
                         int number_of_ticks, bool ignore_size) {
  if (server_version < sv::kTickByTick) {
    return std::unexpected(unsupported(server_version, "tick-by-tick data", sv::kTickByTick));
  }
  if (server_version < sv::kTickByTickIgnoreSize && (number_of_ticks != 0 || ignore_size)) {
    return std::unexpected(
        unsupported(server_version, "tick counts and ignore-size in tick-by-tick requests", sv::kTickByTickIgnoreSize));
  }
  wire::FieldWriter w;
  w.integer(out::kReqTickByTickData).integer(req_id);
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .number(c.strike)
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange)
      .text(c.primary_exchange)
      .text(c.currency)
      .text(c.local_symbol)
      .text(c.trading_class)
      .text(tick_type);
  if (server_version >= sv::kTickByTickIgnoreSize) w.integer(number_of_ticks).boolean(ignore_size);
  return finish(w);
}

Encoded cancel_tick_by_tick(int server_version, int req_id) {
  if (server_version < sv::kTickByTick) {
    return std::unexpected(unsupported(server_version, "tick-by-tick data", sv::kTickByTick));
  }
  wire::FieldWriter w;
  w.integer(out::kCancelTickByTickData).integer(req_id);
  return finish(w);
}

// ---------------------------------------------------------------------------------------
// Decoding

namespace {

struct DecodeFailure {
  std::string text;
};

class Cursor {
 public:
  Cursor(std::string_view payload, int msg_id) : reader_(payload), msg_id_(msg_id) {}

  std::string_view raw() {
    const auto field = reader_.next();
    if (!field) throw DecodeFailure{fmt::format("message {} ends early (field {})", msg_id_, index_ + 1)};
    ++index_;
    return *field;
  }
  std::string str() { return std::string(raw()); }
  std::int64_t i64() {
    const auto text = raw();
    const auto value = wire::parse_int(text);
    if (!value) throw bad_number(text);
    return *value;
  }
  // A wrapped value would silently turn into another id: out of range is a broken message.
  int i32() {
    const auto value = i64();
    if (value < INT_MIN || value > INT_MAX) {
      throw DecodeFailure{fmt::format("message {} field {}: {} is outside the 32-bit range", msg_id_, index_, value)};
    }
    return static_cast<int>(value);
  }
  double dbl() {
    const auto text = raw();
    const auto value = wire::parse_double(text);
    if (!value) throw bad_number(text);
    return *value;
  }
  bool flag() {
    const auto text = raw();
    const auto value = wire::parse_bool(text);
    if (!value) throw bad_number(text);
    return *value;
  }
  // Empty or Double.MAX_VALUE means unset.
  std::optional<double> dbl_max() {
    const auto text = raw();
    if (text.empty()) return std::nullopt;
    const auto value = wire::parse_double(text);
    if (!value) throw bad_number(text);
    if (*value >= DBL_MAX) return std::nullopt;
    return *value;
  }
  // Empty or Integer.MAX_VALUE means unset.
  std::optional<std::int64_t> int_max() {
    const auto text = raw();
    if (text.empty()) return std::nullopt;
    const auto value = wire::parse_int(text);
    if (!value) throw bad_number(text);
    if (*value == INT_MAX) return std::nullopt;
    return *value;
  }
  std::optional<bool> opt_flag() {
    const auto text = raw();
    if (text.empty()) return std::nullopt;
    const auto value = wire::parse_bool(text);
    if (!value) throw bad_number(text);
    return *value;
  }
  void skip(int count) {
    for (int i = 0; i < count; ++i) raw();
  }
  std::size_t remaining() const { return reader_.remaining_fields(); }

 private:
  DecodeFailure bad_number(std::string_view text) const {
    return DecodeFailure{fmt::format("message {} field {}: \"{}\" is not a number", msg_id_, index_, text.substr(0, 40))};
  }

  wire::FieldReader reader_;
  int msg_id_;
  int index_ = 1;
};

std::string text_7bit(Cursor& c, int server_version) {
  auto text = c.str();
  if (server_version >= sv::kEncodeMsgAscii7) return wire::unescape_unicode(text);
  return text;
}

void skip_condition(Cursor& c) {
  const int type = c.i32();
  switch (type) {
    case 1: c.skip(6); break;  // price: connector, is-more, value, con id, exchange, trigger method
    case 3: c.skip(3); break;  // time
    case 4: c.skip(3); break;  // margin
    case 5: c.skip(4); break;  // execution: connector, sec type, exchange, symbol
    case 6: c.skip(5); break;  // volume
    case 7: c.skip(5); break;  // percent change
    default: throw DecodeFailure{fmt::format("open order carries an unknown condition type {}", type)};
  }
}

OpenOrder decode_open_order(Cursor& c, int sv_) {
  OpenOrder o;
  const int version = sv_ < sv::kOrderContainer ? c.i32() : sv_;
  o.order_id = c.i32();
  auto& k = o.contract;
  k.con_id = c.i64();
  k.symbol = c.str();
  k.sec_type = c.str();
  k.last_trade_date_or_contract_month = c.str();
  k.strike = c.dbl();
  k.right = c.str();
  if (version >= 32) k.multiplier = c.str();
  k.exchange = c.str();
  k.currency = c.str();
  k.local_symbol = c.str();
  if (version >= 32) k.trading_class = c.str();

  o.action = c.str();
  o.total_quantity = c.dbl();
  o.order_type = c.str();
  o.lmt_price = c.dbl_max();
  o.aux_price = c.dbl_max();
  o.tif = c.str();
  o.oca_group = c.str();
  o.account = c.str();
  o.open_close = c.str();
  o.origin = c.i32();
  o.order_ref = c.str();
  o.client_id = c.i64();
  o.perm_id = c.i64();
  o.outside_rth = c.flag();
  o.hidden = c.flag();
  c.dbl();  // discretionary amount
  o.good_after_time = c.str();
  c.skip(1);  // shares allocation
  o.fa_group = c.str();
  c.skip(3);  // FA method, percentage, profile
  if (sv_ >= sv::kModelsSupport) o.model_code = c.str();
  o.good_till_date = c.str();
  c.skip(1);  // rule 80A
  c.dbl_max();  // percent offset
  c.skip(1);  // settling firm
  c.i32();    // short sale slot
  c.skip(1);  // designated location
  if (version >= 23) c.i32();  // exempt code
  c.i32();                      // auction strategy
  c.dbl_max();                  // starting price
  c.dbl_max();                  // stock reference price
  c.dbl_max();                  // delta
  c.dbl_max();                  // stock range lower
  c.dbl_max();                  // stock range upper
  c.int_max();                  // display size
  c.flag();                     // block order
  c.flag();                     // sweep to fill
  c.flag();                     // all or none
  c.int_max();                  // min quantity
  c.i32();                      // OCA type
  c.flag();                     // e-trade only
  c.flag();                     // firm quote only
  c.dbl_max();                  // NBBO price cap
  o.parent_id = c.i32();
  c.i32();  // trigger method

  // Volatility orders.
  c.dbl_max();  // volatility
  c.int_max();  // volatility type
  const std::string dn_order_type = c.str();
  c.dbl_max();  // delta-neutral aux price
  if (version >= 27 && !dn_order_type.empty()) c.skip(4);  // con id, settling firm, clearing account, intent
  if (version >= 31 && !dn_order_type.empty()) c.skip(4);  // open/close, short sale, slot, location
  c.flag();     // continuous update
  c.int_max();  // reference price type

  c.dbl_max();                       // trail stop price
  if (version >= 30) c.dbl_max();    // trailing percent
  c.dbl_max();                       // basis points
  c.int_max();                       // basis points type

  c.skip(1);  // combo legs description
  if (version >= 29) {
    const auto legs = c.i64();
    for (std::int64_t i = 0; i < legs; ++i) c.skip(8);
    const auto order_legs = c.i64();
    for (std::int64_t i = 0; i < order_legs; ++i) c.skip(1);
  }
  if (version >= 26) {
    const auto params = c.i64();
    for (std::int64_t i = 0; i < params; ++i) c.skip(2);
  }

  // Scale orders.
  c.int_max();
  c.int_max();
  const auto scale_increment = c.dbl_max();
  if (version >= 28 && scale_increment && *scale_increment > 0.0) c.skip(7);

  if (version >= 24) {
    const std::string hedge_type = c.str();
    if (!hedge_type.empty()) c.skip(1);
  }
  if (version >= 25) c.flag();  // opt out of SMART routing
  c.skip(2);                     // clearing account, clearing intent
  if (version >= 22) c.flag();   // not held
  if (version >= 20 && c.flag()) c.skip(3);  // delta-neutral contract
  if (version >= 21) {
    o.algo_strategy = c.str();
    if (!o.algo_strategy.empty()) {
      const auto params = c.i64();
      for (std::int64_t i = 0; i < params; ++i) {
        TagValue tv;
        tv.tag = c.str();
        tv.value = c.str();
        o.algo_params.push_back(std::move(tv));
      }
    }
  }
  if (version >= 33) c.flag();  // solicited

  o.what_if = c.flag();
  o.order_state_status = c.str();
  if (sv_ >= sv::kWhatIfExtFields) {
    o.init_margin_before = c.str();
    c.skip(5);  // maint margin before, equity with loan before, and the three changes
  }
  o.init_margin_after = c.str();
  c.skip(2);  // maint margin after, equity with loan after
  o.commission = c.dbl_max();
  c.dbl_max();  // min commission
  c.dbl_max();  // max commission
  c.skip(1);    // commission currency
  o.warning_text = c.str();

  if (version >= 34) c.skip(2);  // randomize size, randomize price

  if (sv_ >= sv::kPeggedToBenchmark) {
    if (is_peg_bench(o.order_type)) c.skip(5);
    const auto conditions = c.i64();
    o.condition_count = static_cast<int>(conditions);
    if (conditions > 0) {
      for (std::int64_t i = 0; i < conditions; ++i) skip_condition(c);
      c.flag();  // conditions ignore RTH
      c.flag();  // conditions cancel order
    }
    c.skip(1);  // adjusted order type
    c.skip(6);  // trigger price, trail stop price, limit price offset, adjusted stop, stop limit, trailing amount
    c.i32();    // adjustable trailing unit
  }
  if (sv_ >= sv::kSoftDollarTier) {
    o.soft_dollar_tier_name = c.str();
    c.skip(2);  // value, display name
  }
  if (sv_ >= sv::kCashQty) o.cash_qty = c.dbl_max();
  if (sv_ >= sv::kAutoPriceForHedge) o.dont_use_auto_price_for_hedge = c.flag();
  if (sv_ >= sv::kOrderContainer) o.is_oms_container = c.flag();
  if (sv_ >= sv::kDPegOrders) o.discretionary_up_to_limit_price = c.flag();
  if (sv_ >= sv::kPriceMgmtAlgo) o.use_price_mgmt_algo = c.opt_flag();
  if (sv_ >= sv::kDuration) o.duration = c.int_max();
  if (sv_ >= sv::kPostToAts) o.post_to_ats = c.int_max();
  if (sv_ >= sv::kAutoCancelParent) o.auto_cancel_parent = c.flag();
  if (sv_ >= sv::kPegBestPegMidOffsets) {
    o.min_trade_qty = c.int_max();
    o.min_compete_size = c.int_max();
    o.compete_against_best_offset = c.dbl_max();
    o.mid_offset_at_whole = c.dbl_max();
    o.mid_offset_at_half = c.dbl_max();
  }
  return o;
}

OrderStatus decode_order_status(Cursor& c, int sv_) {
  OrderStatus s;
  if (sv_ < sv::kMarketCapPrice) c.skip(1);  // version
  s.order_id = c.i32();
  s.status = c.str();
  s.filled = c.dbl();
  s.remaining = c.dbl();
  s.avg_fill_price = c.dbl();
  s.perm_id = c.i64();
  s.parent_id = c.i32();
  s.last_fill_price = c.dbl();
  s.client_id = c.i64();
  s.why_held = c.str();
  if (sv_ >= sv::kMarketCapPrice) s.mkt_cap_price = c.dbl_max();
  return s;
}

ErrorNotice decode_error(Cursor& c, int sv_) {
  ErrorNotice e;
  c.skip(1);  // version
  e.id = c.i64();
  e.code = c.i32();
  e.message = text_7bit(c, sv_);
  if (sv_ >= sv::kAdvancedOrderReject) e.advanced_order_reject_json = wire::unescape_unicode(c.raw());
  return e;
}

Execution decode_execution(Cursor& c, int sv_) {
  Execution x;
  const int version = sv_ < sv::kLastLiquidity ? c.i32() : sv_;
  if (version >= 7) x.req_id = c.i32();
  x.order_id = c.i32();
  auto& k = x.contract;
  k.con_id = c.i64();
  k.symbol = c.str();
  k.sec_type = c.str();
  k.last_trade_date_or_contract_month = c.str();
  k.strike = c.dbl();
  k.right = c.str();
  if (version >= 9) k.multiplier = c.str();
  k.exchange = c.str();
  k.currency = c.str();
  k.local_symbol = c.str();
  if (version >= 10) k.trading_class = c.str();
  x.exec_id = c.str();
  x.time = c.str();
  x.account = c.str();
  x.exchange = c.str();
  x.side = c.str();
  x.shares = c.dbl();
  x.price = c.dbl();
  x.perm_id = c.i64();
  x.client_id = c.i64();
  x.liquidation = c.i32();
  if (version >= 6) {
    x.cum_qty = c.dbl();
    x.avg_price = c.dbl();
  }
  if (version >= 8) x.order_ref = c.str();
  if (version >= 9) {
    x.ev_rule = c.str();
    x.ev_multiplier = c.dbl();
  }
  if (sv_ >= sv::kModelsSupport) x.model_code = c.str();
  if (sv_ >= sv::kLastLiquidity) x.last_liquidity = c.i32();
  return x;
}

ContractData decode_contract_data(Cursor& c, int sv_) {
  ContractData out;
  const int version = sv_ < sv::kSizeRules ? c.i32() : 8;
  if (version >= 3) out.req_id = c.i32();
  auto& d = out.details;
  auto& k = d.contract;
  k.symbol = c.str();
  k.sec_type = c.str();
  k.last_trade_date_or_contract_month = c.str();
  k.strike = c.dbl();
  k.right = c.str();
  k.exchange = c.str();
  k.currency = c.str();
  k.local_symbol = c.str();
  d.market_name = c.str();
  k.trading_class = c.str();
  k.con_id = c.i64();
  d.min_tick = c.dbl();
  if (sv_ >= sv::kMdSizeMultiplier && sv_ < sv::kSizeRules) c.skip(1);  // md size multiplier
  k.multiplier = c.str();
  d.order_types = c.str();
  d.valid_exchanges = c.str();
  d.price_magnifier = c.i32();
  if (version >= 4) d.under_con_id = c.i64();
  if (version >= 5) {
    d.long_name = text_7bit(c, sv_);
    k.primary_exchange = c.str();
  }
  if (version >= 6) {
    d.contract_month = c.str();
    d.industry = c.str();
    d.category = c.str();
    d.subcategory = c.str();
    d.time_zone_id = c.str();
    d.trading_hours = c.str();
    d.liquid_hours = c.str();
  }
  if (version >= 8) {
    d.ev_rule = c.str();
    d.ev_multiplier = c.dbl();
  }
  if (version >= 7) {
    const auto count = c.i64();
    for (std::int64_t i = 0; i < count; ++i) {
      TagValue tv;
      tv.tag = c.str();
      tv.value = c.str();
      d.sec_id_list.push_back(std::move(tv));
    }
  }
  if (sv_ >= sv::kAggGroup) d.agg_group = c.i32();
  if (sv_ >= sv::kUnderlyingInfo) {
    d.under_symbol = c.str();
    d.under_sec_type = c.str();
  }
  if (sv_ >= sv::kMarketRules) d.market_rule_ids = c.str();
  if (sv_ >= sv::kRealExpirationDate) d.real_expiration_date = c.str();
  if (sv_ >= sv::kStockType) d.stock_type = c.str();
  if (sv_ >= sv::kFractionalSizeSupport && sv_ < sv::kSizeRules) c.skip(1);  // size min tick
  if (sv_ >= sv::kSizeRules) {
    d.min_size = c.dbl_max();
    d.size_increment = c.dbl_max();
    d.suggested_size_increment = c.dbl_max();
  }
  return out;
}

SymbolSamples decode_symbol_samples(Cursor& c, int sv_) {
  SymbolSamples s;
  s.req_id = c.i32();
  const auto count = c.i64();
  for (std::int64_t i = 0; i < count; ++i) {
    ContractDescription d;
    d.contract.con_id = c.i64();
    d.contract.symbol = c.str();
    d.contract.sec_type = c.str();
    d.contract.primary_exchange = c.str();
    d.contract.currency = c.str();
    const auto derivs = c.i64();
    for (std::int64_t j = 0; j < derivs; ++j) d.derivative_sec_types.push_back(c.str());
    if (sv_ >= sv::kBondIssuerId) {
      d.contract.description = c.str();
      d.contract.issuer_id = c.str();
    }
    s.descriptions.push_back(std::move(d));
  }
  return s;
}

Position decode_position(Cursor& c) {
  Position p;
  const int version = c.i32();
  p.account = c.str();
  auto& k = p.contract;
  k.con_id = c.i64();
  k.symbol = c.str();
  k.sec_type = c.str();
  k.last_trade_date_or_contract_month = c.str();
  k.strike = c.dbl();
  k.right = c.str();
  k.multiplier = c.str();
  k.exchange = c.str();
  k.currency = c.str();
  k.local_symbol = c.str();
  if (version >= 2) k.trading_class = c.str();
  p.position = c.dbl();
  if (version >= 3) p.avg_cost = c.dbl();
  return p;
}

TickByTick decode_tick_by_tick(Cursor& c) {
  TickByTick t;
  t.req_id = c.i32();
  t.tick_type = c.i32();
  t.time = c.i64();
  switch (t.tick_type) {
    case 1:
    case 2:
      t.price = c.dbl();
      t.size = c.dbl();
      t.attrib_mask = c.i32();
      t.exchange = c.str();
      t.special_conditions = c.str();
      break;
    case 3:
      t.bid_price = c.dbl();
      t.ask_price = c.dbl();
      t.bid_size = c.dbl();
      t.ask_size = c.dbl();
      t.attrib_mask = c.i32();
      break;
    case 4: t.mid_point = c.dbl(); break;
    default: break;
  }
  return t;
}

Message decode_body(Cursor& c, int msg_id, int sv_) {
  switch (msg_id) {
    case in::kNextValidId: {
      c.skip(1);
      return NextValidId{c.i32()};
    }
    case in::kManagedAccts: {
      c.skip(1);
      ManagedAccounts m;
      const std::string list = c.str();
      std::size_t start = 0;
      while (start <= list.size()) {
        const auto comma = list.find(',', start);
        const auto end = comma == std::string::npos ? list.size() : comma;
        auto item = list.substr(start, end - start);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        while (!item.empty() && item.front() == ' ') item.erase(0, 1);
        if (!item.empty()) m.accounts.push_back(std::move(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return m;
    }
    case in::kErrMsg: return decode_error(c, sv_);
    case in::kOpenOrder: return decode_open_order(c, sv_);
    case in::kOrderStatus: return decode_order_status(c, sv_);
    case in::kOpenOrderEnd: c.skip(1); return OpenOrderEnd{};
    case in::kExecutionData: return decode_execution(c, sv_);
    case in::kExecutionDataEnd: c.skip(1); return ExecutionDataEnd{c.i32()};
    case in::kCommissionReport: {
      c.skip(1);
      CommissionReport r;
      r.exec_id = c.str();
      r.commission = c.dbl();
      r.currency = c.str();
      r.realized_pnl = c.dbl();
      r.yield = c.dbl();
      r.yield_redemption_date = c.i64();
      return r;
    }
    case in::kPositionData: return decode_position(c);
    case in::kPositionEnd: c.skip(1); return PositionEnd{};
    case in::kAccountSummary: {
      c.skip(1);
      AccountSummaryRow r;
      r.req_id = c.i32();
      r.account = c.str();
      r.tag = c.str();
      r.value = c.str();
      r.currency = c.str();
      return r;
    }
    case in::kAccountSummaryEnd: c.skip(1); return AccountSummaryEnd{c.i32()};
    case in::kPnl: {
      Pnl p;
      p.req_id = c.i32();
      p.daily_pnl = c.dbl();
      if (sv_ >= sv::kUnrealizedPnl) p.unrealized_pnl = c.dbl();
      if (sv_ >= sv::kRealizedPnl) p.realized_pnl = c.dbl();
      return p;
    }
    case in::kSymbolSamples: return decode_symbol_samples(c, sv_);
    case in::kContractData: return decode_contract_data(c, sv_);
    case in::kContractDataEnd: c.skip(1); return ContractDataEnd{c.i32()};
    case in::kMarketDepth: {
      c.skip(1);
      MarketDepth d;
      d.req_id = c.i32();
      d.position = c.i32();
      d.operation = c.i32();
      d.side = c.i32();
      d.price = c.dbl();
      d.size = c.dbl();
      return d;
    }
    case in::kMarketDepthL2: {
      c.skip(1);
      MarketDepth d;
      d.level2 = true;
      d.req_id = c.i32();
      d.position = c.i32();
      d.market_maker = c.str();
      d.operation = c.i32();
      d.side = c.i32();
      d.price = c.dbl();
      d.size = c.dbl();
      if (sv_ >= sv::kSmartDepth) d.is_smart_depth = c.flag();
      return d;
    }
    case in::kTickByTick: return decode_tick_by_tick(c);
    case in::kTickPrice: {
      c.skip(1);
      TickPrice t;
      t.req_id = c.i32();
      t.tick_type = c.i32();
      t.price = c.dbl();
      t.size = c.dbl();
      t.attrib_mask = c.i32();
      return t;
    }
    case in::kTickSize: {
      c.skip(1);
      TickSize t;
      t.req_id = c.i32();
      t.tick_type = c.i32();
      t.size = c.dbl();
      return t;
    }
    case in::kTickString: {
      c.skip(1);
      TickString t;
      t.req_id = c.i32();
      t.tick_type = c.i32();
      t.value = c.str();
      return t;
    }
    case in::kTickGeneric: {
      c.skip(1);
      TickGeneric t;
      t.req_id = c.i32();
      t.tick_type = c.i32();
      t.value = c.dbl();
      return t;
    }
    case in::kTickReqParams: {
      TickReqParams t;
      t.req_id = c.i32();
      t.min_tick = c.dbl();
      t.bbo_exchange = c.str();
      t.snapshot_permissions = c.i32();
      return t;
    }
    case in::kMarketDataType: {
      c.skip(1);
      MarketDataType t;
      t.req_id = c.i32();
      t.type = c.i32();
      return t;
    }
    case in::kTickSnapshotEnd: c.skip(1); return TickSnapshotEnd{c.i32()};
    case in::kCurrentTime: c.skip(1); return CurrentTime{c.i64()};
    default: return Unhandled{msg_id};
  }
}

}  // namespace

std::expected<std::optional<ServerHello>, TwsError> decode_server_hello(std::string_view payload, int min_version,
                                                                       int max_version) {
  wire::FieldReader reader(payload);
  if (reader.remaining_fields() != 2) return std::optional<ServerHello>{};
  const auto version_text = *reader.next();
  const auto time_text = *reader.next();
  std::string_view digits = version_text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  const auto version = version_text.empty() ? std::nullopt : wire::parse_int(version_text);
  if (!version && !all_digits) return std::optional<ServerHello>{};  // not the answer
  // Compared before narrowing: "4294967472" must not pass for 176.
  if (!version || *version < min_version || *version > max_version) {
    return std::unexpected(TwsError::make(
        TwsErrorKind::Handshake,
        fmt::format("TWS/Gateway chose server version {}, outside the range v{}..v{} this client speaks",
                    version_text.substr(0, 32), min_version, max_version)));
  }
  return std::optional<ServerHello>(ServerHello{static_cast<int>(*version), std::string(time_text)});
}

std::expected<Decoded, TwsError> decode(int server_version, std::string_view payload) {
  wire::FieldReader head(payload);
  const auto id_field = head.next();
  if (!id_field) return std::unexpected(TwsError::make(TwsErrorKind::Protocol, "empty message"));
  const auto msg_id = wire::parse_int(*id_field);
  if (!msg_id || id_field->empty()) {
    return std::unexpected(
        TwsError::make(TwsErrorKind::Protocol, fmt::format("message id \"{}\" is not a number", id_field->substr(0, 40))));
  }
  const int id = static_cast<int>(*msg_id);
  Cursor cursor(payload, id);
  cursor.skip(1);
  try {
    Decoded out{decode_body(cursor, id, server_version), 0};
    if (!std::holds_alternative<Unhandled>(out.message)) out.unread_fields = cursor.remaining();
    return out;
  } catch (const DecodeFailure& failure) {
    return std::unexpected(TwsError::make(TwsErrorKind::Protocol, failure.text));
  }
}

}  // namespace kestrova_platform::tws::codec
