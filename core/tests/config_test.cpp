/*
 * Tests the config record's TOML and JSON forms and its file handling. The toml_writer emitter is
 * checked first: float and string formatting, key quoting, table layout, and refusal of values
 * TOML cannot hold; its output is parsed back with toml++ to show it reads. The Config readers and
 * writer are then checked against exact text, defaults, failure messages and the rule that
 * credentials are read but not written. A fixture points HOME at a temporary folder so load and
 * save work on a throwaway path, and restores the environment after each test.
 */
#include "core/src/config.h"
#include "core/src/toml_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace kestrova_core::config;
namespace tw = kestrova_core::toml_writer;
using kestrova_core::json::Json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates so each call replaces the whole content; binary mode writes the text byte for byte.
void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Smallest record that reads back: base_url is the one field the broker table requires, as the
// missing-field cases below show; everything else keeps its default.
Config minimal(std::string base_url = "https://trade.example") {
  Config c;
  c.broker.base_url = std::move(base_url);
  return c;
}

// ---------------------------------------------------------------------------------------
// Emitter

TEST(TomlWriter, FloatsAreShortestRoundTripWithAFraction) {
  struct Case {
    double value;
    const char* text;
  };
  // Each text is the shortest that reads back as the same double, with ".0" added when there is
  // neither fraction nor exponent so TOML sees a float, not an integer. For example 0.1 + 0.2
  // needs seventeen digits, 0.30000000000000004, while 1e16 keeps exponent form, with a sign and
  // at least two exponent digits, and gets no ".0".
  const Case cases[] = {
      {1.0, "1.0"},   {2.0, "2.0"},       {0.05, "0.05"},         {0.0, "0.0"},
      {-0.0, "-0.0"}, {-3.25, "-3.25"},   {1e16, "1e+16"},        {1e-7, "1e-07"},
      {0.1 + 0.2, "0.30000000000000004"}, {150.25, "150.25"},     {10.1 - 0.05, "10.049999999999999"},
  };
  for (const auto& c : cases) {
    const std::string text = tw::format_float(c.value);
    EXPECT_EQ(text, c.text) << c.value;
    // toml++ must read the text back as a float of the same value.
    auto doc = toml::parse("x = " + text);
    ASSERT_TRUE(doc["x"].is_floating_point()) << text;
    EXPECT_EQ(doc["x"].value<double>().value(), c.value) << text;
  }
  // Infinities and NaN use TOML's bare inf and nan words.
  EXPECT_EQ(tw::format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(tw::format_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(tw::format_float(std::nan("")), "nan");
}

TEST(TomlWriter, StringsAndKeysAreEscapedAndReadBack) {
  // Covers each escape class: quote, backslash, newline, tab, a control character, DEL, and
  // multi-byte UTF-8 that must pass through unescaped.
  const std::string nasty = "a \"quoted\" \\ path\nline\ttab\x01\x7f \xc3\xa9\xe2\x80\x94";
  auto quoted = tw::format_string(nasty);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, "\"a \\\"quoted\\\" \\\\ path\\nline\\ttab\\u0001\\u007F \xc3\xa9\xe2\x80\x94\"");
  auto doc = toml::parse("x = " + *quoted);
  EXPECT_EQ(doc["x"].value<std::string>().value(), nasty);

  // Bytes that are not valid UTF-8 give a failed result rather than text that toml++ would refuse.
  EXPECT_FALSE(tw::format_string("\xff\xfe"));
  // Keys like these stay bare; a space, a dot or the empty key forces quotes, since a bare dot
  // would split the key into a dotted path.
  EXPECT_EQ(tw::format_key("base_url"), "base_url");
  EXPECT_EQ(tw::format_key("Shift-1"), "Shift-1");
  EXPECT_EQ(tw::format_key("a b"), "\"a b\"");
  EXPECT_EQ(tw::format_key("a.b"), "\"a.b\"");
  EXPECT_EQ(tw::format_key(""), "\"\"");
}

TEST(TomlWriter, LayoutPutsPairsFirstThenTablesAndArraysOfTablesInOrder) {
  tw::Table inner{{"n", tw::Value(std::int64_t{1})}};
  // The input mixes kinds; the expected text places plain pairs first, then sub-tables, then
  // arrays of tables.
  tw::Table root{
      {"sub", tw::Value(tw::Table{{"a", tw::Value("x")}, {"deep", tw::Value(inner)}})},
      {"list", tw::Value(tw::Array{tw::Value(tw::Table{{"k", tw::Value(true)}}), tw::Value(tw::Table{})})},
      {"empty", tw::Value(tw::Array{})},
      {"nums", tw::Value(tw::Array{tw::Value(std::int64_t{1}), tw::Value(2.5)})},
      {"u", tw::Value(std::uint64_t{7})},
  };
  auto text = tw::serialize(root);
  ASSERT_TRUE(text) << text.error();
  // A nested table gets the dotted header [sub.deep] after its parent's pairs; an empty table in
  // an array still gets its own [[list]] header so the array keeps two elements; an empty array
  // stays inline as [].
  EXPECT_EQ(*text,
            "empty = []\n"
            "nums = [1, 2.5]\n"
            "u = 7\n"
            "\n[sub]\n"
            "a = \"x\"\n"
            "\n[sub.deep]\n"
            "n = 1\n"
            "\n[[list]]\n"
            "k = true\n"
            "\n[[list]]\n");
  auto doc = toml::parse(*text);
  EXPECT_EQ(doc["sub"]["deep"]["n"].value<std::int64_t>(), 1);
  EXPECT_EQ(doc["list"].as_array()->size(), 2u);
}

TEST(TomlWriter, RefusesWhatTomlCannotHold) {
  // TOML integers are signed 64-bit, so 2^63, one past the largest signed value, must fail while
  // 2^63 - 1 is written.
  const auto big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  EXPECT_FALSE(tw::serialize({{"n", tw::Value(big)}}));
  EXPECT_TRUE(tw::serialize({{"n", tw::Value(big - 1)}}));
  // An incomplete UTF-8 sequence fails the whole serialize, whether it sits in a value or in a
  // key.
  EXPECT_FALSE(tw::serialize({{"s", tw::Value("\xc3")}}));
  EXPECT_FALSE(tw::serialize({{"\xc3", tw::Value(true)}}));
}

// ---------------------------------------------------------------------------------------
// Records as TOML

TEST(ConfigToml, DefaultHotkeysAreTheSixShortcuts) {
  // A nullopt field is absent; only the limit_sell shortcuts carry a 0.05 price offset.
  const std::vector<HotkeyBinding> expected{
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(default_hotkeys(), expected);
  // A default-built Config already holds the six, so a document without hotkeys reads back with
  // them.
  EXPECT_EQ(Config{}.hotkeys, expected);
}

// Expected tail of any written document holding the default hotkeys: each binding is its own
// [[hotkeys]] table, and an absent optional writes no line at all.
const char* const kDefaultHotkeysText =
    "\n[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nquantity = 1.0\n"
    "\n[[hotkeys]]\nkey = \"Shift+@\"\naction = \"limit_buy\"\nquantity = 2.0\n"
    "\n[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = 1.0\nprice_offset = 0.05\n"
    "\n[[hotkeys]]\nkey = \"Alt+2\"\naction = \"limit_sell\"\nquantity = 2.0\nprice_offset = 0.05\n"
    "\n[[hotkeys]]\nkey = \"Shift+C\"\naction = \"close_half\"\n"
    "\n[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_position\"\n";

TEST(ConfigToml, WritesTheLegacyDocumentExactly) {
  Config c = minimal();
  // With only defaults, unset optionals such as account id, debug log, theme, gateway and client
  // id are left out, and the hotkey tables come last.
  auto text = to_toml_text(c);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::string("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://trade.example\"\n"
                               "\n[account]\nallow_live = false\n"
                               "\n[tui]\nrefresh_ms = 100\n") +
                       kDefaultHotkeysText);

  Config full = minimal();
  full.broker.broker_type = BrokerType::Ibkr;
  // An empty gateway string and a negative client id are still written, since only an absent
  // optional is skipped.
  full.broker.gateway_address = "";
  full.broker.client_id = -1;
  full.broker.username = "trader-joe";
  full.broker.password = "hunter2-secret";
  full.account = {"DU123", true};
  full.tui = {250, "tui.log"};
  // An empty hotkey list becomes the inline pair hotkeys = [], and as a plain pair it moves to the
  // top next to theme.
  full.hotkeys = {};
  full.theme = "dark";
  text = to_toml_text(full);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "hotkeys = []\n"
            "theme = \"dark\"\n"
            "\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://trade.example\"\n"
            "gateway_address = \"\"\nclient_id = -1\n"
            "\n[account]\nid = \"DU123\"\nallow_live = true\n"
            "\n[tui]\nrefresh_ms = 250\ndebug_log = \"tui.log\"\n");
  // Username and password set on the record do not appear anywhere in the text.
  EXPECT_EQ(text->find("trader-joe"), std::string::npos);
  EXPECT_EQ(text->find("hunter2"), std::string::npos);

  // Reading the text back gives the record without user name and password.
  auto back = config_from_toml_text(*text);
  ASSERT_TRUE(back) << back.error();
  // The expected record is the input minus the two credentials, so every other field must survive
  // the round trip unchanged.
  Config expected = full;
  expected.broker.username.reset();
  expected.broker.password.reset();
  EXPECT_EQ(*back, expected);
}

