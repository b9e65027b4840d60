// Settings file, configuration folder and the parts of the legacy migration that need no
// credential store. The store is made unreachable for this whole program (its bus address
// points at nothing), so every store call fails the way a missing keyring does.
#include "app/src/settings/settings_file.h"
#include "app/tests/config_test_util.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <sstream>
#include <vector>

namespace {

using namespace config_test;
using kestrova2::config::Kestrova2Config;
using kestrova2::config::settings_from_toml_text;
using kestrova_core::config::BrokerType;
using kestrova_core::config::HotkeyBinding;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

void no_credential_store(const fs::path& root) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
}

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new HomeEnvironment(&no_credential_store));

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_home(); }
};

std::string relay_host() { return kestrova2::config::default_relay_host(); }

// The exact document a default record saves as.
std::string default_document(const std::string& base_url = "") {
  return fmt::format(R"([broker]
broker_type = "dxtrade"
base_url = "{0}"

[account]
allow_live = false

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0

[[hotkeys]]
key = "Shift+@"
action = "limit_buy"
quantity = 2.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Alt+2"
action = "limit_sell"
quantity = 2.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+C"
action = "close_half"

[[hotkeys]]
key = "Shift+X"
action = "close_position"

[l2]
depth = 10
protocol = "quic"
remote = "wss://{1}/api/ws/l2"
quic_url = "quic://{1}:4433"
luld_enabled = false
tunnel_quic_url = "quic://{1}:4433"
tunnel_ibkr_host = ""
broker_tunnel = false
market_data_source = "ibkr"

[ui]
splash_timeout_secs = 60
auto_connect_broker = false

[orders]
default_order_type = "limit"
default_quantity = 1.0
default_tif = "DAY"
default_price_offset = 0.0
close_order_type = "limit"
close_price_offset = 0.0

[debug]
log_file = "./kestrova2-debug.log"
)",
                     base_url, relay_host());
}

// A record with every optional value present and nothing at its default.
Kestrova2Config full_record() {
  Kestrova2Config c;
  c.broker.broker_type = BrokerType::Ibkr;
  c.broker.base_url = "https://dx.example/";
  c.broker.gateway_address = "127.0.0.1:4002";
  c.broker.client_id = -1;
  c.broker.username = "alice";
  c.broker.password = "pw-never-in-file";
  c.account.id = "DU123456";
  c.account.allow_live = true;
  c.hotkeys = {HotkeyBinding{"Ctrl+B", "limit_buy", 300.0, -0.01}, HotkeyBinding{"F2", "cancel_all", {}, {}}};
  c.theme = "dark";
  c.l2.depth = 25;
  c.l2.protocol = "quic-tunnel";
  c.l2.remote = "wss://relay.test/api/ws/l2";
  c.l2.quic_url = "quic://relay.test:4433";
  c.l2.luld_enabled = true;
  c.l2.tunnel_quic_url = "quic://tunnel.test:4433";
  c.l2.tunnel_ibkr_host = "gw \"east\"";
  c.l2.broker_tunnel = true;
  c.l2.market_data_source = "broker";
  c.ui.theme = "light";
  c.ui.splash_timeout_secs = 5;
  c.ui.auto_connect_broker = true;
  c.orders.default_order_type = "market";
  c.orders.default_quantity = 100.0;
  c.orders.default_tif = "GTC";
  c.orders.default_price_offset = 0.05;
  c.orders.close_order_type = "stop";
  c.orders.close_price_offset = 10.049999999999999;
  c.debug.log_file = "/var/log/k2\\debug.log";
  return c;
}

const char* const kFullDocument = R"(theme = "dark"

[broker]
broker_type = "ibkr"
base_url = "https://dx.example/"
gateway_address = "127.0.0.1:4002"
client_id = -1

[account]
id = "DU123456"
allow_live = true

[[hotkeys]]
key = "Ctrl+B"
action = "limit_buy"
quantity = 300.0
price_offset = -0.01

[[hotkeys]]
key = "F2"
action = "cancel_all"

[l2]
depth = 25
protocol = "quic-tunnel"
remote = "wss://relay.test/api/ws/l2"
quic_url = "quic://relay.test:4433"
luld_enabled = true
tunnel_quic_url = "quic://tunnel.test:4433"
tunnel_ibkr_host = "gw \"east\""
broker_tunnel = true
market_data_source = "broker"

[ui]
theme = "light"
splash_timeout_secs = 5
auto_connect_broker = true

