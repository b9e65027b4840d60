// Where the main window's toolbar puts the symbol box, at the window widths a trader uses,
// measured in the real window: the box must stay where it is whatever the broker's state,
// and what stands before it and the tool buttons after it must stay whole.
#pragma once

#include "tests/e2e/page_driver.h"

namespace kestrova_e2e {

// For each width from the smallest window (800 px) up, the main window resized to it and its
// toolbar measured: {width, symbol: {l, r}, and whether each part is whole}.
Json toolbar_at_widths(const std::string& label);

// The symbol box at the same place as in `before`, width by width; the connect button's
// label, the status, the account list's choice and the tool buttons whole, and the company
// name too from 900 px up (below, it gives way, whole in its tooltip).
void expect_symbol_box_in_place(const Json& now, const Json& before);

}  // namespace kestrova_e2e
