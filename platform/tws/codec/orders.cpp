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

}  // namespace

void decode_open_order(FieldCursor& c, int sv_, Message& out) {
  auto& o = out.emplace<OpenOrder>();
  const int version = sv_ < sv::kOrderContainer ? c.i32() : sv_;
  o.order_id = c.i32();
  read_contract(c, o.contract, version >= 32, version >= 32);

  c.text(o.action);
  o.total_quantity = c.dbl();
  c.text(o.order_type);
  o.lmt_price = c.dbl_max();
  o.aux_price = c.dbl_max();
  c.text(o.tif);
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
  const auto dn_order_type = c.raw();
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
    const auto hedge_type = c.raw();
    if (!hedge_type.empty()) c.skip(1);
  }
  if (version >= 25) c.flag();  // opt out of SMART routing
  c.skip(2);                     // clearing account, clearing intent
  if (version >= 22) c.flag();   // not held
  if (version >= 20 && c.flag()) c.skip(3);  // delta-neutral contract
  if (version >= 21) {
    c.text(o.algo_strategy);
    if (!o.algo_strategy.empty()) {
      const auto params = c.i64();
      for (std::int64_t i = 0; i < params; ++i) {
        auto& tv = o.algo_params.emplace_back();
        c.text(tv.tag);
        c.text(tv.value);
      }
    }
  }
  if (version >= 33) c.flag();  // solicited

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
