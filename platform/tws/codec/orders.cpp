// Orders: placing and cancelling, the open-order list, and what the gateway reports about
// orders (open orders, statuses, executions, commission reports, order ids).
#include "platform/tws/codec.h"
#include "platform/tws/codec/decoders.h"
#include "platform/tws/codec/encoding.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

#include <cmath>

namespace kestrova_platform::tws::codec {

namespace {
bool is_peg_best(std::string_view type) { return type == "PEG BEST" || type == "PEGBEST"; }
bool is_peg_mid(std::string_view type) { return type == "PEG MID" || type == "PEGMID"; }
bool is_peg_bench(std::string_view type) { return type == "PEG BENCH" || type == "PEGBENCH"; }
}  // namespace

Encoded req_ids() {
  wire::FieldWriter w;
  w.integer(out::kReqIds).integer(1).integer(1);
  return finish(w);
}

Encoded req_all_open_orders() {
  wire::FieldWriter w;
  w.integer(out::kReqAllOpenOrders).integer(1);
  return finish(w);
}

Encoded req_completed_orders(int server_version, bool api_only) {
  if (server_version < sv::kCompletedOrders) {
    return std::unexpected(unsupported(server_version, "completed orders", sv::kCompletedOrders));
  }
  wire::FieldWriter w;
  w.integer(out::kReqCompletedOrders).boolean(api_only);
  return finish(w);
}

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
  write_contract(w, contract);
  w.text(contract.sec_id_type).text(contract.sec_id);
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
        .text(wire::kUnsetDoubleText)   // trigger price
        .text(wire::kUnsetDoubleText)   // limit price offset
        .text(wire::kUnsetDoubleText)   // adjusted stop price
        .text(wire::kUnsetDoubleText)   // adjusted stop limit price
        .text(wire::kUnsetDoubleText)   // adjusted trailing amount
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

namespace {

void skip_condition(FieldCursor& c) {
  const int type = c.i32();
  switch (type) {
    case 1: c.skip(6); break;  // price: connector, is-more, value, con id, exchange, trigger method
    case 3: c.skip(3); break;  // time
    case 4: c.skip(3); break;  // margin
    case 5: c.skip(4); break;  // execution: connector, sec type, exchange, symbol
    case 6: c.skip(5); break;  // volume
    case 7: c.skip(5); break;  // percent change
    default: c.fail(fmt::format("open order carries an unknown condition type {}", type));
  }
}

// The blocks that open orders and completed orders share, in the order both carry them.
// `version` is the message version (completed orders count as the newest one).

// What follows the contract in open and completed orders alike: action, quantity, order
// type, limit and aux prices, time in force.
template <class Record>
void read_order_terms(FieldCursor& c, Record& o) {
  c.text(o.action);
  o.total_quantity = c.dbl();
  c.text(o.order_type);
  o.lmt_price = c.dbl_max();
  o.aux_price = c.dbl_max();
  c.text(o.tif);
}

// Box orders (starting price, stock reference price, delta) and the stock range (lower,
// upper): five numbers, each possibly unset.
void skip_box_and_stock_range(FieldCursor& c) {
  for (int i = 0; i < 5; ++i) c.dbl_max();
}

// Volatility orders; the delta-neutral settling firm, clearing fields and open/close come
// only with open orders.
void skip_volatility_params(FieldCursor& c, int version, bool open_order_attribs) {
  c.dbl_max();  // volatility
  c.int_max();  // volatility type
  const auto dn_order_type = c.raw();
  c.dbl_max();  // delta-neutral aux price
  if (version >= 27 && !dn_order_type.empty()) c.skip(open_order_attribs ? 4 : 1);  // con id (+ firm, clearing x2)
  if (version >= 31 && !dn_order_type.empty()) c.skip(open_order_attribs ? 4 : 3);  // (open/close,) short sale x3
  c.flag();     // continuous update
  c.int_max();  // reference price type
}

// Combo legs, smart-combo routing parameters and scale orders.
void skip_combo_and_scale_params(FieldCursor& c, int version) {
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
  c.int_max();  // scale initial level size
  c.int_max();  // scale subsequent level size
  const auto scale_increment = c.dbl_max();
  if (version >= 28 && scale_increment && *scale_increment > 0.0) c.skip(7);
}

void skip_hedge_params(FieldCursor& c, int version) {
  if (version >= 24) {
    const auto hedge_type = c.raw();
    if (!hedge_type.empty()) c.skip(1);
  }
}

// Not held, the delta-neutral contract, the algo and its parameters, solicited.
void read_order_flags_and_algo(FieldCursor& c, int version, std::string& algo_strategy,
                               std::vector<TagValue>& algo_params) {
  if (version >= 22) c.flag();               // not held
  if (version >= 20 && c.flag()) c.skip(3);  // delta-neutral contract
  if (version >= 21) {
    c.text(algo_strategy);
    if (!algo_strategy.empty()) {
      const auto params = c.i64();
      for (std::int64_t i = 0; i < params; ++i) {
        auto& tv = algo_params.emplace_back();
        c.text(tv.tag);
        c.text(tv.value);
      }
    }
  }
  if (version >= 33) c.flag();  // solicited
}

// From server version 102: the pegged-to-benchmark fields, then the conditions; returns
// how many conditions the order carries.
int skip_peg_bench_and_conditions(FieldCursor& c, std::string_view order_type) {
  if (is_peg_bench(order_type)) c.skip(5);
  const auto conditions = c.i64();
  if (conditions > 0) {
    for (std::int64_t i = 0; i < conditions; ++i) skip_condition(c);
    c.flag();  // conditions ignore RTH
    c.flag();  // conditions cancel order
  }
  return static_cast<int>(conditions);
}

}  // namespace

void decode_open_order(FieldCursor& c, int sv_, Message& out) {
  auto& o = out.emplace<OpenOrder>();
  const int version = sv_ < sv::kOrderContainer ? c.i32() : sv_;
  o.order_id = c.i32();
  read_contract(c, o.contract, version >= 32, version >= 32);
  read_order_terms(c, o);
  c.text(o.oca_group);
  c.text(o.account);
  c.text(o.open_close);
  o.origin = c.i32();
  c.text(o.order_ref);
  o.client_id = c.i64();
  o.perm_id = c.i64();
  o.outside_rth = c.flag();
  o.hidden = c.flag();
  c.dbl();  // discretionary amount
  c.text(o.good_after_time);
  c.skip(1);  // shares allocation
  c.text(o.fa_group);
  c.skip(3);  // FA method, percentage, profile
  if (sv_ >= sv::kModelsSupport) c.text(o.model_code);
  c.text(o.good_till_date);
  c.skip(1);  // rule 80A
  c.dbl_max();  // percent offset
  c.skip(1);  // settling firm
  c.i32();    // short sale slot
  c.skip(1);  // designated location
  if (version >= 23) c.i32();  // exempt code
  c.i32();                      // auction strategy
  skip_box_and_stock_range(c);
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

  skip_volatility_params(c, version, true);

  c.dbl_max();                       // trail stop price
  if (version >= 30) c.dbl_max();    // trailing percent
  c.dbl_max();                       // basis points
  c.int_max();                       // basis points type

  skip_combo_and_scale_params(c, version);
  skip_hedge_params(c, version);
  if (version >= 25) c.flag();  // opt out of SMART routing
  c.skip(2);                     // clearing account, clearing intent
  read_order_flags_and_algo(c, version, o.algo_strategy, o.algo_params);

  o.what_if = c.flag();
  c.text(o.order_state_status);
  if (sv_ >= sv::kWhatIfExtFields) {
    c.text(o.init_margin_before);
    c.skip(5);  // maint margin before, equity with loan before, and the three changes
  }
  c.text(o.init_margin_after);
  c.skip(2);  // maint margin after, equity with loan after
  o.commission = c.dbl_max();
  c.dbl_max();  // min commission
  c.dbl_max();  // max commission
  c.skip(1);    // commission currency
  c.text(o.warning_text);

  if (version >= 34) c.skip(2);  // randomize size, randomize price

  if (sv_ >= sv::kPeggedToBenchmark) {
    o.condition_count = skip_peg_bench_and_conditions(c, o.order_type);
    c.skip(1);  // adjusted order type
    c.skip(6);  // trigger price, trail stop price, limit price offset, adjusted stop, stop limit, trailing amount
    c.i32();    // adjustable trailing unit
  }
  if (sv_ >= sv::kSoftDollarTier) {
    c.text(o.soft_dollar_tier_name);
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
}

void decode_order_status(FieldCursor& c, int sv_, Message& out) {
  auto& s = out.emplace<OrderStatus>();
  if (sv_ < sv::kMarketCapPrice) c.skip(1);  // version
  s.order_id = c.i32();
  c.text(s.status);
  s.filled = c.dbl();
  s.remaining = c.dbl();
  s.avg_fill_price = c.dbl();
  s.perm_id = c.i64();
  s.parent_id = c.i32();
  s.last_fill_price = c.dbl();
  s.client_id = c.i64();
  c.text(s.why_held);
  if (sv_ >= sv::kMarketCapPrice) s.mkt_cap_price = c.dbl_max();
}

// COMPLETED_ORDER has no version field and no order id; its version gates all count as
// passed. Against an open order it lacks the client id, the auction strategy, block and
// e-trade fields, the parent id, basis points, opt-out-of-SMART, what-if and the margin
// and commission block, and brings the completion fields at its end.
void decode_completed_order(FieldCursor& c, int sv_, Message& out) {
  constexpr int kVersion = 1'000;  // every message-version gate is passed
  auto& o = out.emplace<CompletedOrder>();
  read_contract(c, o.contract, true, true);
  read_order_terms(c, o);
  c.skip(1);  // OCA group
  c.text(o.account);
  c.skip(1);  // open/close
  c.i32();    // origin
  c.text(o.order_ref);
  o.perm_id = c.i64();
  c.flag();   // outside RTH
  c.flag();   // hidden
  c.dbl();    // discretionary amount
  c.skip(1);  // good after time
  c.skip(4);  // FA group, method, percentage, profile (dropped only from server version 177)
  if (sv_ >= sv::kModelsSupport) c.skip(1);  // model code
  c.skip(1);    // good till date
  c.skip(1);    // rule 80A
  c.dbl_max();  // percent offset
  c.skip(1);    // settling firm
  c.i32();      // short sale slot
  c.skip(1);    // designated location
  c.i32();      // exempt code
  skip_box_and_stock_range(c);
  c.int_max();  // display size
  c.flag();     // sweep to fill
  c.flag();     // all or none
  c.int_max();  // min quantity
  c.i32();      // OCA type
  c.i32();      // trigger method
  skip_volatility_params(c, kVersion, false);
  c.dbl_max();  // trail stop price
  c.dbl_max();  // trailing percent
  skip_combo_and_scale_params(c, kVersion);
  skip_hedge_params(c, kVersion);
  c.skip(2);  // clearing account, clearing intent
  std::string algo_strategy;
  std::vector<TagValue> algo_params;
  read_order_flags_and_algo(c, kVersion, algo_strategy, algo_params);
  c.text(o.order_state_status);
  c.flag();  // randomize size
  c.flag();  // randomize price
  if (sv_ >= sv::kPeggedToBenchmark) (void)skip_peg_bench_and_conditions(c, o.order_type);
  c.dbl_max();  // trail stop price
  c.dbl_max();  // limit price offset
  if (sv_ >= sv::kCashQty) o.cash_qty = c.dbl_max();
  if (sv_ >= sv::kAutoPriceForHedge) c.flag();  // don't use auto price for hedge
  if (sv_ >= sv::kOrderContainer) c.flag();     // is OMS container
  c.skip(1);  // auto cancel date
  o.filled_quantity = c.dbl_max();
  c.int_max();  // reference futures con id
  c.flag();     // auto cancel parent
  c.skip(1);    // shareholder
  c.flag();     // imbalance only
  c.flag();     // route marketable to BBO
  o.parent_perm_id = c.int_max().value_or(0);
  c.text(o.completed_time);
  c.text(o.completed_status);
  if (sv_ >= sv::kPegBestPegMidOffsets) {
    o.min_trade_qty = c.int_max();
    c.int_max();  // min compete size
    c.dbl_max();  // compete against best offset
    c.dbl_max();  // mid offset at whole
    o.mid_offset_at_half = c.dbl_max();
  }
}

void decode_execution(FieldCursor& c, int sv_, Message& out) {
  auto& x = out.emplace<Execution>();
  const int version = sv_ < sv::kLastLiquidity ? c.i32() : sv_;
  if (version >= 7) x.req_id = c.i32();
  x.order_id = c.i32();
  read_contract(c, x.contract, version >= 9, version >= 10);
  c.text(x.exec_id);
  c.text(x.time);
  c.text(x.account);
  c.text(x.exchange);
  c.text(x.side);
  x.shares = c.dbl();
  x.price = c.dbl();
  x.perm_id = c.i64();
  x.client_id = c.i64();
  x.liquidation = c.i32();
  if (version >= 6) {
    x.cum_qty = c.dbl();
    x.avg_price = c.dbl();
  }
  if (version >= 8) c.text(x.order_ref);
  if (version >= 9) {
    c.text(x.ev_rule);
    x.ev_multiplier = c.dbl();
  }
  if (sv_ >= sv::kModelsSupport) c.text(x.model_code);
  if (sv_ >= sv::kLastLiquidity) x.last_liquidity = c.i32();
}

}  // namespace kestrova_platform::tws::codec
