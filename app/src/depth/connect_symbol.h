// `connect_symbol`: makes a symbol the active one. Its depth session is opened when it can
// be; when it cannot, the symbol is still the active one, the page is told that depth is
// not connected, and trading goes on with the broker's quotes.
#pragma once

#include "app/src/commands/command.h"
#include "platform/runtime/runtime.h"

#include <string>

namespace kestrova2::config_cmds {

// Trims and upper-cases the symbol ("Symbol cannot be empty"), opens its Level 2 session,
// then asks a connected broker to stream its quotes. A failed depth session is not the
// command's failure.
kestrova_platform::runtime::Task<dispatcher::CommandResult> connect_symbol(dispatcher::CommandEnv env,
                                                                          std::string symbol);

struct ConnectSymbolArgs {
  std::string symbol;
  dispatcher::ArgsRead read(const dispatcher::CommandArgs& a) { return a.read(dispatcher::arg("symbol", symbol)); }
};

// The dispatcher's body.
kestrova_platform::runtime::Task<dispatcher::CommandResult> connect_symbol(dispatcher::CommandEnv env,
                                                                          ConnectSymbolArgs args);

}  // namespace kestrova2::config_cmds
