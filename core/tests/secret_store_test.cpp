// Runs against a real Secret Service (gnome-keyring on a private session bus, see
// scripts/with-keyring). Scenarios that change the whole store (a locked collection, no
// bus at all) run in a child process with a store of their own.
#include "core/src/config.h"
#include "core/src/secret_store.h"

#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Declared so run_probe can copy the parent's environment into the child's envp.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace config = kestrova_core::config;
namespace ss = kestrova_core::secret_store;

// Separator placed between an error's detail and its hint, for example kNoEntry + kHint +
// kNoEntryHint.
const std::string kHint = " \u2014 ";
// These texts are compared verbatim against the code under test, so any change in its wording must
// be made here as well.
const std::string kNoEntry = "No matching entry found in secure storage";
const std::string kNoEntryHint = "No credentials saved. Open Settings and enter your broker username/password.";
const std::string kRefusedHint =
    "No keyring backend available. Ensure gnome-keyring-daemon is running and the `secret-service` feature is "
    "enabled.";
const std::string kServiceHint = "Check that your OS keyring service is running.";

// rfind starting at index 0 can only match at the very start; an empty prefix is always true.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  // The size check comes first so that the unsigned subtraction cannot wrap around.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Items of the store carrying exactly these attributes (and maybe more), read with
// libsecret directly so the test does not trust the code under test.
GHashTable* attrs(const char* service, const char* user, const char* extra = nullptr) {
  // No free functions are given, so the table borrows its keys and values; the strings passed in
  // must outlive it.
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service));
  g_hash_table_insert(t, const_cast<char*>("username"), const_cast<char*>(user));
  // Every search also requires target=default, the third attribute the store writes for each
  // entry.
  g_hash_table_insert(t, const_cast<char*>("target"), const_cast<char*>("default"));
  // The extra attribute makes a second item whose attributes are a superset, so it still matches a
  // three-attribute search without replacing the first item.
  if (extra) g_hash_table_insert(t, const_cast<char*>("extra"), const_cast<char*>(extra));
  return t;
}

SecretService* raw_service() {
  GError* error = nullptr;
  // Any connection error is dropped, and a failed connection returns nullptr to the caller.
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  return s;
}

int count_items(const char* service, const char* user) {
  SecretService* s = raw_service();
  GHashTable* a = attrs(service, user);
  // SECRET_SEARCH_ALL returns every matching item rather than only the first, so duplicates are
  // counted.
  GList* items = secret_service_search_sync(s, nullptr, a, SECRET_SEARCH_ALL, nullptr, nullptr);
  const int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(a);
  g_object_unref(s);
  return n;
}

// Stores raw bytes as an item, bypassing our client (for secrets that are not UTF-8 and
// for duplicate items).
void store_raw(const char* service, const char* user, std::string_view bytes, const char* extra = nullptr) {
  SecretService* s = raw_service();
  GHashTable* a = attrs(service, user, extra);
  // Bytes are stored as given with a binary content type, which lets tests plant secrets that are
  // not valid UTF-8.
  SecretValue* v = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  // libsecret updates an item whose attributes already match, so a duplicate item needs a
  // different attribute set.
  const gboolean ok =
      secret_service_store_sync(s, nullptr, a, SECRET_COLLECTION_DEFAULT, "raw", v, nullptr, &error);
  // A store error fails the test, but execution continues so the value, table and service are
  // still released.
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  EXPECT_TRUE(ok);
  secret_value_unref(v);
  g_hash_table_unref(a);
  g_object_unref(s);
}

// Runs this test binary again, only the probe test, with `env` changes; `wrap` puts it on a
// fresh keyring. Returns the lines the probe wrote.
std::vector<std::string> run_probe(const std::string& mode, const std::vector<std::string>& env_changes, bool wrap) {
  // mkstemp creates the file and fills in the X's. The descriptor is closed at once because only
  // the path is needed: the child writes to it and the parent reads it afterwards.
  char tmpl[] = "/tmp/kestrova-secret-probe.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  ::close(fd);
  const std::string out_path = tmpl;

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& change : env_changes) {
      // The name keeps its '=', so the change "DISPLAY=" drops a parent entry "DISPLAY=:0".
      const auto name = change.substr(0, change.find('=') + 1);
      // The second test catches an entry holding only the bare name, such as "DISPLAY" with no
      // '='.
      if (starts_with(kv, name) || kv == change.substr(0, change.size() - 1)) replaced = true;
    }
    if (!replaced) env.push_back(kv);
  }
  for (const auto& change : env_changes) {
    if (change.back() != '=') env.push_back(change);  // "NAME=" alone unsets NAME
  }
  // These two variables make the child's probe test run instead of skipping, and tell it which
  // scenario to run and where to write.
  env.push_back("KESTROVA_SECRET_PROBE=" + mode);
  env.push_back("KESTROVA_SECRET_PROBE_OUT=" + out_path);

  // The child is this same test binary, found through its /proc link.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args;
  // With wrap, the keyring wrapper becomes argv[0] and receives the binary as its argument.
  // posix_spawn does no PATH search, so this must be a full path.
  if (wrap) args.push_back(KESTROVA_WITH_KEYRING);
  args.push_back(self);
  args.push_back("--gtest_filter=SecretProbe.Run");
  std::vector<char*> argv;
  // args and env must stay alive until the spawn, because argv and envp point into their buffers.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr are discarded; its results arrive only through the output file.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe " << mode << " status " << status;

  std::ifstream in(out_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove(out_path);
  return lines;
}

