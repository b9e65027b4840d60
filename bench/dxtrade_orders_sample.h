// The ORDERS message the DXtrade push benchmarks decode: 500 working limit orders with a
// leg each, as the server writes them (members the decoder does not read included).
#pragma once

#include <fmt/format.h>

#include <string>

namespace kestrova_bench {

inline std::string dxtrade_sample_order(int i) {
  return fmt::format(
      R"({{"account":"default:D8123456","orderId":{0},"orderCode":"01HB{0:08}","version":3,)"
      R"("clientOrderId":"gwt-uid-1-{0}","actionCode":"NEW","legCount":1,"type":"LIMIT","status":"WORKING",)"
      R"("finalStatus":false,"legs":[{{"instrument":"AAPL","positionEffect":"OPENING","positionCode":"pc-{0}",)"
      R"("price":{1:.2f},"legRatio":1,"quantity":100,"filledQuantity":0,"remainingQuantity":100,)"
      R"("averagePrice":0.0}}],"orderChainId":{0},"quantity":{2},"limitPrice":{1:.2f},"averagePrice":0.0,)"
      R"("filledQuantity":0,"remainingQuantity":100,"timeInForce":"DAY","expireDate":null,)"
      R"("instruments":{{"AAPL":{{"id":3301,"symbol":"AAPL"}}}},"createdTime":{3},"modifiedTime":{4}}})",
      700000 + i, 150.0 + i * 0.01, i % 2 ? 100 : -100, 1700000000000 + i * 1000, 1700000000500 + i * 1000);
}

// The envelope's text, not yet framed.
inline std::string dxtrade_orders_message(int orders = 500) {
  std::string body = "[";
  for (int i = 0; i < orders; ++i) {
    if (i) body += ',';
    body += dxtrade_sample_order(i);
  }
  body += ']';
  return R"({"type":"ORDERS","accountId":"default:D8123456","body":)" + body + "}";
}

}  // namespace kestrova_bench
