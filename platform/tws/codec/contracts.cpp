// Contracts: contract details and symbol search.
#include "platform/tws/codec.h"
#include "platform/tws/codec/decoders.h"
#include "platform/tws/codec/encoding.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

namespace kestrova_platform::tws::codec {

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
  write_contract(w, c);
  w.boolean(c.include_expired)
      .text(c.sec_id_type)
      .text(c.sec_id);
  if (server_version >= sv::kBondIssuerId) w.text(c.issuer_id);
  return finish(w);
}

void decode_contract_data(FieldCursor& c, int sv_, Message& out) {
  auto& r = out.emplace<ContractData>();
  const int version = sv_ < sv::kSizeRules ? c.i32() : 8;
  if (version >= 3) r.req_id = c.i32();
  auto& d = r.details;
  auto& k = d.contract;
  c.text(k.symbol);
  c.text(k.sec_type);
  c.text(k.last_trade_date_or_contract_month);
  k.strike = c.dbl();
  c.text(k.right);
  c.text(k.exchange);
  c.text(k.currency);
  c.text(k.local_symbol);
  c.text(d.market_name);
  c.text(k.trading_class);
  k.con_id = c.i64();
  d.min_tick = c.dbl();
  if (sv_ >= sv::kMdSizeMultiplier && sv_ < sv::kSizeRules) c.skip(1);  // md size multiplier
  c.text(k.multiplier);
  c.text(d.order_types);
  c.text(d.valid_exchanges);
  d.price_magnifier = c.i32();
  if (version >= 4) d.under_con_id = c.i64();
  if (version >= 5) {
    text_7bit(c, sv_, d.long_name);
    c.text(k.primary_exchange);
  }
  if (version >= 6) {
    c.text(d.contract_month);
    c.text(d.industry);
    c.text(d.category);
    c.text(d.subcategory);
    c.text(d.time_zone_id);
    c.text(d.trading_hours);
    c.text(d.liquid_hours);
  }
  if (version >= 8) {
    c.text(d.ev_rule);
    d.ev_multiplier = c.dbl();
  }
  if (version >= 7) {
    const auto count = c.i64();
    for (std::int64_t i = 0; i < count; ++i) {
      auto& tv = d.sec_id_list.emplace_back();
      c.text(tv.tag);
      c.text(tv.value);
    }
  }
  if (sv_ >= sv::kAggGroup) d.agg_group = c.i32();
  if (sv_ >= sv::kUnderlyingInfo) {
    c.text(d.under_symbol);
    c.text(d.under_sec_type);
  }
  if (sv_ >= sv::kMarketRules) c.text(d.market_rule_ids);
  if (sv_ >= sv::kRealExpirationDate) c.text(d.real_expiration_date);
  if (sv_ >= sv::kStockType) c.text(d.stock_type);
  if (sv_ >= sv::kFractionalSizeSupport && sv_ < sv::kSizeRules) c.skip(1);  // size min tick
  if (sv_ >= sv::kSizeRules) {
    d.min_size = c.dbl_max();
    d.size_increment = c.dbl_max();
    d.suggested_size_increment = c.dbl_max();
  }
}

void decode_symbol_samples(FieldCursor& c, int sv_, Message& out) {
  auto& s = out.emplace<SymbolSamples>();
  s.req_id = c.i32();
  const auto count = c.i64();
  for (std::int64_t i = 0; i < count; ++i) {
    ContractDescription d;
    d.contract.con_id = c.i64();
    c.text(d.contract.symbol);
    c.text(d.contract.sec_type);
    c.text(d.contract.primary_exchange);
    c.text(d.contract.currency);
    const auto derivs = c.i64();
    for (std::int64_t j = 0; j < derivs; ++j) c.text(d.derivative_sec_types.emplace_back());
    if (sv_ >= sv::kBondIssuerId) {
      c.text(d.contract.description);
      c.text(d.contract.issuer_id);
    }
    s.descriptions.push_back(std::move(d));
  }
}

}  // namespace kestrova_platform::tws::codec
