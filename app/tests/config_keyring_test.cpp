// Legacy migration into the credential store and the depth API key, against a real Secret
// Service (gnome-keyring on a private session bus: run under scripts/with-keyring).
#include "app/src/settings/settings_file.h"
#include "app/tests/config_test_util.h"
#include "core/src/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

using namespace config_test;
using kestrova2::config::Kestrova2Config;
using kestrova2::config::l2_keyring_get;
using kestrova_core::config::load_credentials;
using kestrova_core::secret_store::SecretErrorKind;
namespace ss = kestrova_core::secret_store;
using ::testing::HasSubstr;
using ::testing::Not;

// Registers HomeEnvironment for every test in this binary; the pointer is kept only so the
// registration runs during static initialisation.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HomeEnvironment());

// The two services under which l2_keyring_get looks for the depth key, primary first.
constexpr std::string_view kPrimary = "kestrova2-l2";
constexpr std::string_view kFallback = "brisklane-depthwatch-gui";

// Deletes until delete_password reports false, so every matching entry goes, however many earlier
// runs left.
void forget(std::string_view service, std::string_view user) {
  while (ss::delete_password(service, user)) {
  }
}

class SettingsKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails at once without a session bus, since every test talks to the store over it.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under scripts/with-keyring";
    // Each test starts with an empty home and none of the store entries the tests use, so the
    // order of the tests does not matter.
    clear_home();
    forget("kestrova", "username");
    forget("kestrova", "password");
    forget(kPrimary, "api-key");
    forget(kFallback, "api-key");
  }
};

// ---------------------------------------------------------------------------------------
// Legacy migration

TEST_F(SettingsKeyringTest, LegacyCredentialsMoveToTheStoreAndLeaveTheFile) {
  // Mode 0640 is set so the test can check that the rewrite keeps it.
  write_file(legacy_file(), R"(theme = "midnight"
[broker]
base_url = "https://legacy.example"
username = "alice"
password = "pw-123"
[account]
id = "D1"
[tui]
refresh_ms = 250
debug_log = "tui.log"
)",
             0640);
  // Taken before loading, so a changed inode proves the file was replaced rather than edited in
  // place.
  const ino_t before = inode_of(legacy_file());

  const Kestrova2Config c = Kestrova2Config::load();
  Kestrova2Config expected;
  expected.broker.base_url = "https://legacy.example";
  expected.account.id = "D1";
  expected.theme = "midnight";
  // The loaded config drops the credentials and the tui section, so it equals a default config
  // with just these three fields set.
  EXPECT_EQ(c, expected);  // no credentials, no tui, defaults elsewhere

  auto stored = load_credentials();
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(*stored, (std::pair<std::string, std::string>{"alice", "pw-123"}));

  // Rewritten without them, through a new file renamed into place, keeping its mode and tui.
  const std::string text = read_file(legacy_file());
  EXPECT_THAT(text, Not(HasSubstr("alice")));
  EXPECT_THAT(text, Not(HasSubstr("pw-123")));
  auto legacy = kestrova_core::config::config_from_toml_text(text);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->broker.base_url, "https://legacy.example");
  EXPECT_FALSE(legacy->broker.username || legacy->broker.password);
  EXPECT_EQ(legacy->tui.refresh_ms, 250u);
  EXPECT_EQ(legacy->tui.debug_log, "tui.log");
  EXPECT_EQ(legacy->theme, "midnight");
  // A new inode, the same mode and a directory holding only config.toml together show that the
  // replacement left no temporary file behind.
  EXPECT_NE(inode_of(legacy_file()), before);
  EXPECT_EQ(mode_of(legacy_file()), 0640u);
  EXPECT_EQ(names_in(legacy_file().parent_path()), std::set<std::string>{"config.toml"});
  // Migration must not create the new settings file.
  EXPECT_FALSE(fs::exists(settings_file()));

  // The next start migrates again, now with nothing to move.
  EXPECT_EQ(Kestrova2Config::load(), expected);
  // The second load leaves the file unchanged byte for byte and keeps the stored pair.
  EXPECT_EQ(read_file(legacy_file()), text);
  EXPECT_EQ(*load_credentials(), *stored);
}

TEST_F(SettingsKeyringTest, IncompleteLegacyCredentialsAreNotMoved) {
  // Each case lacks one of the two values, either empty or absent, so nothing may be moved.
  const std::vector<std::string> cases = {
      "[broker]\nbase_url = \"b\"\nusername = \"u\"\npassword = \"\"\n",
      "[broker]\nbase_url = \"b\"\nusername = \"\"\npassword = \"p\"\n",
      "[broker]\nbase_url = \"b\"\npassword = \"p\"\n",
  };
  for (const auto& legacy : cases) {
    write_file(legacy_file(), legacy);
    const Kestrova2Config c = Kestrova2Config::load();
    EXPECT_EQ(c.broker.base_url, "b");
    EXPECT_FALSE(c.broker.username || c.broker.password);
    // The legacy file stays as written when nothing moves.
    EXPECT_EQ(read_file(legacy_file()), legacy);
    auto stored = load_credentials();
    ASSERT_FALSE(stored);
    // The store must report a missing entry, not some other failure.
    EXPECT_THAT(stored.error().to_string(), HasSubstr("No matching entry found in secure storage"));
  }
}

