#pragma once
// The typing hold of the automatic screen OCR: lines that are still growing
// (a player typing into a chat input, text revealed character by character)
// are kept back until they stop growing or have been held for 4 seconds, and
// then released once, so the output is not flooded with fragments of one line.
//
// Comparisons work on a line's comparison characters: its lower-cased letters
// and digits (chat_grammar::alnum_key). The state belongs to one run and is
// used from the run's task only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ocr/ocr_line.h"

namespace kavrel::ocr {

using TypingClock = std::chrono::steady_clock;

// One recognised piece of a frame's chat lines.
struct TypingPiece {
  std::string text;
  std::optional<Quad> box;
  float confidence = 0.0F;
  std::string engine;  // copies: a held line outlives the read it came from
  std::string model_version;
  std::uint64_t elapsed_ms = 0;    // recognition time of the frame it was read in
  std::u32string chars;            // comparison characters
  bool is_new = false;             // one of the lines of its chat line's delta
};

struct HeldLine {
  TypingPiece piece;  // the newest reading; is_new is not used
  TypingClock::time_point held_since;
};

// What leaves the hold for publication.
struct ReleasedLine {
  std::string text;
  std::optional<Quad> box;
  float confidence = 0.0F;
  std::string engine;
  std::string model_version;
  std::uint64_t elapsed_ms = 0;
};

struct TypingStep {
  std::vector<ReleasedLine> released;  // held lines that stopped growing
  std::vector<ReleasedLine> show;      // new lines not held, then held lines whose time ran out
  std::vector<TypingPiece> old;        // neither new nor held: already shown
};

struct TypingHold {
  static constexpr std::size_t kHistory = 32;
  static constexpr TypingClock::duration kMaxHold = std::chrono::seconds(4);

  std::vector<HeldLine> held;
  std::vector<std::u32string> previous;  // the last frame's texts
  std::deque<std::u32string> history;    // the texts that last left the hold, oldest first
  bool any_hold = false;                 // the last frame held or continued a line

  // One frame's pieces, in the order of their chat lines and pieces.
  TypingStep step(std::vector<TypingPiece> pieces, TypingClock::time_point now);
  TypingStep step(std::vector<TypingPiece> pieces) { return step(std::move(pieces), TypingClock::now()); }

  void remember(std::u32string chars);

  // Every held line at once, as released lines (the run's flush); their texts enter the history.
  std::vector<ReleasedLine> take_all();
};

namespace typing_hold {

// `current` is `earlier` with more typed after it (the last earlier character may have changed;
// longer texts may have small misreadings but the same digits).
bool extends(std::u32string_view earlier, std::u32string_view current);

// `current` is, within small misreadings, the start of the history text `earlier`.
bool near_prefix(std::u32string_view current, std::u32string_view earlier);

}  // namespace typing_hold
}  // namespace kavrel::ocr
