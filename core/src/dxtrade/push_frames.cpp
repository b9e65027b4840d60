#include "core/src/dxtrade/push_frames.h"

#include "core/src/dxtrade/push_log.h"

#include <algorithm>
#include <cstring>

namespace kestrova_core::dxtrade::types {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Larger lengths are not lengths; the bound also keeps the sum below from overflowing.
constexpr std::uint64_t kLengthLimit = std::uint64_t{1} << 40;

constexpr std::size_t kStride = 64;

// A lead byte whose sequence the text ends in the middle of.
bool truncated_sequence(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  return c >= 0xC2 && c <= 0xF4 && text.size() - at < need;
}

// The end of the run of ASCII bytes that starts at `at`, eight bytes at a time.
std::size_t ascii_run_end(std::string_view text, std::size_t at) {
  for (std::uint64_t word = 0; at + 8 <= text.size(); at += 8) {
    std::memcpy(&word, text.data() + at, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at;
}

struct Cut {
  enum Kind { Whole, Unfinished, Loose } kind = Loose;
  std::size_t begin = 0;  // the message text
  std::size_t end = 0;
  std::uint64_t length = 0;
};

// After a message comes the end of the frame or the next length prefix (digits, or a
// bare "|" that the protocol reads as an empty message).
bool at_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || is_digit(text[at]) || text[at] == '|';
}

// The message whose length prefix starts at `pos`. `may_continue`: the text may go on in
// the next frame, so a message that runs past its end is unfinished rather than loose.
Cut cut_at(std::string_view text, const detail::Utf16Index& units, std::size_t pos, bool may_continue,
           std::size_t max_message) {
  std::size_t d = pos;
  std::uint64_t length = 0;
  for (; d < text.size() && is_digit(text[d]); ++d) {
    length = length * 10 + static_cast<std::uint64_t>(text[d] - '0');
    if (length > kLengthLimit) return {};
  }
  if (d == text.size() || text[d] != '|') return {};
  const std::size_t begin = d + 1;
  const auto stop = units.advance(begin, length);
  if (stop.units == length && at_boundary(text, stop.at)) return {Cut::Whole, begin, stop.at, length};
  const bool ran_out = stop.waiting || (stop.units < length && stop.at == text.size());
  // A length in bytes serves as well; but where the text may go on and the units say the
  // message does, its bytes ending with the text are no end of it.
  const std::uint64_t byte_end = begin + length;
  const bool may_go_on = may_continue && ran_out && byte_end == text.size();
  if (byte_end <= text.size() && at_boundary(text, byte_end) && !may_go_on) {
    return {Cut::Whole, begin, static_cast<std::size_t>(byte_end), length};
  }
  if (ran_out && may_continue && length <= max_message) return {Cut::Unfinished, begin, text.size(), length};
  return {};
}

bool is_tracking_id(std::string_view part) {
  if (part.size() != 36) return false;
  for (char c : part) {
    if (!(c == '-' || is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// One part of a frame: skipped, taken as the tracking id, or decoded as an envelope.
void decode_part(std::string_view part, FrameParts& out) {
  if (part.empty()) return;
  if (std::all_of(part.begin(), part.end(), is_digit)) return;
  if (!out.tracking_id && is_tracking_id(part)) {
    out.tracking_id = std::string(part);
    return;
  }
  auto envelope = parse_envelope(part);
  if (!envelope) {
    if (part.front() == '{') {
      debug_line("[ws] Failed to parse envelope: {} | raw: {}", envelope.error().message, log_excerpt(part, 300));
    } else {
      debug_line("[ws] Non-JSON frame part ({} chars): {}", part.size(), log_excerpt(part, 200));
    }
    return;
  }
  if (debug_on()) {
    debug::log(fmt::format("[ws] Got message type={} accountId={}", envelope->type, compact_text(envelope->accountId)));
  }
  out.messages.push_back(std::move(*envelope).into_message());
}

// A JSON message is one envelope; the protocol's own messages are split at every "|".
void decode_message(std::string_view message, FrameParts& out) {
  if (!message.empty() && (message.front() == '{' || message.front() == '[')) {
    decode_part(message, out);
    return;
  }
  while (true) {
    const std::size_t bar = message.find('|');
    decode_part(message.substr(0, bar), out);
    if (bar == std::string_view::npos) return;
    message.remove_prefix(bar + 1);
  }
}

// A message left unfinished at the end of a text.
struct Tail {
  std::size_t start;  // of its length prefix
  std::size_t begin;  // of its text, counted from `start`
  std::uint64_t length;  // 0 while the prefix itself is unfinished
};

// Decodes `text` from its start. Returns the message left unfinished at its end (only
// when `may_continue`).
std::optional<Tail> split(std::string_view text, bool may_continue, std::size_t max_message, FrameParts& out) {
  const detail::Utf16Index units(text, may_continue);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Cut cut = cut_at(text, units, pos, may_continue, max_message);
    if (cut.kind == Cut::Whole) {
      decode_message(text.substr(cut.begin, cut.end - cut.begin), out);
      pos = cut.end;
      continue;
    }
    if (cut.kind == Cut::Unfinished) return Tail{pos, cut.begin - pos, cut.length};
    // Digits at the very end may be a length prefix that the next frame finishes.
    if (may_continue && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), is_digit) &&
        text.size() - pos <= 20) {
      return Tail{pos, text.size() - pos, 0};
    }
    // Not a well-formed length: take the text up to the next "|" as one part.
    const std::size_t bar = text.find('|', pos);
    const std::size_t end = bar == std::string_view::npos ? text.size() : bar;
    decode_part(text.substr(pos, end - pos), out);
    pos = end == text.size() ? end : end + 1;
  }
  return std::nullopt;
}

// Whether a frame is made of whole messages (the last may be unfinished): a frame that
// continues a message starts inside its text and does not look like this.
bool opens_afresh(std::string_view frame, std::size_t max_message) {
  const detail::Utf16Index units(frame, true);
  std::size_t pos = 0;
  while (pos < frame.size()) {
    const Cut cut = cut_at(frame, units, pos, true, max_message);
    if (cut.kind == Cut::Loose) return false;
    if (cut.kind == Cut::Unfinished) return true;
    pos = cut.end;
  }
  return !frame.empty();
}

}  // namespace

namespace detail {

Utf16Index::Utf16Index(std::string_view text, bool may_continue) : text_(text), end_(text.size()) {
  std::size_t at = ascii_run_end(text, 0);
  if (at == text.size()) {
    total_ = text.size();
    return;
  }
  ascii_ = false;
  by_byte_.reserve(text.size() / kStride + 2);
  by_unit_.reserve(text.size() / kStride + 2);
  std::uint64_t units = 0;
  std::size_t run = 0;  // the ASCII run from `run` to `at`: a boundary at each of its bytes
  for (;;) {
    const std::uint64_t run_units = units + (at - run);
    for (std::size_t next = by_byte_.size() * kStride; next < at; next = by_byte_.size() * kStride) {
      const std::size_t b = std::max(next, run);
      by_byte_.push_back({b, units + (b - run)});
    }
    for (std::uint64_t next = by_unit_.size() * kStride; next < run_units; next = by_unit_.size() * kStride) {
      const std::uint64_t u = std::max<std::uint64_t>(next, units);
      by_unit_.push_back({run + static_cast<std::size_t>(u - units), u});
    }
    units = run_units;
    // `at` is a boundary: the marks at or before it that the run left.
    while (by_byte_.size() * kStride <= at) by_byte_.push_back({at, units});
    while (by_unit_.size() * kStride <= units) by_unit_.push_back({at, units});
    if (at == text.size()) break;
    const std::size_t n = utf8_sequence_length(text, at);
    if (n == 0 && may_continue && truncated_sequence(text, at)) {
      waiting_ = true;
      break;
    }
    units += n == 4 ? 2 : 1;
    at += n == 0 ? 1 : n;
    run = at;
    at = ascii_run_end(text, at);
  }
  end_ = at;
  total_ = units;
}

Utf16Index::Mark Utf16Index::walk(Mark mark, std::uint64_t target) const {
  while (mark.units < target && mark.at < end_) {
    const std::size_t n = utf8_sequence_length(text_, mark.at);
    mark.units += n == 4 ? 2 : 1;
    mark.at += n == 0 ? 1 : n;
  }
  return mark;
}

std::uint64_t Utf16Index::units_before(std::size_t at) const {
  if (ascii_) return at;
  // The mark of `at`'s stride lies at or before it: at most a stride to walk.
  Mark mark = by_byte_[at / kStride];
  while (mark.at < at) {
    const std::size_t n = utf8_sequence_length(text_, mark.at);
    mark.units += n == 4 ? 2 : 1;
    mark.at += n == 0 ? 1 : n;
  }
  return mark.units;
}

Utf16Index::Stop Utf16Index::advance(std::size_t from, std::uint64_t count) const {
  const std::uint64_t start = units_before(from);
  if (count > total_ - start) return {end_, total_ - start, waiting_};
  if (ascii_) return {from + static_cast<std::size_t>(count), count, false};
  const std::uint64_t target = start + count;
  // The first boundary with `target` units lies between this mark and the next one.
  const Mark stop = walk(by_unit_[target / kStride], target);
  return {stop.at, stop.units - start, false};
}

}  // namespace detail

bool PushFrameSplitter::may_be_complete() {
  if (pending_length_ == 0) return true;  // the length itself is unfinished
  // Units never outnumber bytes: until the bytes are there it cannot have ended.
  if (pending_.size() - pending_begin_ < pending_length_) return false;
  if (pending_units_ < pending_length_) {
    const std::string_view added = std::string_view(pending_).substr(pending_counted_);
    const auto stop = detail::Utf16Index(added, true).advance(0, pending_length_ - pending_units_);
    pending_units_ += stop.units;
    pending_counted_ += stop.at;
  }
  if (pending_units_ >= pending_length_) return true;
  // A length in bytes serves as well, where something follows the bytes.
  const std::uint64_t byte_end = pending_begin_ + pending_length_;
  return byte_end < pending_.size() && at_boundary(pending_, static_cast<std::size_t>(byte_end));
}

FrameParts parse_atmosphere_frame(std::string_view frame) {
  FrameParts out;
  split(frame, false, 0, out);
  return out;
}

void PushFrameSplitter::drop_carried(std::string_view carried, std::span<const std::size_t> frame_starts,
                                     FrameParts& out) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= frame_starts.size(); ++i) {
    const std::size_t end = i < frame_starts.size() ? frame_starts[i] : carried.size();
    split(carried.substr(begin, end - begin), false, 0, out);
    begin = end;
  }
}