TEST_F(SettingsKeyringTest, AValidSettingsFileMeansNoMigration) {
  write_file(settings_file(), "[broker]\nbase_url = \"settings\"\n");
  write_file(legacy_file(), "[broker]\nbase_url = \"legacy\"\nusername = \"u\"\npassword = \"p\"\n");
  // A valid settings file takes precedence, and the legacy credentials stay in the legacy file.
  EXPECT_EQ(Kestrova2Config::load().broker.base_url, "settings");
  EXPECT_FALSE(load_credentials());
  EXPECT_THAT(read_file(legacy_file()), HasSubstr("password"));
}

// Entries made from the command line with secret-tool, exactly as the README tells the
// trader to, are the ones the program reads.
TEST_F(SettingsKeyringTest, CredentialsStoredWithSecretToolAsTheReadmeSaysAreFound) {
  // Pipes the secret into the command and returns pclose's status, or -1 if the pipe could not be
  // opened.
  const auto store = [](const std::string& secret, const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return -1;
    std::fputs(secret.c_str(), pipe);
    return ::pclose(pipe);
  };
  ASSERT_EQ(store("alice", "secret-tool store --label=\"Kestrova broker user name\" "
                           "service kestrova username username target default"),
            0);
  ASSERT_EQ(store("pw 123", "secret-tool store --label=\"Kestrova broker password\" "
                            "service kestrova username password target default"),
            0);
  // Entries stored by the external tool under these service and attribute names are the ones
  // load_credentials finds.
  auto stored = load_credentials();
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(*stored, (std::pair<std::string, std::string>{"alice", "pw 123"}));
}

// ---------------------------------------------------------------------------------------
// Depth API key

TEST_F(SettingsKeyringTest, DepthApiKeyPrimaryThenFallback) {
  // With a fresh store, neither service holds a key.
  EXPECT_EQ(l2_keyring_get(), std::nullopt);

  ASSERT_TRUE(ss::set_password(kFallback, "api-key", "fallback-key"));
  EXPECT_EQ(l2_keyring_get(), "fallback-key");

  // The primary key wins once it is set.
  ASSERT_TRUE(ss::set_password(kPrimary, "api-key", "primary-key"));
  EXPECT_EQ(l2_keyring_get(), "primary-key");

  // An empty secret is a key too: the fallback is not consulted.
  ASSERT_TRUE(ss::set_password(kPrimary, "api-key", ""));
  EXPECT_EQ(l2_keyring_get(), "");

  // A primary secret that is not text counts as no entry.
  ASSERT_TRUE(ss::set_password(kPrimary, "api-key", "\xff\xfe"));
  // Confirms that the store itself reports the bad encoding, so the fallback below is due to that
  // and not to a missing entry.
  ASSERT_EQ(ss::get_password(kPrimary, "api-key").error().kind, SecretErrorKind::BadEncoding);
  EXPECT_EQ(l2_keyring_get(), "fallback-key");

  // Only the entries named "api-key" count.
  forget(kPrimary, "api-key");
  forget(kFallback, "api-key");
  ASSERT_TRUE(ss::set_password(kPrimary, "other", "x"));
  // An entry under the primary service with another user name is ignored.
  EXPECT_EQ(l2_keyring_get(), std::nullopt);
  // Removed here, since SetUp forgets only the api-key entries.
  forget(kPrimary, "other");
}

TEST_F(SettingsKeyringTest, DepthApiKeyNeverWrittenToTheSettingsFile) {
  ASSERT_TRUE(ss::set_password(kPrimary, "api-key", "k-secret-42"));
  Kestrova2Config c = Kestrova2Config::load();
  // Saving after a load writes the settings file, which must not contain the key held in the
  // store.
  ASSERT_TRUE(c.save());
  EXPECT_THAT(read_file(settings_file()), Not(HasSubstr("k-secret-42")));
}

// Run on its own keyring: the collection stays locked afterwards.
TEST_F(SettingsKeyringTest, LockedDepthApiKeyGivesNone) {
  ASSERT_TRUE(ss::set_password(kPrimary, "api-key", "primary-key"));
  // Locks the login collection over D-Bus; the call must succeed, or the check below would prove
  // nothing.
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets "
                        "--object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
  // A locked collection yields none, rather than an error or the fallback key.
  EXPECT_EQ(l2_keyring_get(), std::nullopt);
}

}  // namespace
