// What the encoders of every domain share: the finished payload or the writer's refusal,
// the "server too old" error, and the contract fields most requests open with.
#pragma once

#include "platform/tws/codec.h"
#include "platform/tws/records.h"
#include "platform/tws/wire.h"

#include <fmt/format.h>

#include <string_view>

namespace kestrova_platform::tws::codec {

inline Encoded finish(const wire::FieldWriter& w) {
  if (!w.valid()) return std::unexpected(TwsError::make(TwsErrorKind::InvalidRequest, *w.error()));
  return w.payload();
}

inline TwsError unsupported(int server_version, std::string_view what, int needed) {
  return TwsError::make(TwsErrorKind::Unsupported,
                        fmt::format("the connected TWS/Gateway (server version {}) does not support {} "
                                    "(needs server version {})",
                                    server_version, what, needed));
}

// Contract id through trading class, the block every order, contract-details and
// market-data request carries (depth requests only with a primary exchange from server
// version 149).
inline void write_contract(wire::FieldWriter& w, const Contract& c, bool with_primary_exchange = true) {
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .number(c.strike)
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange);
  if (with_primary_exchange) w.text(c.primary_exchange);
  w.text(c.currency).text(c.local_symbol).text(c.trading_class);
}

}  // namespace kestrova_platform::tws::codec