FrameParts PushFrameSplitter::flush() {
  FrameParts out;
  const std::string carried = std::move(pending_);
  const std::vector<std::size_t> starts = std::move(frame_starts_);
  pending_.clear();
  frame_starts_.clear();
  if (!carried.empty()) drop_carried(carried, starts, out);
  return out;
}

FrameParts PushFrameSplitter::feed(std::string_view frame) {
  FrameParts out;
  if (frame.empty()) return out;
  std::string buffer;
  std::string_view text = frame;
  std::vector<std::size_t> text_starts;  // frames after the first within `text`
  if (!pending_.empty()) {
    buffer = std::move(pending_);
    pending_.clear();
    std::vector<std::size_t> starts = std::move(frame_starts_);
    frame_starts_.clear();
    if (opens_afresh(frame, max_message_)) {
      // The message before was cut short (or its length was wrong).
      drop_carried(buffer, starts, out);
    } else {
      const std::size_t carried = buffer.size();
      buffer += frame;
      starts.push_back(carried);
      pending_ = std::move(buffer);
      if (!may_be_complete()) {
        frame_starts_ = std::move(starts);
        return out;
      }
      buffer = std::move(pending_);
      pending_.clear();
      if (cut_at(buffer, detail::Utf16Index(buffer, true), 0, true, max_message_).kind == Cut::Loose) {
        // What followed does not end where the length said: the message was cut short.
        drop_carried(std::string_view(buffer).substr(0, carried), std::span(starts).first(starts.size() - 1), out);
        text = std::string_view(buffer).substr(carried);
      } else {
        text = buffer;
        text_starts = std::move(starts);
      }
    }
  }
  if (auto unfinished = split(text, true, max_message_, out)) {
    pending_.assign(text.substr(unfinished->start));
    pending_begin_ = unfinished->begin;
    pending_length_ = unfinished->length;
    pending_units_ = 0;
    pending_counted_ = pending_begin_;
    for (std::size_t start : text_starts) {
      if (start > unfinished->start) frame_starts_.push_back(start - unfinished->start);
    }
  }
  return out;
}

}  // namespace kestrova_core::dxtrade::types
