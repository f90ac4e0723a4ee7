#pragma once
// Which chat lines of a frame were on screen already: the chat lines of the
// last frames of a run, aligned against a new frame in screen order, so that a
// line that scrolled up still matches its earlier reading and each earlier line
// is matched at most once. Look-alike characters and small misreadings are
// tolerated; numbers never are.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ocr/chat/chat_line.h"

namespace kavrel::ocr {

// A chat line as the history remembers it.
struct TrackedLine {
  std::u32string sender_key;
  std::u32string message_key;
  std::uint64_t pieces = 0;
};

// One per run of the automatic OCR, owned by the run (no lock).
class ChatHistory {
 public:
  static constexpr std::size_t kFrames = 3;

  // One flag per line, set when the line was on screen in one of the remembered frames and
  // shows no more pieces now than then. Remembers the frame when it has any line.
  std::vector<bool> mark_seen(std::span<const ChatLine> lines);

  std::size_t frames() const { return frames_.size(); }

 private:
  std::deque<std::vector<TrackedLine>> frames_;
};

namespace chat_track {

using MatchTest = std::function<bool(const TrackedLine& remembered, const TrackedLine& current)>;
// (remembered index, current index) pairs.
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// '!', '1', 'i' and '|' read as 'l'; '0' as 'o', '5' as 's', '8' as 'b', '9' as 'g'.
char32_t normalize_lookalikes(char32_t c);

// The text decomposed, lower-cased, look-alikes folded, only letters and digits kept.
std::u32string lookalike_key(std::string_view text);

// For anchors: close readings of the same message by the same sender (a long message may
// change its sender's reading).
bool strict_match(const TrackedLine& remembered, const TrackedLine& current);
// Inside the gaps between anchors: a looser reading of message and sender.
bool loose_match(const TrackedLine& remembered, const TrackedLine& current);

// The longest alignment of the two lists in order under the test; indices are offset.
Pairs lcs_pairs(std::span<const TrackedLine> remembered, std::span<const TrackedLine> current,
                std::size_t remembered_offset, std::size_t current_offset, const MatchTest& matches);

}  // namespace chat_track
}  // namespace kavrel::ocr