// Maps a result to "<ok>" or its error detail, so the probe's lines can be compared as plain text.
std::string error_text(const std::expected<void, kestrova_core::error::Error>& r) {
  return r ? std::string("<ok>") : r.error().detail();
}
std::string error_text(const std::expected<std::pair<std::string, std::string>, kestrova_core::error::Error>& r) {
  return r ? std::string("<ok>") : r.error().detail();
}

// The child side of run_probe. Does nothing in an ordinary run.
TEST(SecretProbe, Run) {
  const char* mode = std::getenv("KESTROVA_SECRET_PROBE");
  const char* out_path = std::getenv("KESTROVA_SECRET_PROBE_OUT");
  // In an ordinary run either variable is missing, so the probe test only reports a skip.
  if (!mode || !out_path) GTEST_SKIP() << "runs only as a probe";
  std::ofstream out(out_path);
  // Credentials are saved first so items exist, and then the login collection is locked over
  // D-Bus. Any later access then meets a locked collection.
  if (std::string(mode) == "locked") {
    ASSERT_TRUE(config::save_credentials("probe-user", "probe-pass"));
    const int rc = std::system(
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
        ">/dev/null 2>&1");
    ASSERT_EQ(rc, 0);
  }
  out << error_text(config::load_credentials()) << "\n";
  out << error_text(config::save_credentials("probe-user2", "probe-pass2")) << "\n";
  auto generic = ss::get_password("kestrova-test", "probe");
  // The generic read has no detail method, so its raw error text is written.
  out << (generic ? std::string("<ok>") : generic.error().text) << "\n";
}

// Each test starts with no broker credentials stored.
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"username", "password"}) {
      auto r = ss::delete_password("kestrova", name);
      // NoEntry counts as success, so an already empty store passes setup.
      ASSERT_TRUE(r || r.error().kind == ss::SecretErrorKind::NoEntry) << r.error().text;
    }
  }
};

TEST_F(CredentialStore, EntriesRoundTripAndReplaceInPlace) {
  const char* service = "kestrova-test-generic";
  ASSERT_TRUE(ss::set_password(service, "api-key", "first"));
  ASSERT_TRUE(ss::set_password(service, "other", "unrelated"));
  EXPECT_EQ(ss::get_password(service, "api-key").value(), "first");
  ASSERT_TRUE(ss::set_password(service, "api-key", "second \xe2\x80\x94 utf8"));
  EXPECT_EQ(ss::get_password(service, "api-key").value(), "second \xe2\x80\x94 utf8");
  // A count of one shows that setting the same name replaces the existing item instead of adding
  // another.
  EXPECT_EQ(count_items(service, "api-key"), 1);
  // The service is part of the lookup, so the same name under another service finds nothing.
  EXPECT_EQ(ss::get_password("kestrova-test-elsewhere", "api-key").error().kind, ss::SecretErrorKind::NoEntry);

  ASSERT_TRUE(ss::delete_password(service, "api-key"));
  auto gone = ss::get_password(service, "api-key");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (ss::SecretError{ss::SecretErrorKind::NoEntry, kNoEntry}));
  // A second delete of the same entry reports NoEntry instead of succeeding.
  EXPECT_EQ(ss::delete_password(service, "api-key").error().kind, ss::SecretErrorKind::NoEntry);
  EXPECT_EQ(ss::get_password(service, "other").value(), "unrelated");

  // Other Secret Service clients find the entry by its attributes.
  GHashTable* a = attrs(service, "other");
  // A lookup with no schema and only the attributes finds the entry. This shows the stored item
  // carries exactly the service, username and target attributes.
  gchar* found = secret_password_lookupv_sync(nullptr, a, nullptr, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "unrelated");
  secret_password_free(found);
  g_hash_table_unref(a);
}

