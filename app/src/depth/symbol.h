// How the depth-session commands read the symbol the page sends.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrova2::l2_cmds {

// Removes Unicode white space at both ends and converts the rest to upper case with the
// full Unicode mapping, the same in every locale ("aapl " gives "AAPL", "ß" gives "SS").
// Fails with "Symbol cannot be empty" when nothing is left, and with "Symbol is not valid
// UTF-8" for bytes that are not text.
std::expected<std::string, std::string> normalize_symbol(std::string_view symbol);

}  // namespace kestrova2::l2_cmds
