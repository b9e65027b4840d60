// The trading payloads the page receives and the borrow status read from instrument fields.
#include "app/src/trading/commands.h"

namespace kestrova2::trading_cmds {

Json to_json(const BrokerConnectionPayload& payload) {
  Json j = Json::object();
  j["connected"] = payload.connected;
  j["account"] = payload.account ? Json(*payload.account) : Json(nullptr);
  j["status"] = payload.status;
  if (payload.notice) j["notice"] = *payload.notice;
  return j;
}

std::string trading_state_payload(const kestrova_core::state::AppState& state) {
  // Written as text directly: the whole state goes out on every change.
  std::string text = "{\"state\":";
  state.append_json_text(text);
  text += '}';
  return text;
}

std::optional<std::string> borrow_status_from(const std::optional<std::map<std::string, std::string>>& fields) {
  if (!fields) return std::nullopt;
  for (const auto& [key, value] : *fields) {
    if (key.find("EASY_TO_BORROW") != std::string::npos) {
      return value == "true" ? std::string("ETB") : std::string("HTB");
    }
  }
  return std::nullopt;
}

}  // namespace kestrova2::trading_cmds
