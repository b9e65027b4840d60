// Reading one relay envelope: a single MessagePack map holding the relay's sequence
// number ("seq") and one market-data message flattened beside it ("type" names the kind,
// the other entries are its fields).
#pragma once

#include "depthwatch/src/l2_types.h"

#include <expected>
#include <string>
#include <string_view>

namespace depthwatch::l2_types {

// Values nested deeper than this make an envelope undecodable.
inline constexpr int kMaxEnvelopeNesting = 1024;

// Reads the envelope at the start of `bytes` (one QUIC datagram, one QUIC stream payload
// or one binary WebSocket message); bytes after its map are ignored. Fails with a one-line
// description when "seq" or "type" is missing or repeated, the kind is unknown, a field
// of the kind is missing or repeated, a value does not fit its field (integers out of
// range, a float where an integer belongs, text that is not UTF-8), the bytes end early
// or values nest too deep. Entries the kind does not declare are ignored.
std::expected<L2Envelope, std::string> decode_envelope(std::string_view bytes);

}  // namespace depthwatch::l2_types
