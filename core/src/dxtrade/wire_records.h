// The trading core's records (types.h) read straight from JSON text, member by member and
// kind by kind as the core's own readers read them from a value tree: the push channel's
// orders, positions, instruments and account figures, and the web API's instrument reply.
#pragma once

#include "core/src/dxtrade/wire_reader.h"
#include "core/src/types.h"

namespace kestrova_core::dxtrade::wire {

namespace core = kestrova_core::types;

void read(Reader& in, core::Order& out);
void read(Reader& in, core::PositionKey& out);
void read(Reader& in, core::AccountMetrics& out);
// The push channel's records may come as arrays of their members; the web API's may not.
void read(Reader& in, core::Position& out, bool array_form);
void read(Reader& in, core::Instrument& out, bool array_form);

}  // namespace kestrova_core::dxtrade::wire
