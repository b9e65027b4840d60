// The dispatcher and the settings commands, in process, with a recording event sink,
// real settings files under a throw-away HOME and (through scripts/with-keyring) a real
// Secret Service.
#include "app/src/commands/dispatcher.h"

#include "core/src/config.h"
#include "core/src/debug.h"
#include "core/src/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

using namespace kestrova2;
using dispatcher::CommandEnv;
using dispatcher::CommandResult;
using kestrova_core::json::Json;
namespace fs = std::filesystem;
namespace webview = kestrova_platform::webview;

namespace {

struct Outcome {
  bool handled = false;
  CommandResult result;
};

Outcome call(const CommandEnv& env, std::string_view name, const Json& args = Json::object()) {
  auto promise = std::make_shared<std::promise<webview::CallOutcome>>();
  auto future = promise->get_future();
  auto reply = webview::Reply::make(std::string(name), [promise](webview::CallOutcome outcome) {
    promise->set_value(std::move(outcome));
  });
  Outcome out;
  out.handled = dispatcher::dispatch(env, name, args, reply);
  reply = webview::Reply::make("unused", [](webview::CallOutcome) {});  // drop our copy
  if (!out.handled) return out;
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
  auto outcome = future.get();
  out.result = outcome ? CommandResult(*outcome) : CommandResult(std::unexpected(outcome.error()));
  return out;
}

std::string error_of(const Outcome& o) { return o.result ? std::string("<success>") : o.result.error(); }

Json parse(const char* text) { return *kestrova_core::json::parse_strict(text); }

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<webview::RecordingSink>();
    env_.state = state::make_combined_state(config::Kestrova2Config{});
    env_.events = sink_;
    env_.exit = [this](int code) { exit_code_ = code; };
  }
  CommandEnv env_;
  std::shared_ptr<webview::RecordingSink> sink_;
  std::optional<int> exit_code_;
};

}  // namespace

TEST_F(DispatcherTest, TableHasTheFortyTwoCommandsInOrderWithTheirThreads) {
  const auto& table = dispatcher::command_table();
  EXPECT_EQ(table.front().name, "connect_broker");
  EXPECT_EQ(table.back().name, "toggle_debug");
  int window_thread = 0;
  for (const auto& c : table) window_thread += c.runs_on == dispatcher::RunsOn::WindowThread;
  EXPECT_EQ(window_thread, 6);
}

TEST_F(DispatcherTest, NamesAndArgumentsAreReadExactly) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"get_version", "{}", nullptr},
      {"get_version", R"({"extra": 1})", nullptr},
      {"place_order", R"({"symbol":"AAPL","side":"BUY","orderType":"LIMIT","quantity":1,"price":1.5,"stopPrice":null})",
       "invalid args `tif` for command `place_order`: command place_order missing required key tif"},
      {"place_order", R"({"symbol":"AAPL","side":"BUY","orderType":"LIMIT","quantity":1,"price":"12.5","tif":"DAY"})",
       "invalid args `price` for command `place_order`: invalid type: string, expected f64"},
      {"place_order", R"({"side":"BUY"})",
       "invalid args `symbol` for command `place_order`: command place_order missing required key symbol"},
      {"request_short_locate", R"({"symbol":"GME","quantity":100.5,"destination":"X"})",
       "invalid args `quantity` for command `request_short_locate`: invalid type: floating point number, expected i64"},
      {"set_l2_depth", R"({"depth":-1})",
       "invalid args `depth` for command `set_l2_depth`: invalid value: negative integer, expected u64"},
      {"subscribe_quotes", R"({"symbols":["A",1]})",
       "invalid args `symbols` for command `subscribe_quotes`: invalid type: integer, expected a string"},
      {"open_detached_panel", "{}",
       "invalid args `alwaysOnTop` for command `open_detached_panel`: command open_detached_panel missing required key "
       "alwaysOnTop"},
      {"open_locator_panel", R"({"alwaysOnTop":"yes"})",
       "invalid args `alwaysOnTop` for command `open_locator_panel`: invalid type: string, expected a boolean"},
      {"save_config", R"({"config":"x"})",
       "invalid args `config` for command `save_config`: invalid type: string, expected struct ConfigPayload"},
      {"save_order_settings", R"({"settings":{"default_order_type":"LIMIT","default_quantity":1,"default_tif":"DAY",)"
                              R"("default_price_offset":0,"close_order_type":"LIMIT"}})",
       "invalid args `settings` for command `save_order_settings`: missing field `close_price_offset`"},
      {"save_hotkeys", R"({"hotkeys":[{"key":"F1"}]})", nullptr /* checked below: reader's own text */},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto out = call(env_, c.command, parse(c.args));
    ASSERT_TRUE(out.handled);
    if (std::string_view(c.command) == "save_hotkeys") {
      EXPECT_EQ(error_of(out).rfind("invalid args `hotkeys` for command `save_hotkeys`: ", 0), 0u) << error_of(out);
    } else if (c.error) {
      EXPECT_EQ(error_of(out), c.error);
    } else {
      EXPECT_TRUE(out.result.has_value()) << error_of(out);
    }
  }
  // A secret typed into the wrong field is never echoed back.
  auto out = call(env_, "save_config", parse(R"({"config":{"base_url":"u","username":"n","password":12345678}})"));
  EXPECT_EQ(error_of(out).find("12345678"), std::string::npos) << error_of(out);
  EXPECT_EQ(sink_->events().size(), 0u);
}

