// get_l2_settings and save_l2_settings through the dispatcher, with the real settings file
// and the real credential store (scripts/with-keyring gives each run its own).
#include "app/src/commands/dispatcher.h"

#include "app/src/settings/settings_file.h"
#include "app/tests/trading_fakes.h"
#include "core/src/secret_store.h"

#include <gtest/gtest.h>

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
namespace ss = kestrova_core::secret_store;
namespace webview = kestrova_platform::webview;

namespace {

// Dispatches one command and blocks until its reply arrives: the reply callback fulfils a shared
// promise, which the lambda's copy keeps alive for as long as the reply may fire. A reply that
// takes longer than 20 seconds is recorded as a test failure.
CommandResult call(const CommandEnv& env, std::string_view name, const Json& args = Json::object()) {
  auto promise = std::make_shared<std::promise<webview::CallOutcome>>();
  auto future = promise->get_future();
  const bool handled = dispatcher::dispatch(env, name, args, webview::Reply::make(std::string(name), [promise](auto o) {
                                              promise->set_value(std::move(o));
                                            }));
  EXPECT_TRUE(handled) << name;
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
  auto outcome = future.get();
  // The webview outcome becomes a CommandResult: a value is copied across, and an error keeps its
  // text so tests can compare it exactly.
  return outcome ? CommandResult(*outcome) : CommandResult(std::unexpected(outcome.error()));
}

// Builds a complete set of save arguments under the page's camelCase names, with the key as the
// only part that varies. EveryArgumentIsRequired removes one of these keys to show that none may
// be left out.
Json save_args(const std::string& api_key) {
  return Json{{"remote", "wss://relay.test/api/ws/l2"},
              {"apiKey", api_key},
              {"protocol", "quic-tunnel"},
              {"quicUrl", "quic://relay.test:4433"},
              {"tunnelQuicUrl", "quic://tunnel.test:4433"},
              {"tunnelIbkrHost", "10.1.2.3:4001"},
              {"brokerTunnel", true},
              {"luldEnabled", true},
              {"marketDataSource", "broker"}};
}

class L2SettingsTest : public ::testing::Test {
 protected:
  // Each test starts from defaults: the settings folder under HOME is removed, and both credential
  // services are cleared.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    dir_ = fs::path(home) / ".config" / "kestrova2";
    fs::remove_all(dir_);
    for (const auto* service : {config::L2_KEYRING_SERVICE.data(), config::L2_KEYRING_FALLBACK_SERVICE.data()}) {
      // delete_password is called until it returns false, so any number of stored entries is
      // removed.
      while (ss::delete_password(service, config::L2_KEYRING_USER)) {
      }
    }
    // The state is built from a default config, and events go to a recording sink that later tests
    // read back.
    env_.state = state::make_combined_state(config::Kestrova2Config{});
    env_.events = std::make_shared<webview::RecordingSink>();
  }
  // Reads config.toml whole; a missing file gives an empty string.
  std::string file_text() const {
    std::ifstream in(dir_ / "config.toml");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  CommandEnv env_;
};

TEST_F(L2SettingsTest, TheKeyIsWriteOnlyAndTheSettingsReachTheFile) {
  auto fresh = call(env_, "get_l2_settings");
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  std::vector<std::string> keys;
  // Collects the reply's keys in the order they come, because the test pins that order as well as
  // the values.
  for (auto it = fresh->begin(); it != fresh->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"remote", "api_key", "protocol", "quic_url", "tunnel_quic_url",
                                            "tunnel_ibkr_host", "broker_tunnel", "luld_enabled", "depth",
                                            "market_data_source", "api_key_saved"}));
  EXPECT_EQ((*fresh)["api_key"], "");
  EXPECT_EQ((*fresh)["api_key_saved"], false);
  EXPECT_EQ((*fresh)["depth"], 10);
  EXPECT_EQ((*fresh)["protocol"], "quic");

  // Saving stores the key under the primary service, while get only reports api_key_saved.
  ASSERT_TRUE(call(env_, "save_l2_settings", save_args("sk-live-0123456789")).has_value());
  EXPECT_EQ(ss::get_password(config::L2_KEYRING_SERVICE, config::L2_KEYRING_USER), "sk-live-0123456789");
  auto saved = call(env_, "get_l2_settings").value();
  EXPECT_EQ(saved["api_key"], "") << "the key never goes back to the page";
  EXPECT_EQ(saved["api_key_saved"], true);
  EXPECT_EQ(saved["protocol"], "quic-tunnel");
  EXPECT_EQ(saved["tunnel_ibkr_host"], "10.1.2.3:4001");
  EXPECT_EQ(saved["broker_tunnel"], true);
  EXPECT_EQ(saved["market_data_source"], "broker");
  EXPECT_EQ(saved["depth"], 10) << "only set_l2_depth changes the stored depth";

  const std::string text = file_text();
  EXPECT_NE(text.find("quic://tunnel.test:4433"), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-live"), std::string::npos) << "the key stays out of the file";
  // load reads the same HOME-based file that the save wrote, which confirms the settings reached
  // disk.
  auto reloaded = config::Kestrova2Config::load();
  EXPECT_EQ(reloaded.l2.remote, "wss://relay.test/api/ws/l2");
  EXPECT_TRUE(reloaded.l2.luld_enabled);

  // An empty key keeps the stored one.
  ASSERT_TRUE(call(env_, "save_l2_settings", save_args("")).has_value());
  EXPECT_EQ(ss::get_password(config::L2_KEYRING_SERVICE, config::L2_KEYRING_USER), "sk-live-0123456789");
  EXPECT_EQ(call(env_, "get_l2_settings").value()["api_key_saved"], true);
}

