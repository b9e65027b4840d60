/*
 * Checks the text each Error kind gives, both through to_string and through fmt formatting, along
 * with the kind and account accessors. It covers how HTTP status and transport failures build
 * their text, including bodies that are empty, absent or not UTF-8. It also runs the UTF-8
 * validator over valid and invalid byte sequences.
 */
#include "core/src/error.h"

#include <gtest/gtest.h>

#include <string>

using kestrova_core::error::Error;
using kestrova_core::error::ErrorKind;

TEST(Error, DisplayTexts) {
  // The live account guard writes a paper flag of true or false as Some(...) and an absent one as
  // None. Refused carries its text as it is, with no kind prefix. The IO text is the platform's
  // message for the error code.
  const std::pair<Error, std::string> cases[] = {
      {Error::ConfigError("no gateway"), "config error: no gateway"},
      {Error::LoginError("bad password"), "login failed: bad password"},
      {Error::HttpError("Short locate not supported"), "HTTP error: Short locate not supported"},
      {Error::WebSocketError("closed"), "WebSocket error: closed"},
      {Error::JsonError({"duplicate field `x`"}), "JSON error: duplicate field `x`"},
      {Error::IoError(std::make_error_code(std::errc::connection_refused)), "IO error: Connection refused"},
      {Error::LiveAccountGuard("U1234567", false),
       "live account guard: account U1234567 is not a paper account (paperMoney=Some(false)). "
       "Set allow_live = true to trade on live accounts."},
      {Error::LiveAccountGuard("U1234567", true),
       "live account guard: account U1234567 is not a paper account (paperMoney=Some(true)). "
       "Set allow_live = true to trade on live accounts."},
      {Error::LiveAccountGuard("U7", std::nullopt),
       "live account guard: account U7 is not a paper account (paperMoney=None). "
       "Set allow_live = true to trade on live accounts."},
      {Error::OutcomeUnknown("the order was sent but its reply could not be read (Nul byte in header)"),
       "outcome not known: the order was sent but its reply could not be read (Nul byte in header). "
       "Check your orders before sending again."},
      {Error::Refused("Switch refused (HTTP 403): Account P1002 is suspended for trading"),
       "Switch refused (HTTP 403): Account P1002 is suspended for trading"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    // Both paths have to agree, so the fmt formatter must give exactly the to_string text.
    EXPECT_EQ(fmt::format("{}", error), text);
  }
  EXPECT_EQ(Error::LiveAccountGuard("U1", false).kind(), ErrorKind::LiveAccountGuard);
  EXPECT_EQ(Error::LiveAccountGuard("U1", false).account(), "U1");
}

TEST(Error, HttpStatusAnswers) {
  const std::string url = "https://broker.example/api/orders";
  // The status and the URL go into the text as given, followed by a colon and the body.
  EXPECT_EQ(Error::from_http_status(404, url, "missing").to_string(),
            "HTTP error: HTTP 404 from https://broker.example/api/orders: missing");
  // This shared expectation means an empty body, an absent body and a body that is not UTF-8 all
  // end the text after ": " with nothing more.
  const std::string empty_text = "HTTP error: HTTP 500 from https://broker.example/api/orders: ";
  EXPECT_EQ(Error::from_http_status(500, url, "").to_string(), empty_text);
  EXPECT_EQ(Error::from_http_status(500, url, std::nullopt).to_string(), empty_text) << "unreadable body";
  // The explicit length makes the view hold exactly four bytes. The valid "ok" is dropped together
  // with the bad bytes: the whole body is replaced, not trimmed.
  EXPECT_EQ(Error::from_http_status(500, url, std::string_view("ok\xff\xfe", 4)).to_string(), empty_text)
      << "a body that is not UTF-8 reads as empty";
  // A body of valid multi-byte UTF-8 is passed through byte for byte.
  EXPECT_EQ(Error::from_http_status(503, url, "b\xc3\xa4h").to_string(),
            "HTTP error: HTTP 503 from https://broker.example/api/orders: b\xc3\xa4h");
  // A failure with no HTTP answer has no status or URL part, only its own text after the kind
  // prefix.
  EXPECT_EQ(Error::from_http_failure("Could not resolve host").to_string(), "HTTP error: Could not resolve host");
  EXPECT_EQ(Error::from_websocket_failure("handshake refused").kind(), ErrorKind::WebSocketError);
}

TEST(Error, Utf8Validation) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xe2\x82\xac", true},          // euro sign
      {"\xf0\x9f\x98\x80", true},      // emoji
      {"\xc0\xaf", false},             // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xe2\x82", false},             // truncated
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
  };
  // The validator judges the whole string, so one bad sequence anywhere makes it false. The empty
  // string counts as valid.
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(kestrova_core::error::is_valid_utf8(bytes), valid);
}