[orders]
default_order_type = "market"
default_quantity = 100.0
default_tif = "GTC"
default_price_offset = 0.05
close_order_type = "stop"
close_price_offset = 10.049999999999999

[debug]
log_file = "/var/log/k2\\debug.log"
)";

Kestrova2Config without_credentials(Kestrova2Config c) {
  c.broker.username.reset();
  c.broker.password.reset();
  return c;
}

// ---------------------------------------------------------------------------------------
// Configuration folder

TEST(SettingsConfigDir, FromHomeXdgAndUserDatabase) {
  using kestrova2::config::detail::config_dir_from;
  using O = std::optional<std::string_view>;
  struct Case {
    const char* name;
    O home, xdg, user_db;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"home only", "/h", {}, {}, fs::path("/h/.config/kestrova2")},
      {"absolute xdg", "/h", "/x/cfg", {}, fs::path("/x/cfg/kestrova2")},
      {"relative xdg ignored", "/h", "x/cfg", {}, fs::path("/h/.config/kestrova2")},
      {"empty xdg ignored", "/h", "", {}, fs::path("/h/.config/kestrova2")},
      {"relative home used as is", "rel", {}, {}, fs::path("rel/.config/kestrova2")},
      {"unset home: user database", {}, {}, "/db", fs::path("/db/.config/kestrova2")},
      {"empty home: user database", "", "/x", "/db", fs::path("/x/kestrova2")},
      {"home wins over user database", "/h", {}, "/db", fs::path("/h/.config/kestrova2")},
      {"no home at all, even with absolute xdg", {}, "/x", {}, std::nullopt},
      {"empty user database folder", "", "/x", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_dir_from(c.home, c.xdg, c.user_db), c.expected) << c.name;
  }
}

// Runs the probe program with exactly `env` (and, when given, as user `uid`) and returns
// what it prints; "<exec failed>" when it could not be started.
std::string probe(const char* what, const std::vector<std::string>& env, std::optional<uid_t> uid = {}) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {KESTROVA2_CONFIG_PROBE, what, nullptr};
  int fds[2];
  if (::pipe(fds) != 0) return "<exec failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(127);
    ::execve(KESTROVA2_CONFIG_PROBE, const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "<exec failed>";
  }
  return out;
}

TEST(SettingsConfigDir, ReadsTheProcessEnvironmentAtEveryCall) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string db_home = pw->pw_dir;
  struct Case {
    std::vector<std::string> env;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {{"HOME=/home/t"}, "/home/t/.config/kestrova2"},
      {{"HOME=/home/t", "XDG_CONFIG_HOME=/srv/cfg"}, "/srv/cfg/kestrova2"},
      {{"HOME=/home/t", "XDG_CONFIG_HOME=cfg"}, "/home/t/.config/kestrova2"},
      {{"HOME=/home/t", "XDG_CONFIG_HOME="}, "/home/t/.config/kestrova2"},
      {{"HOME="}, db_home + "/.config/kestrova2"},
      {{}, db_home + "/.config/kestrova2"},
      {{"XDG_CONFIG_HOME=/srv/cfg"}, "/srv/cfg/kestrova2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe("dir", c.env), c.dir) << ::testing::PrintToString(c.env);
    EXPECT_EQ(probe("path", c.env), c.dir + "/config.toml") << ::testing::PrintToString(c.env);
  }
}

// A user without a home folder (none in the environment, none in the user database) has no
// configuration folder: load falls back to defaults and save refuses.
TEST(SettingsConfigDir, NoHomeFolderAtAll) {
  constexpr uid_t kUnknownUser = 54321;
  if (::geteuid() != 0 || ::getpwuid(kUnknownUser) != nullptr) {
    GTEST_SKIP() << "needs root and a user id missing from the user database";
  }
  const fs::path xdg = HomeEnvironment::root() / "xdg";
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + xdg.string()};
  const std::string dir = probe("dir", env, kUnknownUser);
  if (dir == "<exec failed>") GTEST_SKIP() << "the probe cannot run as another user here";
  EXPECT_EQ(dir, "<none>");
  EXPECT_EQ(probe("path", env, kUnknownUser), "<none>");
  EXPECT_EQ(probe("load", env, kUnknownUser), "defaults");
  EXPECT_EQ(probe("save", env, kUnknownUser), "Could not determine config directory");
  EXPECT_FALSE(fs::exists(xdg));
}

