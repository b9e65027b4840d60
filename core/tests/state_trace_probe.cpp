// Applies the scripted session and prints the change flags on standard output; the
// "[state] " trace lines go to standard error. With the argument "set-later" the
// environment switch is turned on only after the first event.
#include "core/tests/scripted_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const bool set_later = argc > 1 && std::strcmp(argv[1], "set-later") == 0;
  kestrova_core::state::AppState state;
  if (set_later) {
    // A traced event while the switch is unset decides it for the whole process.
    kestrova_core::state::AppState warm_up;
    warm_up.apply(kestrova_core::broker::BrokerEvent::PriceUpdate{{.symbol = "WARMUP"}});
    setenv("KESTROVA_DEBUG", "1", 1);
  }
  for (auto& step : kestrova_core::fixtures::scripted_session()) {
    const bool changed = state.apply(std::move(step.event));
    std::printf("%d", changed ? 1 : 0);
  }
  std::printf("\n");
  return 0;
}
