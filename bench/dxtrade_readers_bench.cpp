// The DXtrade readers of outside input, in time linear in what they read, each against its
// bound, side by side in one run:
//  - push frames whatever their length prefixes say: a frame of envelopes each behind a
//    prefix that claims more than the frame holds (and each followed by a "|", so the frame
//    is cut at its bars) against the same envelopes behind their right prefixes, both
//    through a frame splitter as they arrive (feed, then flush as a quiet channel does);
//  - web API replies whatever their number of keys: a 2 MB search reply and a 2 MB instrument
//    reply with 150,000 keys in one object, each against a reply of the same size with few keys.
// The bound of each: the hostile input takes at most twice the time of the ordinary one.
#include "bench/side_by_side.h"
#include "core/src/dxtrade/convert.h"
#include "core/src/dxtrade/push_events.h"
#include "core/src/dxtrade/push_frames.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace {

namespace dx = kestrova_core::dxtrade::types;

// An instrument as the server describes it; its texts are not all ASCII, as names of
// European issuers are not.
std::string envelope(int i) {
  return fmt::format(R"({{"type":"INSTRUMENTS","body":[{{"id":{},"symbol":"GLE{}","description":"Société Générale – )"
                     R"(action ordinaire № {}","type":"STOCK","currency":"EUR","precision":2,"lotSize":1}}]}})",
                     3300 + i, i % 1000, i);
}

// The length the server writes: UTF-16 code units, as its Java strings count them.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

// `bytes` of envelopes, each behind its right length, or behind `claimed` and followed by a
// "|" (so that the text after each envelope is the next prefix to look at).
std::string frame(int envelopes, const char* claimed) {
  std::string out;
  for (int i = 0; i < envelopes; ++i) {
    const std::string text = envelope(i);
    out += claimed ? std::string(claimed) : std::to_string(utf16_units(text));
    out += '|';
    out += text;
    if (claimed) out += '|';
  }
  return out;
}

std::size_t split(const std::string& text) {
  dx::PushFrameSplitter splitter;
  std::size_t messages = splitter.feed(text).messages.size();
  messages += splitter.flush().messages.size();
  return messages;
}

void BM_BadPrefixesAgainstWellFormed(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const int envelopes = static_cast<int>(bytes / frame(1, nullptr).size());
  // 9999999 stays below the splitter's message limit, so the splitter first waits for the
  // rest of the "message" in the next frame; 99999999 is taken for a bad length at once.
  const std::string good = frame(envelopes, nullptr);
  const std::string waiting = frame(envelopes, "9999999");
  const std::string bad = frame(envelopes, "99999999");
  // Envelopes between bars still read, each as a part of its own.
  const auto all = static_cast<std::size_t>(envelopes);
  if (split(good) != all || split(waiting) != all || split(bad) != all) {
    state.SkipWithError("the sample frames do not split as they should");
    return;
  }
  kestrova_bench::SideBySide waiting_run;
  kestrova_bench::SideBySide bad_run;
  for (auto _ : state) {
    waiting_run = kestrova_bench::side_by_side(5, 1, [&] { benchmark::DoNotOptimize(split(good)); },
                                               [&] { benchmark::DoNotOptimize(split(waiting)); });
    bad_run = kestrova_bench::side_by_side(5, 1, [&] { benchmark::DoNotOptimize(split(good)); },
                                           [&] { benchmark::DoNotOptimize(split(bad)); });
    state.SetIterationTime(waiting_run.first_seconds);
  }
  state.counters["frame_bytes"] = static_cast<double>(good.size());
  state.counters["well_formed_ms"] = waiting_run.first_seconds * 1e3;
  state.counters["waiting_prefix_ms"] = waiting_run.second_seconds * 1e3;
  state.counters["bad_prefix_ms"] = bad_run.second_seconds * 1e3;
  state.counters["ratio_waiting"] = waiting_run.second_seconds / waiting_run.first_seconds;
  state.counters["ratio_bad"] = bad_run.second_seconds / bad_run.first_seconds;
  const bool within = waiting_run.second_seconds <= 2 * waiting_run.first_seconds &&
                      bad_run.second_seconds <= 2 * bad_run.first_seconds;
  state.counters["within_2x"] = within ? 1 : 0;
}

