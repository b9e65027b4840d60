// The decoders of incoming messages, one per message id, as the table in decode.cpp lists
// them. A simple message is one line there: the members it fills, in wire order, each
// read as its type says (int as a 32-bit integer, std::int64_t, double, bool, text).
// Messages with version gates, counted groups or sentinels have their own function in
// the file of their domain.
#pragma once

#include "platform/tws/codec/field_cursor.h"
#include "platform/tws/protocol.h"
#include "platform/tws/records.h"
#include "platform/tws/wire.h"

#include <cstdint>
#include <string>
#include <type_traits>

namespace kestrova_platform::tws::codec {

// Reads the message's fields into `out`, which it sets to the message's record.
using DecodeFn = void (*)(FieldCursor& c, int server_version, Message& out);

namespace detail {

template <class T>
void read_into(FieldCursor& c, T& member) {
  if constexpr (std::is_same_v<T, int>) {
    member = c.i32();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    member = c.i64();
  } else if constexpr (std::is_same_v<T, double>) {
    member = c.dbl();
  } else if constexpr (std::is_same_v<T, bool>) {
    member = c.flag();
  } else if constexpr (std::is_same_v<T, std::string>) {
    c.text(member);
  } else {
    static_assert(!sizeof(T), "a one-line message reads int, std::int64_t, double, bool and text members only");
  }
}

template <class T>
struct member_of;
template <class T, class M>
struct member_of<M T::*> {
  using record = T;
};

template <auto First, auto... Rest>
void read_members(FieldCursor& c, Message& out) {
  auto& record = out.emplace<typename member_of<decltype(First)>::record>();
  read_into(c, record.*First);
  (read_into(c, record.*Rest), ...);
}

}  // namespace detail

// A message whose first field after the id is its (unused) version, then the members.
template <auto... Members>
void versioned(FieldCursor& c, int, Message& out) {
  c.skip(1);
  detail::read_members<Members...>(c, out);
}

// A message that carries the members right after the id.
template <auto... Members>
void unversioned(FieldCursor& c, int, Message& out) {
  detail::read_members<Members...>(c, out);
}

// A message that carries only its version: an end marker.
template <class T>
void marker(FieldCursor& c, int, Message& out) {
  c.skip(1);
  out.emplace<T>();
}

// An end marker that carries nothing at all after its id.
template <class T>
void bare_marker(FieldCursor&, int, Message& out) {
  out.emplace<T>();
}

// The contract block of open orders, executions and positions: id through local symbol,
// with multiplier and trading class where the message's version carries them.
inline void read_contract(FieldCursor& c, Contract& k, bool with_multiplier, bool with_trading_class) {
  k.con_id = c.i64();
  c.text(k.symbol);
  c.text(k.sec_type);
  c.text(k.last_trade_date_or_contract_month);
  k.strike = c.dbl();
  c.text(k.right);
  if (with_multiplier) c.text(k.multiplier);
  c.text(k.exchange);
  c.text(k.currency);
  c.text(k.local_symbol);
  if (with_trading_class) c.text(k.trading_class);
}

// Text the gateway sends in its 7-bit form (\uXXXX escapes) from server version 153.
inline void text_7bit(FieldCursor& c, int server_version, std::string& out) {
  if (server_version >= sv::kEncodeMsgAscii7) {
    out = wire::unescape_unicode(c.raw());
  } else {
    c.text(out);
  }
}

// Orders (orders.cpp).
void decode_open_order(FieldCursor& c, int server_version, Message& out);
void decode_order_status(FieldCursor& c, int server_version, Message& out);
void decode_execution(FieldCursor& c, int server_version, Message& out);
void decode_completed_order(FieldCursor& c, int server_version, Message& out);

// Market data (market_data.cpp).
void decode_market_depth_l2(FieldCursor& c, int server_version, Message& out);
void decode_tick_by_tick(FieldCursor& c, int server_version, Message& out);

// Contracts (contracts.cpp).
void decode_contract_data(FieldCursor& c, int server_version, Message& out);
void decode_symbol_samples(FieldCursor& c, int server_version, Message& out);

// Account (account.cpp).
void decode_managed_accounts(FieldCursor& c, int server_version, Message& out);
void decode_position(FieldCursor& c, int server_version, Message& out);
void decode_pnl(FieldCursor& c, int server_version, Message& out);

// Session (session.cpp).
void decode_error(FieldCursor& c, int server_version, Message& out);

}  // namespace kestrova_platform::tws::codec