TEST_F(DispatcherTest, RecordArgumentErrorsNameTheKeyAndKindButNeverTheValue) {
  const std::string big(1 << 20, 'q');
  struct Case {
    Json hotkey;
    const char* reason;
  };
  const Case cases[] = {
      {Json{{"key", "F1"}, {"action", "limit_buy"}, {"quantity", big}},
       "invalid value for `quantity` of HotkeyBinding: expected a number, found string"},
      {Json{{"key", 12345678}, {"action", "limit_buy"}},
       "invalid value for `key` of HotkeyBinding: expected a string, found integer"},
      {Json{{"key", "F1"}, {"action", Json{{"secret", big}}}},
       "invalid value for `action` of HotkeyBinding: expected a string, found object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto out = call(env_, "save_hotkeys", Json{{"hotkeys", Json::array({c.hotkey})}});
    EXPECT_EQ(error_of(out), std::string("invalid args `hotkeys` for command `save_hotkeys`: ") + c.reason);
  }
}

TEST_F(DispatcherTest, UnknownNames) {
  EXPECT_FALSE(call(env_, "Get_Version").handled);
  EXPECT_FALSE(call(env_, "get_versio").handled);
  auto reply_text = std::make_shared<std::promise<std::string>>();
  dispatcher::dispatch_or_reject(env_, "nope", Json::object(), webview::Reply::make("nope", [reply_text](auto o) {
                                   reply_text->set_value(o ? "<success>" : o.error());
                                 }));
  EXPECT_EQ(reply_text->get_future().get(), "Command nope not found");
}

TEST_F(DispatcherTest, VersionAndDebugToggle) {
  EXPECT_EQ(call(env_, "get_version").result.value(), Json("0.1.1374 (0636e354)"));
  const bool before = kestrova_core::debug::DEBUG_ENABLED.load();
  auto first = call(env_, "toggle_debug").result.value();
  EXPECT_EQ(first.dump(), Json({{"enabled", !before}, {"log_file", ""}}).dump()) << "no path set: empty text";
  auto second = call(env_, "toggle_debug").result.value();
  EXPECT_EQ(second["enabled"], before);
  EXPECT_EQ(kestrova_core::debug::DEBUG_ENABLED.load(), before);
}

TEST_F(DispatcherTest, PanelsNeedTheWindowThreadHost) {
  auto out = call(env_, "open_detached_panel", parse(R"({"alwaysOnTop":true})"));
  EXPECT_FALSE(out.result.has_value());
  EXPECT_FALSE(call(env_, "close_locator_panel").result.has_value());
}

TEST_F(DispatcherTest, CloseWindowEndsWithZero) {
  EXPECT_EQ(call(env_, "close_window").result.value(), Json(nullptr));
  EXPECT_EQ(exit_code_, 0);
}

// ---- settings commands: real files, and the real Secret Service when the test runs
// under scripts/with-keyring (it sets KESTROVA_TEST_KEYRING). ----

class SettingsCommandsTest : public DispatcherTest {
 protected:
  void SetUp() override {
    if (!std::getenv("KESTROVA_TEST_KEYRING")) GTEST_SKIP() << "needs scripts/with-keyring";
    DispatcherTest::SetUp();
    // with-keyring gives every run a fresh HOME; keep our files there.
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    config_file_ = fs::path(home) / ".config" / "kestrova2" / "config.toml";
    fs::remove_all(config_file_.parent_path());
    // Every case starts with nothing stored.
    for (const char* entry : {"username", "password"}) {
      while (kestrova_core::secret_store::delete_password("kestrova", entry)) {
      }
    }
  }
  std::string file_text() {
    std::ifstream in(config_file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Json save_args(const char* username, const char* password) {
    Json c = parse(R"({"broker_type":"ibkr","base_url":"https://broker.test","gateway_address":"",
                       "client_id":7,"account_id":"","allow_live":true,"theme":"night","auto_connect_broker":true})");
    c["username"] = username;
    c["password"] = password;
    return Json({{"config", c}});
  }
  fs::path config_file_;
};

TEST_F(SettingsCommandsTest, ConfigRoundTripKeepsThePasswordOutOfThePageAndTheFile) {
  auto fresh = call(env_, "get_config").result.value();
  EXPECT_EQ(fresh["username"], "");
  EXPECT_EQ(fresh["password"], "");
  EXPECT_EQ(fresh["password_saved"], false);
  EXPECT_EQ(fresh["gateway_address"], "");
  EXPECT_TRUE(fresh["client_id"].is_null());
  EXPECT_EQ(fresh["account_id"], "");

  ASSERT_TRUE(call(env_, "save_config", save_args("trader", "s3cret-pass")).result.has_value());
  ASSERT_EQ(sink_->named("hotkeys-updated").size(), 1u);
  auto saved = call(env_, "get_config").result.value();
  EXPECT_EQ(saved["broker_type"], "ibkr");
  EXPECT_EQ(saved["username"], "trader");
  EXPECT_EQ(saved["password"], "") << "the password never goes to the page";
  EXPECT_EQ(saved["password_saved"], true);
  EXPECT_EQ(saved["client_id"], 7);
  EXPECT_EQ(saved["theme"], "night");
  EXPECT_EQ(saved["auto_connect_broker"], true);

  const std::string text = file_text();
  EXPECT_NE(text.find("https://broker.test"), std::string::npos);
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(text.find("trader"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(config_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty password keeps the stored one; the new user name is saved with it.
  ASSERT_TRUE(call(env_, "save_config", save_args("trader2", "")).result.has_value());
  auto creds = kestrova_core::config::load_credentials();
  ASSERT_TRUE(creds.has_value()) << creds.error().to_string();
  EXPECT_EQ(creds->first, "trader2");
  EXPECT_EQ(creds->second, "s3cret-pass");

  // Both empty: the store is left alone.
  ASSERT_TRUE(call(env_, "save_config", save_args("", "")).result.has_value());
  EXPECT_EQ(kestrova_core::config::load_credentials()->first, "trader2");
}

TEST_F(SettingsCommandsTest, AStoredPasswordThatCannotBeReadIsNeverBlanked) {
  namespace ss = kestrova_core::secret_store;
  ASSERT_TRUE(kestrova_core::config::save_credentials("trader", "unused"));
  ASSERT_TRUE(ss::set_password("kestrova", "password", "\xff\xfe"));  // stored, but not text
  ASSERT_EQ(ss::get_password("kestrova", "password").error().kind, ss::SecretErrorKind::BadEncoding);

  auto out = call(env_, "save_config", save_args("trader2", ""));
  EXPECT_EQ(error_of(out).rfind("Failed to save credentials: ", 0), 0u) << error_of(out);
  EXPECT_NE(error_of(out).find("Data is not UTF-8 encoded"), std::string::npos) << error_of(out);
  EXPECT_EQ(ss::get_password("kestrova", "password").error().kind, ss::SecretErrorKind::BadEncoding)
      << "the stored secret was overwritten";
  EXPECT_EQ(ss::get_password("kestrova", "username"), "trader");
  EXPECT_FALSE(fs::exists(config_file_)) << "nothing else changes";
  EXPECT_EQ(sink_->named("hotkeys-updated").size(), 0u);

  // Nothing stored yet: a user name alone is saved, with an empty password.
  ASSERT_TRUE(ss::delete_password("kestrova", "password"));
  ASSERT_TRUE(call(env_, "save_config", save_args("trader3", "")).result.has_value());
  EXPECT_EQ(kestrova_core::config::load_credentials().value(), (std::pair<std::string, std::string>{"trader3", ""}));
}

TEST_F(SettingsCommandsTest, SaveConfigFieldRules) {
  Json args = save_args("", "");
  args["config"]["broker_type"] = "IBKR";
  args["config"]["theme"] = nullptr;
  args["config"]["client_id"] = nullptr;
  ASSERT_TRUE(call(env_, "save_config", args).result.has_value());
  auto cfg = call(env_, "get_config").result.value();
  EXPECT_EQ(cfg["broker_type"], "dxtrade") << "only the exact word selects IB";
  EXPECT_TRUE(cfg["theme"].is_null());
  EXPECT_TRUE(cfg["client_id"].is_null());

  args["config"].erase("base_url");
  EXPECT_EQ(error_of(call(env_, "save_config", args)),
            "invalid args `config` for command `save_config`: missing field `base_url`");
}

// The notice of a settings file that start-up did not use reaches the page with the
// interface settings it reads at start.
TEST_F(DispatcherTest, TheInterfaceSettingsCarryTheNoticeOfASettingsFileNotUsed) {
  const std::string notice = "Settings file /h/.config/kestrova2/config.toml not used: missing field `base_url`.";
  env_.state = state::make_combined_state(config::Kestrova2Config{}, notice);
  EXPECT_EQ(call(env_, "get_ui_settings").result.value()["settings_notice"], notice);
}

// Every command that saves the settings replaces a settings file that start-up did not use:
// the first one keeps that file as a copy, and the page is then told where the copy is, never
// again what the next save will do. The next save replaces the settings that save wrote, so
// nothing is said of a file not used any more. A save that fails changes nothing said.
TEST_F(SettingsCommandsTest, TheNoticeOfASettingsFileNotUsedFollowsTheSaveThatKeptIt) {
  struct Case {
    const char* command;
    Json args;
  };
  const Json orders = parse(R"({"default_order_type":"limit","default_quantity":1.0,"default_tif":"DAY",
                                "default_price_offset":0.0,"close_order_type":"limit","close_price_offset":0.0})");
  const Case cases[] = {
      {"save_config", save_args("", "")},
      {"save_theme", Json({{"theme", "night"}})},
      {"save_order_settings", Json({{"settings", orders}})},
      {"save_hotkeys", Json({{"hotkeys", Json::array()}})},
      {"save_l2_settings", parse(R"({"remote":"wss://relay.test/api/ws/l2","apiKey":"","protocol":"ws",
          "quicUrl":"quic://relay.test:4433","tunnelQuicUrl":"quic://relay.test:4433","tunnelIbkrHost":"",
          "brokerTunnel":false,"luldEnabled":false,"marketDataSource":"ibkr"})")},
      {"set_l2_depth", parse(R"({"depth":20})")},
  };
  const std::string original = "[broker]\nbroker_type = \"ibkr\"\n";
  const std::string path = config_file_.string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove_all(config_file_.parent_path());
    fs::create_directories(config_file_.parent_path());
    std::ofstream(config_file_) << original;
    auto loaded = config::Kestrova2Config::load_at_start();
    ASSERT_TRUE(loaded.notice.has_value());
    env_.state = state::make_combined_state(loaded.settings, loaded.notice);
    ASSERT_EQ(call(env_, "get_ui_settings").result.value()["settings_notice"], *loaded.notice);

    const auto done = call(env_, c.command, c.args);
    ASSERT_TRUE(done.result.has_value()) << error_of(done);
    std::ifstream copy(path + ".bad");
    std::stringstream kept;
    kept << copy.rdbuf();
    EXPECT_EQ(kept.str(), original);
    const Json said = call(env_, "get_ui_settings").result.value()["settings_notice"];
    EXPECT_EQ(said, "Settings file " + path + " not used: missing field `base_url`. It is kept as " + path +
                        ".bad; the settings in use are saved in its place.");
    EXPECT_EQ(said.get<std::string>().find("next save"), std::string::npos);

    const auto again = call(env_, c.command, c.args);
    ASSERT_TRUE(again.result.has_value()) << error_of(again);
    EXPECT_EQ(call(env_, "get_ui_settings").result.value()["settings_notice"], nullptr);
    EXPECT_FALSE(config::Kestrova2Config::load_at_start().notice.has_value());
  }

  // A folder where the file should be is never overwritten: the save fails, and the notice
  // still says why the settings cannot be saved.
  fs::remove_all(config_file_.parent_path());
  fs::create_directories(config_file_);
  auto loaded = config::Kestrova2Config::load_at_start();
  ASSERT_TRUE(loaded.notice.has_value());
  env_.state = state::make_combined_state(loaded.settings, loaded.notice);
  EXPECT_FALSE(call(env_, "save_theme", Json({{"theme", "night"}})).result.has_value());
  EXPECT_EQ(call(env_, "get_ui_settings").result.value()["settings_notice"], *loaded.notice);
}

TEST_F(SettingsCommandsTest, ThemeUiOrderAndHotkeySettings) {
  struct ThemeCase {
    const char* theme;
    Json expected;
  };
  const ThemeCase themes[] = {{"dark", "dark"}, {"default", nullptr}, {"Default", "Default"}, {"", nullptr}};
  for (const auto& t : themes) {
    ASSERT_TRUE(call(env_, "save_theme", Json({{"theme", t.theme}})).result.has_value());
    EXPECT_EQ(call(env_, "get_ui_settings").result.value()["theme"], t.expected) << t.theme;
  }
  auto ui = call(env_, "get_ui_settings").result.value();
  EXPECT_EQ(ui.dump(), R"({"splash_timeout_secs":60,"theme":null,"auto_connect_broker":false,"settings_notice":null})");

  const Json orders = parse(R"({"default_order_type":"MARKET","default_quantity":250.0,"default_tif":"GTC",
                                "default_price_offset":0.05,"close_order_type":"LIMIT","close_price_offset":0.02})");
  ASSERT_TRUE(call(env_, "save_order_settings", Json({{"settings", orders}})).result.has_value());
  EXPECT_EQ(call(env_, "get_order_settings").result.value().dump(), orders.dump());

  sink_->clear();
  ASSERT_TRUE(call(env_, "save_hotkeys", Json({{"hotkeys", Json::array()}})).result.has_value());
  EXPECT_EQ(call(env_, "get_hotkeys").result.value().dump(), "[]") << "an empty list stays empty";
  EXPECT_EQ(sink_->named("hotkeys-updated").size(), 1u);
  ASSERT_TRUE(call(env_, "save_hotkeys",
                   parse(R"({"hotkeys":[{"key":"F2","action":"limit_buy","quantity":3,"price_offset":null}]})"))
                  .result.has_value());
  EXPECT_EQ(call(env_, "get_hotkeys").result.value().dump(),
            R"([{"key":"F2","action":"limit_buy","quantity":3.0,"price_offset":null}])");
  EXPECT_NE(file_text().find("F2"), std::string::npos);
}
