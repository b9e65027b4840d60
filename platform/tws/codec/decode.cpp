// The table from message id to decoder, and `decode`, which reads a frame's id and hands
// the rest of the frame to the decoder the table names.
#include "platform/tws/codec.h"
#include "platform/tws/codec/decoders.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

#include <fmt/format.h>

#include <array>

namespace kestrova_platform::tws::codec {

namespace {

struct Entry {
  int msg_id;
  DecodeFn decode;
};

// Every message this client reads. A simple message is one entry: the members it fills,
// in the order they arrive.
constexpr Entry kDecoders[] = {
    // Orders
    {in::kOpenOrder, decode_open_order},
    {in::kOrderStatus, decode_order_status},
    {in::kOpenOrderEnd, marker<OpenOrderEnd>},
    {in::kCompletedOrder, decode_completed_order},
    {in::kCompletedOrdersEnd, bare_marker<CompletedOrdersEnd>},
    {in::kNextValidId, versioned<&NextValidId::order_id>},
    {in::kExecutionData, decode_execution},
    {in::kExecutionDataEnd, versioned<&ExecutionDataEnd::req_id>},
    {in::kCommissionReport, versioned<&CommissionReport::exec_id, &CommissionReport::commission,
                                      &CommissionReport::currency, &CommissionReport::realized_pnl,
                                      &CommissionReport::yield, &CommissionReport::yield_redemption_date>},
    // Account
    {in::kManagedAccts, decode_managed_accounts},
    {in::kPositionData, decode_position},
    {in::kPositionEnd, marker<PositionEnd>},
    {in::kAccountSummary, versioned<&AccountSummaryRow::req_id, &AccountSummaryRow::account, &AccountSummaryRow::tag,
                                    &AccountSummaryRow::value, &AccountSummaryRow::currency>},
    {in::kAccountSummaryEnd, versioned<&AccountSummaryEnd::req_id>},
    {in::kPnl, decode_pnl},
    // Contracts
    {in::kContractData, decode_contract_data},
    {in::kContractDataEnd, versioned<&ContractDataEnd::req_id>},
    {in::kSymbolSamples, decode_symbol_samples},
    // Market data
    {in::kMarketDepth, versioned<&MarketDepth::req_id, &MarketDepth::position, &MarketDepth::operation,
                                 &MarketDepth::side, &MarketDepth::price, &MarketDepth::size>},
    {in::kMarketDepthL2, decode_market_depth_l2},
    {in::kTickByTick, decode_tick_by_tick},
    {in::kTickPrice, versioned<&TickPrice::req_id, &TickPrice::tick_type, &TickPrice::price, &TickPrice::size,
                               &TickPrice::attrib_mask>},
    {in::kTickSize, versioned<&TickSize::req_id, &TickSize::tick_type, &TickSize::size>},
    {in::kTickString, versioned<&TickString::req_id, &TickString::tick_type, &TickString::value>},
    {in::kTickGeneric, versioned<&TickGeneric::req_id, &TickGeneric::tick_type, &TickGeneric::value>},
    {in::kTickReqParams, unversioned<&TickReqParams::req_id, &TickReqParams::min_tick, &TickReqParams::bbo_exchange,
                                     &TickReqParams::snapshot_permissions>},
    {in::kMarketDataType, versioned<&MarketDataType::req_id, &MarketDataType::type>},
    {in::kTickSnapshotEnd, versioned<&TickSnapshotEnd::req_id>},
    // Session
    {in::kErrMsg, decode_error},
    {in::kCurrentTime, versioned<&CurrentTime::time>},
};

// The text protocol's ids stay below 128: the table above, indexed by id.
constexpr std::size_t kIdLimit = 128;
constexpr auto kById = [] {
  std::array<DecodeFn, kIdLimit> by_id{};
  for (const auto& entry : kDecoders) by_id.at(static_cast<std::size_t>(entry.msg_id)) = entry.decode;
  return by_id;
}();

}  // namespace

std::expected<Decoded, TwsError> decode(int server_version, std::string_view payload) {
  // One result object on every path, so the record is built in place and never moved.
  std::expected<Decoded, TwsError> result;
  FieldCursor cursor(payload);
  if (cursor.at_end()) {
    result = std::unexpected(TwsError::make(TwsErrorKind::Protocol, "empty message"));
    return result;
  }
  const auto id_field = cursor.raw();
  const auto msg_id = id_field.empty() ? std::nullopt : wire::parse_int(id_field);
  if (!msg_id) {
    result = std::unexpected(TwsError::make(
        TwsErrorKind::Protocol, fmt::format("message id \"{}\" is not a number", id_field.substr(0, 40))));
    return result;
  }
  const int id = static_cast<int>(*msg_id);
  const DecodeFn decoder = id >= 0 && static_cast<std::size_t>(id) < kIdLimit ? kById[static_cast<std::size_t>(id)]
                                                                               : nullptr;
  if (decoder == nullptr) {
    result->message = Unhandled{id};
    return result;
  }
  cursor.set_message_id(id);
  try {
    decoder(cursor, server_version, result->message);
    result->unread_fields = cursor.remaining();
  } catch (DecodeFailure& failure) {
    result = std::unexpected(TwsError::make(TwsErrorKind::Protocol, std::move(failure.text)));
  }
  return result;
}

}  // namespace kestrova_platform::tws::codec