TEST_F(SettingsFileTest, PathFollowsHome) {
  EXPECT_EQ(kestrova2::config::config_dir(), home() / ".config" / "kestrova2");
  EXPECT_EQ(kestrova2::config::config_path(), settings_file());
}

// ---------------------------------------------------------------------------------------
// Defaults and the saved document

TEST_F(SettingsFileTest, NothingOnDiskGivesDefaultsAndWritesNothing) {
  const Kestrova2Config c = Kestrova2Config::load();
  EXPECT_EQ(c, Kestrova2Config{});
  EXPECT_EQ(c.broker.broker_type, BrokerType::Dxtrade);
  EXPECT_EQ(c.broker.base_url, "");
  EXPECT_FALSE(c.broker.gateway_address || c.broker.client_id || c.broker.username || c.broker.password);
  EXPECT_FALSE(c.account.id);
  EXPECT_FALSE(c.account.allow_live);
  EXPECT_EQ(c.hotkeys, kestrova_core::config::default_hotkeys());
  ASSERT_EQ(c.hotkeys.size(), 6u);
  EXPECT_EQ(c.hotkeys[2], (HotkeyBinding{"Alt+1", "limit_sell", 1.0, 0.05}));
  EXPECT_EQ(c.hotkeys[5], (HotkeyBinding{"Shift+X", "close_position", {}, {}}));
  EXPECT_FALSE(c.theme);
  EXPECT_EQ(c.l2.depth, 10u);
  EXPECT_EQ(c.l2.protocol, "quic");
  EXPECT_EQ(c.l2.market_data_source, "ibkr");
  EXPECT_EQ(c.l2.remote, "wss://" + relay_host() + "/api/ws/l2");
  EXPECT_EQ(c.l2.quic_url, "quic://" + relay_host() + ":4433");
  EXPECT_EQ(c.l2.tunnel_quic_url, c.l2.quic_url);
  EXPECT_EQ(c.ui, (kestrova2::config::UiConfig{std::nullopt, 60, false}));
  EXPECT_EQ(c.orders.default_quantity, 1.0);
  EXPECT_EQ(c.orders.default_tif, "DAY");
  EXPECT_EQ(c.orders.close_order_type, "limit");
  EXPECT_EQ(c.debug.log_file, "./kestrova2-debug.log");
  EXPECT_FALSE(fs::exists(home() / ".config"));
}

TEST_F(SettingsFileTest, SavedDocumentOfTheDefaultRecord) {
  ASSERT_TRUE(Kestrova2Config{}.save());
  EXPECT_EQ(read_file(settings_file()), default_document());
}

TEST_F(SettingsFileTest, SavedDocumentOfAFullRecordHasNoSecrets) {
  Kestrova2Config c = full_record();
  c.hotkeys.clear();
  ASSERT_TRUE(c.save());
  const std::string text = read_file(settings_file());
  std::string expected = kFullDocument;
  // An empty list is written as a top-level empty array, ahead of the theme.
  const auto first = expected.find("[[hotkeys]]");
  const auto l2 = expected.find("[l2]");
  expected.erase(first, l2 - first);
  expected = "hotkeys = []\n" + expected;
  EXPECT_EQ(text, expected);
  EXPECT_THAT(text, Not(HasSubstr("alice")));
  EXPECT_THAT(text, Not(HasSubstr("pw-never-in-file")));

  ASSERT_TRUE(full_record().save());
  EXPECT_EQ(read_file(settings_file()), kFullDocument);
}

TEST_F(SettingsFileTest, SaveThenLoadGivesTheSameRecordWithoutCredentials) {
  for (Kestrova2Config c : {full_record(), Kestrova2Config{}}) {
    ASSERT_TRUE(c.save());
    EXPECT_EQ(Kestrova2Config::load(), without_credentials(c));
  }
  Kestrova2Config none = full_record();
  none.hotkeys.clear();
  none.theme.reset();
  none.ui.theme.reset();
  ASSERT_TRUE(none.save());
  const std::string text = read_file(settings_file());
  EXPECT_THAT(text, StartsWith("hotkeys = []\n\n[broker]"));
  EXPECT_THAT(text, Not(HasSubstr("theme")));
  EXPECT_EQ(Kestrova2Config::load(), without_credentials(none));
}