// One suggestion padded with `keys` members the reader ignores.
std::string suggestion_with_keys(int keys) {
  std::string out = R"({"root":{"suggests":[{"id":3301,"name":"AAPL","description":"Apple Inc.")";
  for (int k = 0; k < keys; ++k) out += fmt::format(R"(,"key{:06}":0)", k);
  return out + "}]}}";
}

// Ordinary suggestions until the reply holds `bytes`.
std::string suggestions_of_size(std::size_t bytes) {
  std::string out = R"({"root":{"suggests":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"id":{},"name":"SYM{}","description":"Company number {} Inc. common stock",)"
                       R"("type":"STOCK","exchange":"NASDAQ","tickSize":0.01}})",
                       3300 + i, i, i);
  }
  return out + "]}}";
}

// An instrument padded with `keys` members, and one of the same size with a long text.
std::string instrument_with_keys(int keys) {
  std::string out = R"({"id":3301,"symbol":"AAPL","type":"STOCK","precision":2,"lotSize":1)";
  for (int k = 0; k < keys; ++k) out += fmt::format(R"(,"key{:06}":0)", k);
  return out + "}";
}

std::string instrument_of_size(std::size_t bytes) {
  return R"({"id":3301,"symbol":"AAPL","type":"STOCK","precision":2,"lotSize":1,"description":")" +
         std::string(bytes, 'd') + "\"}";
}

void BM_ManyKeysAgainstFewKeys(benchmark::State& state) {
  namespace convert = kestrova_core::dxtrade::convert;
  const std::string many = suggestion_with_keys(150'000);
  const std::string few = suggestions_of_size(many.size());
  const std::string many_instrument = instrument_with_keys(150'000);
  const std::string few_instrument = instrument_of_size(many_instrument.size());
  const auto search_ok = [](const std::string& body) {
    auto read = convert::read_suggestions(body);
    return read && !read->empty();
  };
  const auto instrument_ok = [](const std::string& body) { return convert::read_instrument(body).has_value(); };
  if (!search_ok(many) || !search_ok(few) || !instrument_ok(many_instrument) || !instrument_ok(few_instrument)) {
    state.SkipWithError("the sample replies do not read");
    return;
  }
  kestrova_bench::SideBySide search;
  kestrova_bench::SideBySide instrument;
  for (auto _ : state) {
    search = kestrova_bench::side_by_side(5, 1, [&] { benchmark::DoNotOptimize(search_ok(few)); },
                                          [&] { benchmark::DoNotOptimize(search_ok(many)); });
    instrument = kestrova_bench::side_by_side(5, 1, [&] { benchmark::DoNotOptimize(instrument_ok(few_instrument)); },
                                              [&] { benchmark::DoNotOptimize(instrument_ok(many_instrument)); });
    state.SetIterationTime(search.first_seconds);
  }
  state.counters["reply_bytes"] = static_cast<double>(many.size());
  state.counters["search_few_keys_ms"] = search.first_seconds * 1e3;
  state.counters["search_150k_keys_ms"] = search.second_seconds * 1e3;
  state.counters["instrument_few_keys_ms"] = instrument.first_seconds * 1e3;
  state.counters["instrument_150k_keys_ms"] = instrument.second_seconds * 1e3;
  state.counters["ratio_search"] = search.second_seconds / search.first_seconds;
  state.counters["ratio_instrument"] = instrument.second_seconds / instrument.first_seconds;
  // The search reply is the bound's case. The instrument's few-keys reply can only be one
  // long text, the cheapest 2 MB there is to read: its ratio is shown beside it.
  state.counters["within_2x"] = search.second_seconds <= 2 * search.first_seconds ? 1 : 0;
  state.counters["instrument_within_2x"] = instrument.second_seconds <= 2 * instrument.first_seconds ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_ManyKeysAgainstFewKeys)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BadPrefixesAgainstWellFormed)
    ->Arg(2 * 1024 * 1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