TEST_F(CredentialStore, NamesWithNulAreRefused) {
  // The explicit length of 6 keeps the embedded NUL, which entry creation rejects as an invalid
  // attribute.
  auto r = ss::Entry::create("kestrova", std::string_view("user\0x", 6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ss::SecretErrorKind::Invalid);
  EXPECT_TRUE(starts_with(r.error().text, "Attribute username is invalid: ")) << r.error().text;
}

TEST_F(CredentialStore, SaveThenLoad) {
  ASSERT_TRUE(config::save_credentials("trader", "pa55word"));
  auto creds = config::load_credentials();
  ASSERT_TRUE(creds) << creds.error().detail();
  EXPECT_EQ(*creds, (std::pair<std::string, std::string>{"trader", "pa55word"}));

  // Saving again replaces both secrets without adding items; empty texts are kept.
  ASSERT_TRUE(config::save_credentials("trader2", ""));
  EXPECT_EQ(config::load_credentials().value(), (std::pair<std::string, std::string>{"trader2", ""}));
  EXPECT_EQ(count_items("kestrova", "username"), 1);
  EXPECT_EQ(count_items("kestrova", "password"), 1);
  EXPECT_EQ(config::get_entry("username")->get_password().value(), "trader2");
}

TEST_F(CredentialStore, LoadFailuresNameTheMissingPart) {
  auto none = config::load_credentials();
  ASSERT_FALSE(none);
  // to_string adds the "config error: " prefix. When nothing is stored, the hint points the user
  // to Settings.
  EXPECT_EQ(none.error().to_string(), "config error: Failed to load credentials: " + kNoEntry + kHint + kNoEntryHint);

  ASSERT_TRUE(ss::set_password("kestrova", "username", "only-user"));
  auto half = config::load_credentials();
  ASSERT_FALSE(half);
  // When only the username is stored, the message names the missing password and carries no hint.
  EXPECT_EQ(half.error().detail(), "Failed to load password from keyring: " + kNoEntry);
}

TEST_F(CredentialStore, SecretsThatAreNotTextFail) {
  store_raw("kestrova", "username", "\xff\xfe\x00bin");
  auto bad_user = config::load_credentials();
  ASSERT_FALSE(bad_user);
  // A decode failure on the username is reported as a load failure with the service hint. A
  // failure on the password (below) gets the password-specific prefix and no hint.
  EXPECT_EQ(bad_user.error().detail(), "Failed to load credentials: Data is not UTF-8 encoded" + kHint + kServiceHint);

  ASSERT_TRUE(ss::set_password("kestrova", "username", "fine"));
  // 0xC3 starts a two-byte sequence, but '(' is not a continuation byte.
  store_raw("kestrova", "password", "\xc3(");
  EXPECT_EQ(config::load_credentials().error().detail(), "Failed to load password from keyring: Data is not UTF-8 encoded");
}

TEST_F(CredentialStore, SeveralMatchingItemsAreAmbiguous) {
  store_raw("kestrova", "username", "one-secret");
  store_raw("kestrova", "username", "two-secret", "x");  // a superset of the attributes
  auto r = config::load_credentials();
  ASSERT_FALSE(r);
  const std::string text = r.error().detail();
  // Two items match the same attributes, and the count is spelled out in the message.
  EXPECT_TRUE(starts_with(text, "Failed to load credentials: Entry is matched by 2 credentials: ")) << text;
  EXPECT_TRUE(ends_with(text, kHint + kServiceHint)) << text;
  // The ambiguity message must not leak either secret value.
  EXPECT_EQ(text.find("one-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("two-secret"), std::string::npos) << text;
}

TEST_F(CredentialStore, LockedCollectionRefusesAccess) {
  // Locking runs on a private keyring in the child, so the shared store used by the other tests
  // stays unlocked.
  const auto lines = run_probe("locked", {}, /*wrap=*/true);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(starts_with(lines[0], "Failed to load credentials: Couldn't access platform secure storage: ")) << lines[0];
  // A locked collection is reported as refused access and given the backend hint, not the service
  // hint.
  EXPECT_TRUE(ends_with(lines[0], kHint + kRefusedHint)) << lines[0];
  EXPECT_TRUE(starts_with(lines[1], "Failed to save username to keyring: Couldn't access platform secure storage: "))
      << lines[1];
  // This also covers "probe-pass2", because it contains "probe-pass".
  for (const auto& l : lines) EXPECT_EQ(l.find("probe-pass"), std::string::npos) << l;
}

TEST_F(CredentialStore, NoBusIsAPlatformFailure) {
  // There are two ways to lose the bus: an address pointing to a missing socket, or no address at
  // all with DISPLAY unset and the runtime directory pointing nowhere, so no fallback can locate
  // one.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kestrova-bus", "DISPLAY="},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "XDG_RUNTIME_DIR=/nonexistent"}}) {
    // No keyring wrapper is needed, since the child cannot reach any bus.
    const auto lines = run_probe("nobus", env, /*wrap=*/false);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(starts_with(lines[0], "Failed to load credentials: Platform secure storage failure: ")) << lines[0];
    EXPECT_TRUE(ends_with(lines[0], kHint + kServiceHint)) << lines[0];
    EXPECT_TRUE(starts_with(lines[1], "Failed to save username to keyring: Platform secure storage failure: "))
        << lines[1];
    // The generic read reports the platform failure without any credential prefix.
    EXPECT_TRUE(starts_with(lines[2], "Platform secure storage failure: ")) << lines[2];
  }
}

}  // namespace