TEST(SettingsDocument, FloatsAndUnsignedLimits) {
  Kestrova2Config c;
  c.l2.depth = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  c.ui.splash_timeout_secs = 0;
  auto text = c.to_toml_text();
  ASSERT_TRUE(text);
  auto back = settings_from_toml_text(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);

  c.l2.depth = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  EXPECT_FALSE(c.to_toml_text());
}

// ---------------------------------------------------------------------------------------
// Reading a settings document

TEST_F(SettingsFileTest, ABrokerTableAloneGivesDefaultsAndSavesInFull) {
  write_file(settings_file(), "[broker]\nbase_url = \"https://dx.example\"\n");
  const Kestrova2Config c = Kestrova2Config::load();
  Kestrova2Config expected;
  expected.broker.base_url = "https://dx.example";
  EXPECT_EQ(c, expected);
  ASSERT_TRUE(c.save());
  EXPECT_EQ(read_file(settings_file()), default_document("https://dx.example"));
}

TEST(SettingsDocument, AcceptedForms) {
  struct Case {
    const char* name;
    const char* text;
    void (*check)(const Kestrova2Config&);
  };
  const std::vector<Case> cases = {
      {"empty hotkeys array stays empty", "hotkeys = []\n[broker]\nbase_url = \"\"\n",
       [](const Kestrova2Config& c) { EXPECT_TRUE(c.hotkeys.empty()); }},
      {"integer where a float is asked", "[broker]\nbase_url = \"\"\n[orders]\ndefault_quantity = 2\n",
       [](const Kestrova2Config& c) {
         EXPECT_EQ(c.orders.default_quantity, 2.0);
         EXPECT_EQ(c.orders.default_tif, "DAY");
       }},
      {"unknown keys and tables ignored",
       "extra = 1\n[broker]\nbase_url = \"u\"\nfoo = true\n[l2]\ndepth = 3\nshiny = \"x\"\n[other]\na = 1\n",
       [](const Kestrova2Config& c) {
         EXPECT_EQ(c.l2.depth, 3u);
         EXPECT_EQ(c.l2.protocol, "quic");
       }},
      {"inline tables", "broker = { base_url = \"u\", broker_type = \"ibkr\" }\nui = { theme = \"t\" }\n",
       [](const Kestrova2Config& c) {
         EXPECT_EQ(c.broker.broker_type, BrokerType::Ibkr);
         EXPECT_EQ(c.ui.theme, "t");
         EXPECT_EQ(c.ui.splash_timeout_secs, 60u);
       }},
      {"inline hotkeys", "hotkeys = [{ key = \"A\", action = \"b\", quantity = 3 }]\n[broker]\nbase_url = \"\"\n",
       [](const Kestrova2Config& c) {
         ASSERT_EQ(c.hotkeys.size(), 1u);
         EXPECT_EQ(c.hotkeys[0], (HotkeyBinding{"A", "b", 3.0, {}}));
       }},
      {"credentials in the file are read", "[broker]\nbase_url = \"\"\nusername = \"u\"\npassword = \"p\"\n",
       [](const Kestrova2Config& c) {
         EXPECT_EQ(c.broker.username, "u");
         EXPECT_EQ(c.broker.password, "p");
       }},
      {"the two themes stay apart", "theme = \"root\"\n[broker]\nbase_url = \"\"\n",
       [](const Kestrova2Config& c) {
         EXPECT_EQ(c.theme, "root");
         EXPECT_FALSE(c.ui.theme);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = settings_from_toml_text(c.text);
    ASSERT_TRUE(r) << r.error();
    c.check(*r);
  }
}

TEST(SettingsDocument, RejectedDocuments) {
  const std::string broker = "[broker]\nbase_url = \"u\"\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no broker table", "[l2]\ndepth = 3\n"},
      {"broker without base_url", "[broker]\nbroker_type = \"ibkr\"\n"},
      {"broker kind in capitals", "[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n"},
      {"depth as a string", broker + "[l2]\ndepth = \"10\"\n"},
      {"negative depth", broker + "[l2]\ndepth = -1\n"},
      {"depth as a float", broker + "[l2]\ndepth = 10.0\n"},
      {"negative splash time-out", broker + "[ui]\nsplash_timeout_secs = -5\n"},
      {"theme as a table", "[broker]\nbase_url = \"u\"\n[theme]\na = 1\n"},
      {"ui theme as a number", broker + "[ui]\ntheme = 3\n"},
      {"quantity as a string", broker + "[orders]\ndefault_quantity = \"1\"\n"},
      {"flag as a string", broker + "[l2]\nluld_enabled = \"yes\"\n"},
      {"section as a string", "debug = \"x\"\n" + broker},
      {"section as an array", "l2 = [10]\n" + broker},
      {"hotkey without action", "[[hotkeys]]\nkey = \"A\"\n" + broker},
      {"syntax error", broker + "[l2\n"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(settings_from_toml_text(text)) << name;
  }
}

TEST_F(SettingsFileTest, ARejectedFileFallsBackAndIsLeftUntouched) {
  const std::vector<std::string> bad = {
      "[broker]\nbase_url = \"u\"\n[l2]\ndepth = \"ten\"\n",
      std::string("[broker]\nbase_url = \"\xff\xfe\"\n"),  // not UTF-8
      "[broker\n",
  };
  for (const auto& text : bad) {
    write_file(settings_file(), text);
    EXPECT_EQ(Kestrova2Config::load(), Kestrova2Config{});
    EXPECT_EQ(read_file(settings_file()), text);
  }
  // A folder where the file should be is no file either.
  fs::remove(settings_file());
  fs::create_directories(settings_file());
  EXPECT_EQ(Kestrova2Config::load(), Kestrova2Config{});
}

// A settings file that is there but is not used is said at start: the notice (for the log
// and the page) names the file, the reader's report (which names the key), the settings in
// use instead and what the next save does to the file; and the next save does that.
TEST_F(SettingsFileTest, AtStartASettingsFileNotUsedIsNamedWithWhyAndWhatASaveDoesToIt) {
  const std::string path = settings_file().string();
  const std::string copy = path + ".bad";
  const std::string at_save = "; the next save of the settings keeps that file as " + copy +
                              " and writes the settings in use in its place.";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: a folder where the file should be
    std::optional<std::string> legacy;
    std::string why;
    std::string tail;  // what the notice ends with
  };
  const std::vector<Case> cases{
      {"an IB broker table without base_url",
       "[broker]\nbroker_type = \"ibkr\"\ngateway_address = \"127.0.0.1:4002\"\nclient_id = 7\n", std::nullopt,
       "missing field `base_url`", "Default settings are in use" + at_save},
      {"a value of the wrong kind", "[broker]\nbase_url = \"u\"\n[l2]\ndepth = \"ten\"\n", std::nullopt,
       "invalid type: a string, expected an unsigned integer for key `l2.depth`", "Default settings are in use" + at_save},
      {"text that is not UTF-8", std::string("[broker]\nbase_url = \"\xff\"\n"), std::nullopt,
       "it is not UTF-8 text", "Default settings are in use" + at_save},
      {"the legacy file in use instead", "[broker]\n", "[broker]\nbase_url = \"from-legacy\"\n",
       "missing field `base_url`", "The settings of " + legacy_file().string() + " are in use" + at_save},
      {"a folder where the file should be", std::nullopt, std::nullopt, "it cannot be read (Is a directory)",
       "Default settings are in use; the settings cannot be saved while that file cannot be read (it is never "
       "overwritten unseen)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_home();
    if (c.text) {
      write_file(settings_file(), *c.text);
    } else {
      fs::create_directories(settings_file());
    }
    if (c.legacy) write_file(legacy_file(), *c.legacy);
    const auto loaded = Kestrova2Config::load_at_start();
    ASSERT_TRUE(loaded.notice.has_value());
    EXPECT_EQ(*loaded.notice, "Settings file " + path + " not used: " + c.why + ". " + c.tail);
    EXPECT_EQ(loaded.settings, Kestrova2Config::load());
    // What the notice says of the next save is what it does.
    const auto saved = loaded.settings.save();
    if (c.text) {
      ASSERT_TRUE(saved.has_value()) << saved.error();
      EXPECT_EQ(read_file(copy), *c.text);
      EXPECT_FALSE(Kestrova2Config::load_at_start().notice.has_value()) << "the file written is used";
    } else {
      EXPECT_FALSE(saved.has_value());
      EXPECT_TRUE(fs::is_directory(settings_file()));
    }
  }
}

// What the page is told of the settings file follows the saves: once a save has kept a file
// that was not used, the notice says where; once a save has replaced it with no copy (the
// file was mended or removed by hand meanwhile), there is nothing left to say. A file that
// turns unloadable while the program runs is said once a save has kept it. A later save
// replaces a file that holds the settings in use: nothing is said of a file not used.
TEST_F(SettingsFileTest, AfterASaveTheNoticeSaysWhereTheFileNotUsedWasKept) {
  using kestrova2::config::SettingsNotice;
  const std::string path = settings_file().string();
  const std::string kept = "Settings file " + path + " not used: missing field `base_url`. It is kept as " + path +
                           ".bad; the settings in use are saved in its place.";
  const std::string unloadable = "[broker]\nbroker_type = \"ibkr\"\n";
  struct Case {
    const char* name;
    std::optional<std::string> at_start;        // the file start-up found
    std::optional<std::string> before_save;     // what is on disk when the save runs
    std::optional<std::string> expected;        // the notice after the save
  };
  const std::vector<Case> cases{
      {"kept by the save", unloadable, unloadable, kept},
      {"mended by hand before the save", unloadable, "[broker]\nbase_url = \"u\"\n", std::nullopt},
      {"removed by hand before the save", unloadable, std::nullopt, std::nullopt},
      {"used at start, unloadable at the save", "[broker]\nbase_url = \"u\"\n", unloadable, kept},
      {"no file at all", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_home();
    if (c.at_start) write_file(settings_file(), *c.at_start);
    auto loaded = Kestrova2Config::load_at_start();
    ASSERT_EQ(loaded.notice.has_value(), c.at_start == unloadable) << loaded.notice.value_or("");
    SettingsNotice notice(loaded.notice);
    EXPECT_EQ(notice.text(), loaded.notice);
    fs::remove(settings_file());
    if (c.before_save) write_file(settings_file(), *c.before_save);
    auto saved = loaded.settings.save();
    ASSERT_TRUE(saved.has_value()) << saved.error();
    notice.saved(*saved);
    EXPECT_EQ(notice.text(), c.expected);
    EXPECT_EQ(saved->kept.has_value(), c.expected.has_value());
    if (saved->kept) {
      EXPECT_EQ(saved->kept->copy, fs::path(path + ".bad"));
      EXPECT_EQ(read_file(saved->kept->copy), unloadable);
    }
    // A later save, with another change, keeps nothing more and leaves nothing said.
    Kestrova2Config changed = loaded.settings;
    changed.l2.depth = 20;
    auto again = changed.save();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(again->kept.has_value());
    notice.saved(*again);
    EXPECT_EQ(notice.text(), std::nullopt);
    EXPECT_EQ(Kestrova2Config::load(), changed);
    if (saved->kept) {
      EXPECT_EQ(read_file(saved->kept->copy), unloadable);
    }
  }
}

// Controls: no settings file (a first start, also with a legacy file to migrate) and a file
// that is used bring no notice.
TEST_F(SettingsFileTest, AtStartNoNoticeWithoutASettingsFileOrWithOneThatIsUsed) {
  EXPECT_FALSE(Kestrova2Config::load_at_start().notice.has_value());
  write_file(legacy_file(), "[broker]\nbase_url = \"from-legacy\"\n");
  auto migrated = Kestrova2Config::load_at_start();
  EXPECT_FALSE(migrated.notice.has_value());
  EXPECT_EQ(migrated.settings.broker.base_url, "from-legacy");
  write_file(settings_file(), "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n");
  auto used = Kestrova2Config::load_at_start();
  EXPECT_FALSE(used.notice.has_value());
  EXPECT_EQ(used.settings.broker.broker_type, BrokerType::Ibkr);
}

TEST_F(SettingsFileTest, CredentialsReadFromTheFileAreDroppedByTheNextSave) {
  write_file(settings_file(), "[broker]\nbase_url = \"u\"\nusername = \"bob\"\npassword = \"hunter2\"\n");
  const Kestrova2Config c = Kestrova2Config::load();
  EXPECT_EQ(c.broker.password, "hunter2");
  ASSERT_TRUE(c.save());
  const std::string text = read_file(settings_file());
  EXPECT_THAT(text, Not(HasSubstr("bob")));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_FALSE(Kestrova2Config::load().broker.password);
}

// ---------------------------------------------------------------------------------------
// Writing the file

// The folders a save makes hold the settings and the order history: they are the owner's
// alone, whatever the umask lets through. A folder that is there keeps its mode.
TEST_F(SettingsFileTest, SaveCreatesTheFolderAndKeepsTheFilePrivate) {
  ASSERT_FALSE(fs::exists(home() / ".config"));
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(Kestrova2Config{}.save());
  EXPECT_EQ(mode_of(settings_file()), 0600u);
  EXPECT_EQ(mode_of(settings_file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(home() / ".config"), 0700u);
  clear_home();
  fs::create_directories(home() / ".config");
  ::chmod((home() / ".config").c_str(), 0755);
  ASSERT_TRUE(Kestrova2Config{}.save());
  EXPECT_EQ(mode_of(home() / ".config"), 0755u);
  EXPECT_EQ(mode_of(settings_file().parent_path()), 0700u);
  ::umask(old_mask);

  // An existing, more open file ends private too.
  ::chmod(settings_file().c_str(), 0644);
  ASSERT_TRUE(full_record().save());
  EXPECT_EQ(mode_of(settings_file()), 0600u);
}

TEST_F(SettingsFileTest, SaveReplacesTheFileAndLeavesNoTemporaryFiles) {
  ASSERT_TRUE(Kestrova2Config{}.save());
  const ino_t before = inode_of(settings_file());
  ASSERT_TRUE(full_record().save());
  // A new file renamed over the old one, never the old one cut and rewritten.
  EXPECT_NE(inode_of(settings_file()), before);
  EXPECT_EQ(names_in(settings_file().parent_path()), std::set<std::string>{"config.toml"});
}

TEST_F(SettingsFileTest, SaveFailures) {
  // The folder cannot be created: a file stands where it belongs.
  write_file(home() / ".config" / "kestrova2", "not a folder");
  auto r = Kestrova2Config{}.save();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed to create config dir: "));
  clear_home();

  // The file cannot be written: a folder stands where it belongs, and stays.
  fs::create_directories(settings_file() / "inner");
  r = Kestrova2Config{}.save();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed to write config: "));
  EXPECT_TRUE(fs::is_directory(settings_file() / "inner"));
  EXPECT_EQ(names_in(settings_file().parent_path()), std::set<std::string>{"config.toml"});
  clear_home();

  // The record cannot be serialized: nothing is written.
  Kestrova2Config c;
  c.theme = std::string("\xff");
  r = c.save();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Failed to serialize config: "));
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsFileTest, ASymlinkedSettingsFileStaysLinked) {
  const fs::path real = home() / "dotfiles" / "kestrova2.toml";
  write_file(real, "[broker]\nbase_url = \"u\"\n");
  fs::create_directories(settings_file().parent_path());
  fs::create_symlink(real, settings_file());
  ASSERT_TRUE(full_record().save());
  EXPECT_TRUE(fs::is_symlink(settings_file()));
  EXPECT_EQ(read_file(real), kFullDocument);
  EXPECT_EQ(mode_of(real), 0600u);
}

// A settings file that load rejected is what the user last wrote: the first save keeps it.
class SettingsBadCopyTest : public SettingsFileTest {
 protected:
  void SetUp() override {
    SettingsFileTest::SetUp();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_));
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(SettingsBadCopyTest, TheFirstSaveOverARejectedFileKeepsACopy) {
  const std::string original = "[broker]\nbase_url = \"u\"\npassword = \"hunter2\"\n[l2]\ndepth = \"deep\"\n";
  write_file(settings_file(), original, 0644);
  const fs::path copy = settings_file().string() + ".bad";

  const Kestrova2Config c = Kestrova2Config::load();
  EXPECT_EQ(c, Kestrova2Config{});
  EXPECT_FALSE(fs::exists(copy));  // load itself writes nothing

  ASSERT_TRUE(c.save());
  EXPECT_EQ(read_file(copy), original);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(read_file(settings_file()), default_document());
  const std::string logged = log_.str();
  EXPECT_THAT(logged, HasSubstr(copy.string()));
  EXPECT_THAT(logged, HasSubstr("warning"));
  EXPECT_THAT(logged, Not(HasSubstr("hunter2")));

  // Once replaced by a good file, later saves keep no copy.
  fs::remove(copy);
  log_.str("");
  ASSERT_TRUE(full_record().save());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(log_.str(), "");
  EXPECT_EQ(names_in(settings_file().parent_path()), std::set<std::string>{"config.toml"});
}

TEST_F(SettingsBadCopyTest, AGoodOrMissingFileGetsNoCopy) {
  ASSERT_TRUE(Kestrova2Config{}.save());  // missing before
  ASSERT_TRUE(full_record().save());      // good before
  EXPECT_EQ(names_in(settings_file().parent_path()), std::set<std::string>{"config.toml"});
  EXPECT_EQ(log_.str(), "");
}

TEST_F(SettingsBadCopyTest, AnEarlierCopyIsReplacedByTheNewestRejectedFile) {
  const fs::path copy = settings_file().string() + ".bad";
  write_file(copy, "old copy");
  write_file(settings_file(), "[broker\n");
  ASSERT_TRUE(Kestrova2Config{}.save());
  EXPECT_EQ(read_file(copy), "[broker\n");
}

TEST_F(SettingsBadCopyTest, AnOversizedFileIsTreatedAsUnreadable) {
  using kestrova2::config::MAX_SETTINGS_FILE_BYTES;
  const fs::path copy = settings_file().string() + ".bad";
  // A well-formed document, only far larger than any settings file.
  const std::string head = "[broker]\nbase_url = \"huge\"\n#";
  const std::string oversized = head + std::string(MAX_SETTINGS_FILE_BYTES - head.size(), 'x') + "\n";
  write_file(settings_file(), oversized, 0644);

  const Kestrova2Config c = Kestrova2Config::load();
  EXPECT_EQ(c, Kestrova2Config{}) << "not parsed: the defaults";
  ASSERT_TRUE(c.save());
  EXPECT_TRUE(read_file(copy) == oversized) << "kept whole as the copy";
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(read_file(settings_file()), default_document());
  EXPECT_THAT(log_.str(), HasSubstr(copy.string()));
  EXPECT_THAT(log_.str(), HasSubstr("warning"));

  // A file of exactly the limit is still read.
  const std::string at_limit = head + std::string(MAX_SETTINGS_FILE_BYTES - head.size() - 1, 'x') + "\n";
  ASSERT_EQ(at_limit.size(), MAX_SETTINGS_FILE_BYTES);
  write_file(settings_file(), at_limit);
  EXPECT_EQ(Kestrova2Config::load().broker.base_url, "huge");
}

// ---------------------------------------------------------------------------------------
// Legacy migration without a reachable credential store

TEST_F(SettingsFileTest, LegacyFileFillsTheCoreSections) {
  write_file(legacy_file(), R"(theme = "midnight"
[broker]
broker_type = "ibkr"
base_url = "https://legacy.example"
gateway_address = "10.0.0.2:4001"
client_id = 7
[account]
id = "DU1"
allow_live = true
[tui]
refresh_ms = 250
[[hotkeys]]
key = "X"
action = "close_position"
)");
  const std::string before = read_file(legacy_file());
  const Kestrova2Config c = Kestrova2Config::load();
  Kestrova2Config expected;
  expected.broker.broker_type = BrokerType::Ibkr;
  expected.broker.base_url = "https://legacy.example";
  expected.broker.gateway_address = "10.0.0.2:4001";
  expected.broker.client_id = 7;
  expected.account.id = "DU1";
  expected.account.allow_live = true;
  expected.hotkeys = {HotkeyBinding{"X", "close_position", {}, {}}};
  expected.theme = "midnight";
  EXPECT_EQ(c, expected);
  EXPECT_EQ(read_file(legacy_file()), before);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsFileTest, LegacyCredentialsStayWhenTheStoreIsUnreachable) {
  const std::string legacy =
      "[broker]\nbase_url = \"https://legacy.example\"\nusername = \"alice\"\npassword = \"pw-123\"\n";
  write_file(legacy_file(), legacy, 0640);
  for (int start = 0; start < 2; ++start) {  // every start tries again
    const Kestrova2Config c = Kestrova2Config::load();
    EXPECT_EQ(c.broker.base_url, "https://legacy.example");
    EXPECT_FALSE(c.broker.username);
    EXPECT_FALSE(c.broker.password);
    EXPECT_EQ(read_file(legacy_file()), legacy);
    EXPECT_EQ(mode_of(legacy_file()), 0640u);
  }
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsFileTest, ARejectedSettingsFileFallsBackToTheLegacyFile) {
  write_file(settings_file(), "[broker]\n");
  write_file(legacy_file(), "[broker]\nbase_url = \"from-legacy\"\n");
  EXPECT_EQ(Kestrova2Config::load().broker.base_url, "from-legacy");
  // An invalid legacy file too: all defaults.
  write_file(legacy_file(), "[broker]\nbase_url = 3\n");
  EXPECT_EQ(Kestrova2Config::load(), Kestrova2Config{});
}

TEST(SettingsDepthApiKey, NoneWhenTheStoreIsUnreachable) { EXPECT_EQ(kestrova2::config::l2_keyring_get(), std::nullopt); }

}  // namespace
