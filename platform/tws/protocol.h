// Message ids and server-version gates of the TWS API text protocol.
//
// We speak the text protocol only: from server version 201 on, message ids turn binary
// and message families move to protobuf, so the range we advertise stops well below.
// Every field gated at or below kMaxServerVersion is decoded for whatever version the
// server picks inside the range.
#pragma once

#include <cstddef>

namespace kestrova_platform::tws {

// The version range sent in the handshake ("v100..176").
inline constexpr int kMinServerVersion = 100;
inline constexpr int kMaxServerVersion = 176;

// Largest frame payload the peer may send or accept (16 MiB - 1).
inline constexpr std::size_t kMaxFrameSize = 0xFFFFFF;

namespace out {
inline constexpr int kReqMktData = 1;
inline constexpr int kCancelMktData = 2;
inline constexpr int kPlaceOrder = 3;
inline constexpr int kCancelOrder = 4;
inline constexpr int kReqIds = 8;
inline constexpr int kReqContractData = 9;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kReqAllOpenOrders = 16;
inline constexpr int kReqManagedAccts = 17;
inline constexpr int kReqCurrentTime = 49;
inline constexpr int kReqPositions = 61;
inline constexpr int kReqAccountSummary = 62;
inline constexpr int kCancelAccountSummary = 63;
inline constexpr int kCancelPositions = 64;
inline constexpr int kStartApi = 71;
inline constexpr int kReqMatchingSymbols = 81;
inline constexpr int kReqPnl = 92;
inline constexpr int kCancelPnl = 93;
inline constexpr int kReqTickByTickData = 97;
inline constexpr int kCancelTickByTickData = 98;
inline constexpr int kReqCompletedOrders = 99;
}  // namespace out

namespace in {
inline constexpr int kTickPrice = 1;
inline constexpr int kTickSize = 2;
inline constexpr int kOrderStatus = 3;
inline constexpr int kErrMsg = 4;
inline constexpr int kOpenOrder = 5;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kExecutionData = 11;
inline constexpr int kMarketDepth = 12;
inline constexpr int kMarketDepthL2 = 13;
inline constexpr int kManagedAccts = 15;
inline constexpr int kTickGeneric = 45;
inline constexpr int kTickString = 46;
inline constexpr int kCurrentTime = 49;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kOpenOrderEnd = 53;
inline constexpr int kExecutionDataEnd = 55;
inline constexpr int kTickSnapshotEnd = 57;
inline constexpr int kMarketDataType = 58;
inline constexpr int kCommissionReport = 59;
inline constexpr int kPositionData = 61;
inline constexpr int kPositionEnd = 62;
inline constexpr int kAccountSummary = 63;
inline constexpr int kAccountSummaryEnd = 64;
inline constexpr int kSymbolSamples = 79;
inline constexpr int kTickReqParams = 81;
inline constexpr int kPnl = 94;
inline constexpr int kTickByTick = 99;
inline constexpr int kCompletedOrder = 101;
inline constexpr int kCompletedOrdersEnd = 102;
}  // namespace in

// Server versions that add, move or drop fields we read or write (all <= our maximum;
// the ones below kMinServerVersion are always on and not listed).
namespace sv {
inline constexpr int kFractionalPositions = 101;
inline constexpr int kPeggedToBenchmark = 102;
inline constexpr int kModelsSupport = 103;
inline constexpr int kExtOperator = 105;
inline constexpr int kSoftDollarTier = 106;
inline constexpr int kReqMatchingSymbols = 108;
inline constexpr int kPastLimit = 109;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kCashQty = 111;
inline constexpr int kReqSmartComponents = 114;
inline constexpr int kAggGroup = 121;
inline constexpr int kUnderlyingInfo = 122;
inline constexpr int kMarketRules = 126;
inline constexpr int kPnl = 127;
inline constexpr int kUnrealizedPnl = 129;
inline constexpr int kMarketCapPrice = 131;
inline constexpr int kPreOpenBidAsk = 132;
inline constexpr int kRealExpirationDate = 134;
inline constexpr int kRealizedPnl = 135;
inline constexpr int kLastLiquidity = 136;
inline constexpr int kTickByTick = 137;
inline constexpr int kDecisionMaker = 138;
inline constexpr int kMifidExecution = 139;
inline constexpr int kTickByTickIgnoreSize = 140;
inline constexpr int kAutoPriceForHedge = 141;
inline constexpr int kWhatIfExtFields = 142;
inline constexpr int kOrderContainer = 145;
inline constexpr int kSmartDepth = 146;
inline constexpr int kDPegOrders = 148;
inline constexpr int kMktDepthPrimExchange = 149;
inline constexpr int kCompletedOrders = 150;
inline constexpr int kPriceMgmtAlgo = 151;
inline constexpr int kStockType = 152;
inline constexpr int kEncodeMsgAscii7 = 153;
inline constexpr int kDuration = 158;
inline constexpr int kPostToAts = 160;
inline constexpr int kAutoCancelParent = 162;
inline constexpr int kFractionalSizeSupport = 163;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kManualOrderTime = 169;
inline constexpr int kPegBestPegMidOffsets = 170;
inline constexpr int kBondIssuerId = 176;
}  // namespace sv

static_assert(kMaxServerVersion <= 200, "the text protocol ends at server version 200");
static_assert(sv::kBondIssuerId <= kMaxServerVersion);

}  // namespace kestrova_platform::tws
