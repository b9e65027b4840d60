// Market data: depth rows, tick-by-tick prints and the tick stream of a market-data
// request.
#include "platform/tws/codec.h"
#include "platform/tws/codec/decoders.h"
#include "platform/tws/codec/encoding.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

namespace kestrova_platform::tws::codec {

Encoded req_mkt_data(int server_version, int req_id, const Contract& c, std::string_view generic_ticks,
                     bool snapshot, bool regulatory_snapshot) {
  wire::FieldWriter w;
  w.integer(out::kReqMktData).integer(11).integer(req_id);
  write_contract(w, c);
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
  write_contract(w, c, server_version >= sv::kMktDepthPrimExchange);
  w.integer(rows);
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
  write_contract(w, c);
  w.text(tick_type);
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

void decode_market_depth_l2(FieldCursor& c, int sv_, Message& out) {
  c.skip(1);  // version
  auto& d = out.emplace<MarketDepth>();
  d.level2 = true;
  d.req_id = c.i32();
  d.position = c.i32();
  c.text(d.market_maker);
  d.operation = c.i32();
  d.side = c.i32();
  d.price = c.dbl();
  d.size = c.dbl();
  if (sv_ >= sv::kSmartDepth) d.is_smart_depth = c.flag();
}

void decode_tick_by_tick(FieldCursor& c, int, Message& out) {
  auto& t = out.emplace<TickByTick>();
  t.req_id = c.i32();
  t.tick_type = c.i32();
  t.time = c.i64();
  switch (t.tick_type) {
    case 1:
    case 2:
      t.price = c.dbl();
      t.size = c.dbl();
      t.attrib_mask = c.i32();
      c.text(t.exchange);
      c.text(t.special_conditions);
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
}

}  // namespace kestrova_platform::tws::codec
