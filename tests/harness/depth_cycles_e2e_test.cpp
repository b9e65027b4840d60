// Quick depth sessions one after another through the command harness against the fake
// WebSocket relay, plain and over TLS: every live feed that ends closes its connection with
// a Close message, and neither connections, descriptors nor memory pile up over the cycles.
#include "tests/fakes/relay_quic/fake_relay.h"
#include "tests/fakes/relay_ws/fake_relay_ws.h"
#include "tests/harness/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrova2::harness_support {
namespace {

using RelayJson = nlohmann::json;

// Cycles after which memory is measured the first time. KESTROVA_DEPTH_CYCLES sets the
// number of cycles in all for a longer measurement by hand.
constexpr int kFirstMeasure = 200;
// Growth allowed between the two measurements: what the allocator keeps as cached free
// memory moves by a little from one moment to the next; a cost per cycle does not stay
// inside it.
constexpr long kAllowedGrowthKib = 4 * 1024;

// An executor's I/O loop opens its three descriptors (eventfd, epoll, timerfd) with its
// first socket or timer, so they come as sessions land on more executors, never more than
// three per executor. Every other descriptor (sockets above all) must come back.
bool executor_descriptor(const std::string& target) {
  return target == "anon_inode:[eventfd]" || target == "anon_inode:[eventpoll]" || target == "anon_inode:[timerfd]";
}
std::size_t executor_descriptor_limit() {
  return 3 * std::max<std::size_t>(2, std::thread::hardware_concurrency());  // the runtime's executors
}

struct Figures {
  long rss_kib = -1;
  long anonymous_kib = -1;
  std::size_t descriptors = 0;           // all but the executors'
  std::size_t executor_descriptors = 0;
  std::string listing;                   // what each descriptor points at
};

Figures figures_of(pid_t pid) {
  Figures out;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {  // the first line names the range, then "Key:   value kB"
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == "Rss:") out.rss_kib = value;
    if (key == "Anonymous:") out.anonymous_kib = value;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    ++(executor_descriptor(target) ? out.executor_descriptors : out.descriptors);
    out.listing += " " + it->path().filename().string() + ":" + target;
  }
  return out;
}

std::string describe(const Figures& f) {
  std::ostringstream s;
  s << "rss " << f.rss_kib << " KiB, anonymous " << f.anonymous_kib << " KiB, " << f.descriptors
    << " descriptors and " << f.executor_descriptors << " of the executors";
  return s.str();
}

// A TLS connection costs the client tens of milliseconds of processor time on a busy
// machine (its trust store is read for each), a plain one a few: the plain relay gets the
// full count, the TLS one enough for a cost per connection of its own to show.
struct Case {
  const char* name;
  bool tls;
  int cycles;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name << ", " << c.cycles << " cycles"; }

int cycles_to_run(const Case& c) {
  const char* text = std::getenv("KESTROVA_DEPTH_CYCLES");
  const int n = text != nullptr ? std::atoi(text) : c.cycles;
  return std::max(n, kFirstMeasure);
}

