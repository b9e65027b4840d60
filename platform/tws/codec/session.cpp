// The session: starting the API, the handshake's answer, and the gateway's errors and
// notices.
#include "platform/tws/codec.h"
#include "platform/tws/codec/decoders.h"
#include "platform/tws/codec/encoding.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

namespace kestrova_platform::tws::codec {

Encoded start_api(int server_version, int client_id, std::string_view optional_capabilities) {
  wire::FieldWriter w;
  w.integer(out::kStartApi).integer(2).integer(client_id);
  (void)server_version;  // optional capabilities exist from server version 72, below our minimum
  w.text(optional_capabilities);
  return finish(w);
}

Encoded req_current_time() {
  wire::FieldWriter w;
  w.integer(out::kReqCurrentTime).integer(1);
  return finish(w);
}

std::expected<std::optional<ServerHello>, TwsError> decode_server_hello(std::string_view payload, int min_version,
                                                                       int max_version) {
  wire::FieldReader reader(payload);
  if (reader.remaining_fields() != 2) return std::optional<ServerHello>{};
  const auto version_text = *reader.next();
  const auto time_text = *reader.next();
  std::string_view digits = version_text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  const auto version = version_text.empty() ? std::nullopt : wire::parse_int(version_text);
  if (!version && !all_digits) return std::optional<ServerHello>{};  // not the answer
  // Compared before narrowing: "4294967472" must not pass for 176.
  if (!version || *version < min_version || *version > max_version) {
    return std::unexpected(TwsError::make(
        TwsErrorKind::Handshake,
        fmt::format("TWS/Gateway chose server version {}, outside the range v{}..v{} this client speaks",
                    version_text.substr(0, 32), min_version, max_version)));
  }
  return std::optional<ServerHello>(ServerHello{static_cast<int>(*version), std::string(time_text)});
}

void decode_error(FieldCursor& c, int sv_, Message& out) {
  auto& e = out.emplace<ErrorNotice>();
  c.skip(1);  // version
  e.id = c.i64();
  e.code = c.i32();
  text_7bit(c, sv_, e.message);
  if (sv_ >= sv::kAdvancedOrderReject) e.advanced_order_reject_json = wire::unescape_unicode(c.raw());
}

}  // namespace kestrova_platform::tws::codec
