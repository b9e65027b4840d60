#include "app/src/state.h"

namespace kestrova2::state {

CombinedState::CombinedState(config::Kestrova2Config settings)
    : l2_book(std::in_place, std::string()),
      metrics(std::in_place),
      l2_depth(static_cast<std::uint64_t>(settings.l2.depth)),
      config(std::move(settings)) {}

std::shared_ptr<CombinedState> make_combined_state(config::Kestrova2Config settings) {
  return std::make_shared<CombinedState>(std::move(settings));
}

}  // namespace kestrova2::state