class DepthCyclesE2E : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const auto& pki = kestrova_test::TestPki::get();
    relay.emplace(GetParam().tls ? std::vector<std::string>{pki.cert, pki.key} : std::vector<std::string>{});
    ::setenv("KESTROVA_HARNESS_RELAY_CA", pki.ca.c_str(), 1);
    ::setenv("KESTROVA_HARNESS_API_KEY", "cycle-key", 1);
    ::setenv("KESTROVA_HARNESS_RELAY_RETRY_MS", "200", 1);
    write_ibkr_settings(home / "config", "127.0.0.1:1", "DU111");
    std::ofstream(home / "config" / "kestrova2" / "config.toml", std::ios::app)
        << "\n[l2]\nprotocol = \"ws\"\nremote = \"" << relay->url() << "\"\n";
    harness.emplace(home);
  }
  void TearDown() override {
    harness.reset();
    relay.reset();
    ::unsetenv("KESTROVA_HARNESS_RELAY_CA");
    ::unsetenv("KESTROVA_HARNESS_API_KEY");
    ::unsetenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // One quick session: set up, live on the relay (subscribed), torn down.
  bool cycle(const std::string& symbol) {
    auto& h = *harness;
    const std::size_t from = h.line_count();
    const auto connected = h.call("connect_l2", {{"symbol", symbol}, {"depth", 10}});
    if (!connected.contains("ok")) {
      ADD_FAILURE() << "connect_l2: " << connected.dump();
      return false;
    }
    const auto live = h.wait_line(
        [](const Json& l) {
          return l.contains("event") && l["event"] == "l2-connection-status" && l["payload"]["connected"] == true;
        },
        20s, from);
    if (!live) {
      ADD_FAILURE() << "the session for " << symbol << " never became live\n" << h.stderr_text();
      return false;
    }
    const auto disconnected = h.call("disconnect_l2");
    if (!disconnected.contains("ok")) {
      ADD_FAILURE() << "disconnect_l2: " << disconnected.dump();
      return false;
    }
    return true;
  }

  // Runs cycles up to `total` sessions in all.
  bool cycles_to(int total) {
    for (; done < total; ++done) {
      if (!cycle("SYM" + std::to_string(done % 50))) return false;
    }
    return true;
  }

  // The relay's connections that have not ended.
  std::set<int> open_connections() const {
    std::set<int> open;
    for (const auto& e : relay->events()) {
      if (e["event"] == "open") open.insert(e["conn"].get<int>());
      if (e["event"] == "closed") open.erase(e["conn"].get<int>());
    }
    return open;
  }
  // The relay logs 1006 for a connection that ended without a Close message.
  std::size_t closed_without_close_message() const {
    return relay->count([](const RelayJson& e) { return e["event"] == "closed" && e["code"] == 1006; });
  }

  // Descriptors back to `start`'s (the executors' within their bound).
  bool descriptors_back(const Figures& start) const {
    const bool back = eventually([&] {
      const Figures now = figures_of(harness->pid());
      return now.descriptors == start.descriptors && now.executor_descriptors <= executor_descriptor_limit();
    });
    const Figures now = figures_of(harness->pid());
    EXPECT_TRUE(back) << describe(now) << ", was " << describe(start) << "\nnow:" << now.listing
                      << "\nwas:" << start.listing;
    return back;
  }

  // The harness's figures once every connection has ended and its descriptors are back to
  // `start`'s (when given).
  Figures settled(const Figures* start = nullptr) {
    EXPECT_TRUE(eventually([&] { return open_connections().empty(); }, 20s))
        << open_connections().size() << " connections still open after " << done << " cycles";
    // The relay may log a connection's end before the harness has closed its side: with
    // every connection ended the harness holds no socket, so figures taken earlier would
    // count one that is about to go (and a start taken then is never met again).
    const auto holds_a_socket = [&] { return figures_of(harness->pid()).listing.find("socket:") != std::string::npos; };
    EXPECT_TRUE(eventually([&] { return !holds_a_socket(); }, 20s))
        << "a socket still held after every connection ended:" << figures_of(harness->pid()).listing;
    if (start) descriptors_back(*start);
    return figures_of(harness->pid());
  }

  // Symbol switches 50 ms apart, each set-up tearing down the one before: only the last
  // symbol's connection stays open, until the session ends.
  void switch_quickly(const std::string& prefix) {
    auto& h = *harness;
    constexpr int kSwitches = 50;
    for (int i = 0; i < kSwitches; ++i) {
      const Json args{{"symbol", prefix + std::to_string(i)}, {"depth", 10}};
      h.send(Json{{"cmd", "connect_l2"}, {"args", args}, {"nowait", true}});
      std::this_thread::sleep_for(50ms);
    }
    const std::string last = R"({"action":"subscribe","symbol":")" + prefix + std::to_string(kSwitches - 1) + R"("})";
    ASSERT_TRUE(relay->wait_for([&](const RelayJson& e) { return e["event"] == "recv" && e["data"] == last; }, 30s));
    EXPECT_TRUE(eventually([&] { return open_connections().size() == 1; }, 20s))
        << open_connections().size() << " open";
    const auto only = open_connections();
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(relay->count([&](const RelayJson& e) {
      return e["event"] == "recv" && e["conn"] == *only.begin() && e["data"] == last;
    }),
              1u)
        << "the connection left open is the last symbol's";
    ASSERT_EQ(h.call("disconnect_l2")["ok"], nullptr);
  }

  std::filesystem::path home = fresh_dir("depth-cycles-e2e");
  std::optional<kestrova_test::FakeRelayWs> relay;
  std::optional<Harness> harness;
  int done = 0;
};

TEST_P(DepthCyclesE2E, QuickSessionsLeaveNoConnectionDescriptorOrMemoryBehind) {
  const int total = cycles_to_run(GetParam());
  // First a few sessions and a round of switches: the executors' threads (each with what
  // its allocator keeps at hand), the TLS library and the logger are set up by the first
  // sessions on each of them and stay.
  ASSERT_TRUE(cycles_to(20));
  switch_quickly("WARM");
  const Figures start = settled();
  ASSERT_GT(start.rss_kib, 0) << "no figures for the harness";
  // A switch may stop a connection still in its opening handshake, which ends without a
  // Close (there is no open connection to close yet); a session that was live never does.
  const std::size_t unclosed_before = closed_without_close_message();

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(cycles_to(kFirstMeasure));
  const Figures first = settled(&start);
  ASSERT_TRUE(cycles_to(total));
  const Figures last = settled(&start);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "after the warm-up: " << describe(start) << "\nafter " << kFirstMeasure << " cycles: "
            << describe(first) << "\nafter " << total << ": " << describe(last) << "\n"
            << (total - 20) << " cycles in " << seconds << " s\n";
  EXPECT_GE(relay->count([](const RelayJson& e) { return e["event"] == "open"; }), static_cast<std::size_t>(total))
      << "every cycle reached the relay";
  EXPECT_LE(last.rss_kib - first.rss_kib, kAllowedGrowthKib)
      << "memory grows with the cycles: " << describe(first) << " after " << kFirstMeasure << ", " << describe(last)
      << " after " << total;
  EXPECT_LE(last.anonymous_kib - first.anonymous_kib, kAllowedGrowthKib);
  EXPECT_EQ(closed_without_close_message(), unclosed_before) << "every live feed that ends sends a Close";

  switch_quickly("SW");
  settled(&start);
}

INSTANTIATE_TEST_SUITE_P(Relays, DepthCyclesE2E,
                         ::testing::Values(Case{"ws", false, 1000}, Case{"wss", true, 300}),
                         [](const ::testing::TestParamInfo<Case>& relay_case) {
                           return std::string(relay_case.param.name);
                         });

}  // namespace
}  // namespace kestrova2::harness_support