TEST(ConfigToml, RefreshBeyondTomlIntegersFailsTheWrite) {
  Config c = minimal();
  // 2^63 does not fit a TOML integer, so the whole write fails; 2^63 - 1 is the largest value that
  // passes.
  c.tui.refresh_ms = std::uint64_t{1} << 63;
  EXPECT_FALSE(to_toml_text(c));
  c.tui.refresh_ms = (std::uint64_t{1} << 63) - 1;
  EXPECT_TRUE(to_toml_text(c));
}

TEST(ConfigToml, MinimalDocumentTakesEveryDefault) {
  // Only [broker] with base_url is needed; every other table and field falls back to its default.
  auto c = config_from_toml_text("[broker]\nbase_url = \"https://x\"\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->broker.broker_type, BrokerType::Dxtrade);
  EXPECT_EQ(c->broker.base_url, "https://x");
  EXPECT_FALSE(c->broker.gateway_address || c->broker.client_id || c->broker.username || c->broker.password);
  EXPECT_EQ(c->account, AccountConfig{});
  EXPECT_FALSE(c->account.allow_live);
  EXPECT_EQ(c->tui.refresh_ms, 100u);
  EXPECT_FALSE(c->tui.debug_log);
  EXPECT_EQ(c->hotkeys, default_hotkeys());
  EXPECT_FALSE(c->theme);
}

TEST(ConfigToml, ReadsValuesAndForms) {
  // Empty strings are kept as values, not treated as absent; unknown keys and tables are ignored;
  // client_id takes the full signed 32-bit range down to its minimum; an integer quantity is read
  // as a float.
  auto c = config_from_toml_text(R"(
theme = ""
hotkeys = [ { key = "F1", action = "buy_now", quantity = 2 }, { key = "F2", action = "x", price_offset = -0.5 } ]
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "10.0.0.1:4001"
client_id = -2147483648
username = "u"
password = "p"
extra = { nested = 1 }
[account]
id = "A1"
allow_live = true
[tui]
refresh_ms = 250
debug_log = ""
[unknown_table]
x = 1
)");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->broker.broker_type, BrokerType::Ibkr);
  EXPECT_EQ(c->broker.base_url, "");
  EXPECT_EQ(c->broker.gateway_address, "10.0.0.1:4001");
  EXPECT_EQ(c->broker.client_id, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(c->broker.username, "u");
  EXPECT_EQ(c->broker.password, "p");
  EXPECT_EQ(c->account, (AccountConfig{"A1", true}));
  EXPECT_EQ(c->tui, (TuiConfig{250, ""}));
  EXPECT_EQ(c->theme, "");
  const std::vector<HotkeyBinding> keys{{"F1", "buy_now", 2.0, std::nullopt}, {"F2", "x", std::nullopt, -0.5}};
  EXPECT_EQ(c->hotkeys, keys);

  // Unknown keys do not survive a write; the integer quantity comes back as a float.
  auto text = to_toml_text(*c);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("extra"), std::string::npos);
  EXPECT_EQ(text->find("unknown_table"), std::string::npos);
  EXPECT_NE(text->find("quantity = 2.0\n"), std::string::npos);
}

TEST(ConfigToml, EmptyHotkeyArrayStaysEmpty) {
  // hotkeys = [] must give an empty list rather than the six defaults, which apply only when the
  // key is absent.
  auto c = config_from_toml_text("hotkeys = []\n[broker]\nbase_url = \"x\"\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->hotkeys.empty());
  auto text = to_toml_text(*c);
  ASSERT_TRUE(text);
  // rfind at position 0 checks that the text starts with the pair, since plain pairs precede every
  // table.
  EXPECT_EQ(text->rfind("hotkeys = []\n", 0), 0u);
  auto again = config_from_toml_text(*text);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->hotkeys.empty());
}

TEST(ConfigToml, FailuresRejectTheWholeDocument) {
  struct Case {
    const char* document;
    const char* exact_error;  // nullptr: any failure text
  };
  // Each document fails as a whole: a missing table or field, an enum value in the wrong case, a
  // value of the wrong type, a number out of range such as one past the signed 32-bit maximum for
  // client_id or a negative or fractional refresh_ms, or broken TOML. Only messages worth pinning
  // down are compared exactly.
  const Case cases[] = {
      {"[account]\nid = \"x\"\n", "missing field `broker`"},
      {"[broker]\nbroker_type = \"ibkr\"\n", "missing field `base_url`"},
      {"[broker]\nbase_url = \"x\"\nbroker_type = \"IBKR\"\n", "unknown variant `IBKR`, expected `dxtrade` or `ibkr`"},
      {"[broker]\nbase_url = \"x\"\nbroker_type = \"Dxtrade\"\n",
       "unknown variant `Dxtrade`, expected `dxtrade` or `ibkr`"},
      {"[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"F1\"\n", "missing field `action`"},
      {"[broker]\nbase_url = \"x\"\n[[hotkeys]]\naction = \"a\"\n", "missing field `key`"},
      {"[broker]\nbase_url = \"x\"\nclient_id = 2147483648\n", nullptr},
      {"[broker]\nbase_url = \"x\"\nclient_id = \"1\"\n", nullptr},
      {"[broker]\nbase_url = 5\n", nullptr},
      {"[broker]\nbase_url = \"x\"\nbroker_type = 1\n", nullptr},
      {"[broker]\nbase_url = \"x\"\n[tui]\nrefresh_ms = -5\n", nullptr},
      {"[broker]\nbase_url = \"x\"\n[tui]\nrefresh_ms = 1.5\n", nullptr},
      {"[broker]\nbase_url = \"x\"\n[account]\nallow_live = \"yes\"\n", nullptr},
      {"theme = 1\n[broker]\nbase_url = \"x\"\n", nullptr},
      {"theme = { a = 1 }\n[broker]\nbase_url = \"x\"\n", nullptr},
      {"hotkeys = 5\n[broker]\nbase_url = \"x\"\n", nullptr},
      {"hotkeys = [1]\n[broker]\nbase_url = \"x\"\n", nullptr},
      {"hotkeys = [{ key = \"a\", action = \"b\", quantity = \"1\" }]\n[broker]\nbase_url = \"x\"\n", nullptr},
      {"hotkeys = [{ key = \"a\", action = \"b\", price_offset = true }]\n[broker]\nbase_url = \"x\"\n", nullptr},
      {"broker = \"x\"\n", nullptr},
      {"account = [1]\n[broker]\nbase_url = \"x\"\n", nullptr},
      {"[[broker]]\nbase_url = \"x\"\n", nullptr},
      {"[broker\nbase_url = \"x\"\n", nullptr},
  };
  for (const auto& c : cases) {
    // Every failure must carry some text, even where the wording is not checked.
    auto r = config_from_toml_text(c.document);
    ASSERT_FALSE(r) << c.document;
    EXPECT_FALSE(r.error().empty()) << c.document;
    if (c.exact_error) {
      EXPECT_EQ(r.error(), c.exact_error) << c.document;
    }
  }
  // The documented negatives that must read.
  auto ok = config_from_toml_text("[broker]\nbase_url = \"x\"\nclient_id = -1\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->broker.client_id, -1);
  // A negative client id also survives the write and reads as the same pair.
  auto text = to_toml_text(*ok);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("client_id = -1\n"), std::string::npos);
}

TEST(ConfigToml, FailureReportsNeverQuoteValues) {
  // A password typed without quotes is a TOML integer: the report names the key only.
  auto r = config_from_toml_text("[broker]\nbase_url = \"x\"\npassword = 987654321\n");
  ASSERT_FALSE(r);
  // The message names the section and key as a dotted path.
  EXPECT_NE(r.error().find("broker.password"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("987654321"), std::string::npos) << r.error();
}

TEST(ConfigToml, RecordReadersServeOtherDocuments) {
  // The settings file reads its broker / account / hotkeys members with these readers.
  auto doc = toml::parse("[b]\nbase_url = \"u\"\n[a]\nallow_live = true\n[[h]]\nkey = \"k\"\naction = \"a\"\n");
  auto broker = broker_config_from_toml(*doc.get("b"));
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->base_url, "u");
  auto account = account_config_from_toml(*doc.get("a"));
  ASSERT_TRUE(account);
  EXPECT_TRUE(account->allow_live);
  auto keys = hotkeys_from_toml(*doc.get("h"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  // A table without base_url fails with the same message as the whole-document reader.
  EXPECT_FALSE(broker_config_from_toml(*doc.get("a")));
  EXPECT_EQ(broker_config_from_toml(*doc.get("a")).error(), "missing field `base_url`");
}

// ---------------------------------------------------------------------------------------
// JSON form of HotkeyBinding

TEST(HotkeyJson, WritesFourKeysInOrder) {
  // The four keys come in this order, and a missing optional is written as null rather than left
  // out, unlike the TOML form.
  EXPECT_EQ(to_json(HotkeyBinding{"Alt+1", "limit_sell", 1.0, 0.05}).dump(),
            R"({"key":"Alt+1","action":"limit_sell","quantity":1.0,"price_offset":0.05})");
  // A NaN price offset is written as null too, since JSON has no NaN.
  EXPECT_EQ(to_json(HotkeyBinding{"k", "a", std::nullopt, std::nan("")}).dump(),
            R"({"key":"k","action":"a","quantity":null,"price_offset":null})");
  EXPECT_EQ(to_json(std::vector<HotkeyBinding>{}).dump(), "[]");
}

TEST(HotkeyJson, ReadsListsStrictly) {
  // A missing optional and an explicit null both read as nullopt, unknown keys are ignored, and
  // the integer 3 becomes 3.0.
  auto list = hotkeys_from_json(Json::parse(
      R"([{"key":"a","action":"b"},{"key":"c","action":"d","quantity":3,"price_offset":null,"other":1}])"));
  ASSERT_TRUE(list) << list.error().message;
  const std::vector<HotkeyBinding> expected{{"a", "b", std::nullopt, std::nullopt}, {"c", "d", 3.0, std::nullopt}};
  EXPECT_EQ(*list, expected);

  // One bad element fails the whole list, and no partial list is returned.
  auto missing = hotkeys_from_json(Json::parse(R"([{"key":"a","action":"b"},{"action":"d"}])"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `key`");
  EXPECT_EQ(hotkeys_from_json(Json::parse(R"([{"key":"a"}])")).error().message, "missing field `action`");
  EXPECT_FALSE(hotkeys_from_json(Json::parse(R"([{"key":"a","action":"b"},{"key":"c","action":"d","quantity":"2"}])")));
  EXPECT_FALSE(hotkeys_from_json(Json::parse(R"([{"key":1,"action":"b"}])")));
  // The top level must be an array; a lone object is refused.
  EXPECT_FALSE(hotkeys_from_json(Json::parse(R"({"key":"a","action":"b"})")));
}

// ---------------------------------------------------------------------------------------
// The legacy file

// Points HOME at a fresh folder for one test and puts the environment back afterwards.
class LegacyFile : public ::testing::Test {
 protected:
  // Saves both variables, with nullopt for unset, before changing anything, so TearDown can
  // restore or unset each one exactly.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // mkdtemp replaces the Xs in place and creates a new folder that only the owner can use.
    char tmpl[] = "/tmp/kestrova-config-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // The expected path is built here independently of default_config_path, so tests can compare
    // the two.
    path_ = home_ / ".config" / "kestrova" / "config.toml";
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing if the folder is already gone or cannot
    // be fully removed.
    fs::remove_all(home_, ec);
  }
  // Creates the parent folders first, since spit does not.
  void write_legacy(std::string_view text) {
    fs::create_directories(path_.parent_path());
    spit(path_, text);
  }
  static std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }

  // Name and earlier value of each variable, nullopt meaning it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path home_;
  fs::path path_;
};

TEST_F(LegacyFile, PathLiesUnderHomeOnly) {
  // The path comes from HOME alone; setting XDG_CONFIG_HOME next must not change it.
  auto p = default_config_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, path_);

  ::setenv("XDG_CONFIG_HOME", "/somewhere/else", 1);
  EXPECT_EQ(default_config_path().value(), path_);

  ::setenv("HOME", "", 1);
  // An empty HOME gives a relative path rather than a failure.
  EXPECT_EQ(default_config_path().value(), fs::path(".config/kestrova/config.toml"));

  ::setenv("HOME", "/bad\xff", 1);
  // A HOME holding an invalid byte fails with a config error, as does an unset HOME, and load
  // passes the same detail through.
  ASSERT_FALSE(default_config_path());
  EXPECT_EQ(default_config_path().error().to_string(), "config error: Cannot determine home directory");

  ::unsetenv("HOME");
  ASSERT_FALSE(default_config_path());
  EXPECT_EQ(default_config_path().error().detail(), "Cannot determine home directory");
  ASSERT_FALSE(Config::load());
  EXPECT_EQ(Config::load().error().detail(), "Cannot determine home directory");
}

TEST_F(LegacyFile, LoadFailuresNameThePath) {
  // Each failure detail starts with a fixed phrase and the full path; where the system's text
  // varies, only that prefix is checked with rfind at 0.
  const std::string p = path_.string();
  auto missing = Config::load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kestrova_core::error::ErrorKind::ConfigError);
  EXPECT_EQ(missing.error().detail(), "Config file not found: " + p + ". Copy config.example.toml to " + p);

  // A folder where the file belongs makes the read fail with the system's text after the path.
  fs::create_directories(path_);  // a folder where the file should be
  EXPECT_EQ(Config::load().error().detail(), "Failed to read " + p + ": Is a directory");
  fs::remove(path_);

  // An invalid byte inside a string fails at the read stage, so the message says read, not parse.
  write_legacy("[broker]\nbase_url = \"x\"\nbad = \"\xff\"\n");
  EXPECT_EQ(Config::load().error().detail().rfind("Failed to read " + p + ": ", 0), 0u);

  write_legacy("[broker]\nbroker_type = \"IBKR\"\nbase_url = \"x\"\n");
  EXPECT_EQ(Config::load().error().detail(),
            "Failed to parse " + p + ": unknown variant `IBKR`, expected `dxtrade` or `ibkr`");

  write_legacy("[broker\n");
  EXPECT_EQ(Config::load().error().detail().rfind("Failed to parse " + p + ": ", 0), 0u);
}

TEST_F(LegacyFile, LoadKeepsCredentialsSaveDropsThem) {
  // Credentials in an existing file are read in full; save drops them, and after a reload they are
  // absent while theme, refresh and hotkeys survive.
  write_legacy(
      "theme = \"dark\"\n[broker]\nbase_url = \"https://x\"\nusername = \"joe\"\npassword = \"s3cr3t-pw\"\n"
      "[tui]\nrefresh_ms = 300\n");
  auto c = Config::load();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->broker.username, "joe");
  EXPECT_EQ(c->broker.password, "s3cr3t-pw");
  EXPECT_EQ(c->tui.refresh_ms, 300u);

  ASSERT_TRUE(c->save(path_.string()));
  const std::string text = slurp(path_);
  EXPECT_EQ(text.find("joe"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);

  auto back = Config::load();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->broker.username);
  EXPECT_FALSE(back->broker.password);
  EXPECT_EQ(back->tui.refresh_ms, 300u);
  EXPECT_EQ(back->theme, "dark");
  EXPECT_EQ(back->hotkeys, default_hotkeys());
  // Nothing but the file is left in its folder.
  EXPECT_EQ(folder_names(path_.parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(LegacyFile, SaveWithoutPathUsesTheDefaultAndCreatesFolders) {
  // Both an absent argument and an empty string select the default path; removing .config first
  // shows that save creates missing folders.
  for (const std::optional<std::string>& arg : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::error_code ec;
    fs::remove_all(home_ / ".config", ec);
    ASSERT_TRUE(minimal().save(arg));
    EXPECT_EQ(Config::load().value(), minimal());
  }
  const fs::path elsewhere = home_ / "a" / "b" / "legacy.toml";
  // An explicit path with missing parent folders is created too.
  ASSERT_TRUE(minimal("y").save(elsewhere.string()));
  EXPECT_NE(slurp(elsewhere).find("base_url = \"y\""), std::string::npos);
}

TEST_F(LegacyFile, SaveKeepsPermissionBitsAndGivesNewFilesTheDefault) {
  // Under umask 022 a new file gets 0644; after chmod to 0640 a second save keeps those bits
  // instead of giving the default again.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(minimal().save(path_.string()));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(minimal("z").save(path_.string()));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(slurp(path_).find("\"z\""), std::string::npos);
  ::umask(old_mask);
}

// A serialize failure stops the save before the target is replaced, so the old file keeps its
// exact bytes.
TEST_F(LegacyFile, SaveFailuresLeaveTheOldFile) {
  write_legacy("[broker]\nbase_url = \"old\"\n");
  Config c = minimal();
  c.tui.refresh_ms = std::uint64_t{1} << 63;
  auto r = c.save(path_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail().rfind("Failed to serialize config: ", 0), 0u) << r.error().detail();
  EXPECT_EQ(slurp(path_), "[broker]\nbase_url = \"old\"\n");

  // A folder in the file's place: the rename fails and nothing is left behind.
  const fs::path folder_target = home_ / "target";
  fs::create_directories(folder_target / "inside");
  r = minimal().save(folder_target.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail().rfind("Failed to write " + folder_target.string() + ": ", 0), 0u) << r.error().detail();
  EXPECT_EQ(folder_names(home_).size(), 2u);  // .config and target, no temporary file

  // A plain file where a parent folder should be.
  spit(home_ / "plain", "x");
  r = minimal().save((home_ / "plain" / "config.toml").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail().rfind("Failed to create config directory " + (home_ / "plain").string() + ": ", 0), 0u)
      << r.error().detail();
}

}  // namespace