TEST_F(L2SettingsTest, AKeyOnlyUnderTheOlderServiceCountsAsSaved) {
  // A key stored only under the fallback service still makes api_key_saved true.
  ASSERT_TRUE(ss::set_password(config::L2_KEYRING_FALLBACK_SERVICE, config::L2_KEYRING_USER, "old-key"));
  EXPECT_EQ(call(env_, "get_l2_settings").value()["api_key_saved"], true);
}

TEST_F(L2SettingsTest, AFailedWriteReturnsTheSaveTextAndStoresTheKeyAllTheSame) {
  fs::create_directories(dir_.parent_path());
  // A regular file now sits where the settings folder should be, so creating that folder fails.
  std::ofstream(dir_) << "not a folder";  // the settings folder cannot be made
  auto out = call(env_, "save_l2_settings", save_args("k2"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().rfind("Failed to create config dir: ", 0), 0u) << out.error();
  EXPECT_EQ(out.error().find("k2"), std::string::npos);
  // The key was stored even though the file write failed, so the credential is written before the
  // settings file.
  EXPECT_EQ(ss::get_password(config::L2_KEYRING_SERVICE, config::L2_KEYRING_USER), "k2");
  // Removes the blocking file so the next SetUp can clear the folder.
  fs::remove(dir_);
}

TEST_F(L2SettingsTest, AnActiveDepthViewIsOpenedAgainOnlyWhenConnected) {
  // Each case sets the symbol, the connection flag and the depth, saves with an empty key, then
  // checks the reply and the depth. For example, "AAPL" while connected at depth 5 reopens the
  // view and ends at depth 10, while "  aapl " at depth 25 stays at 25.
  struct Case {
    std::optional<std::string> symbol;
    bool connected;
    std::uint64_t depth_before;
    std::optional<std::string> error;  // nullopt: null result
    std::uint64_t depth_after;
  };
  // A view from the broker's own feed needs a connected broker that gives depth.
  auto handle = std::make_shared<trading_test::FakeHandle>();
  // The broker feed is the saved source, so a reopen needs a fake broker that is connected and
  // offers depth.
  handle->gives_market_depth = true;
  *env_.state->broker.blocking_lock() = handle;
  *env_.state->broker_connected.blocking_lock() = true;
  const Case cases[] = {
      {std::nullopt, true, 5, std::nullopt, 5},
      {"AAPL", false, 5, std::nullopt, 5},
      {"  ", true, 5, "Symbol cannot be empty", 5},
      {"AAPL", true, 5, std::nullopt, 10},
      {"  aapl ", true, 25, std::nullopt, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol.value_or("<none>") + (c.connected ? " connected" : ""));
    *env_.state->l2_symbol.blocking_lock() = c.symbol;
    *env_.state->l2_connected.blocking_lock() = c.connected;
    *env_.state->l2_depth.blocking_lock() = c.depth_before;
    auto out = call(env_, "save_l2_settings", save_args(""));
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_TRUE(out->is_null());
    }
    EXPECT_EQ(*env_.state->l2_depth.blocking_lock(), c.depth_after);
  }
  // The two reconnects opened the view from the broker's own feed (the saved source), as
  // Level 2 sessions for the trimmed, upper-cased symbol.
  auto sink = std::static_pointer_cast<webview::RecordingSink>(env_.events);
  const auto status = sink->named("l2-connection-status");
  // Only the two connected rows with a usable symbol emit a status event. A blank symbol fails
  // first, and a missing symbol or a disconnected view emits nothing.
  ASSERT_EQ(status.size(), 2u);
  for (const auto& e : status) {
    EXPECT_EQ(e.payload.dump(), R"({"connected":true,"symbol":"AAPL","protocol":"broker","level":"l2"})");
  }
}

TEST_F(L2SettingsTest, EveryArgumentIsRequired) {
  // With luldEnabled removed, the command fails while reading its arguments, and the exact error
  // text names the key and the command.
  Json args = save_args("k3");
  args.erase("luldEnabled");
  auto out = call(env_, "save_l2_settings", args);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            "invalid args `luldEnabled` for command `save_l2_settings`: command save_l2_settings missing required key "
            "luldEnabled");
  // No key is stored, which shows that argument checking comes before any write.
  EXPECT_FALSE(ss::get_password(config::L2_KEYRING_SERVICE, config::L2_KEYRING_USER).has_value())
      << "nothing changes before the arguments are read";
}

}  // namespace
