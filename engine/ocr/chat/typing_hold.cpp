/*
 * Decides, frame by frame, which recognised lines are still growing and which may leave for
 * publication. A step first matches the held lines against the new pieces, then looks for pieces
 * that grew out of earlier texts, and finally sorts the rest into shown, held or old. What leaves
 * the hold enters a bounded history, which later keeps a shorter reading of the same line from
 * being held again.
 */
#include "engine/ocr/chat/typing_hold.h"

#include <algorithm>
#include <utility>

#include "engine/ocr/chat/chat_chars.h"
#include "engine/ocr/chat/line_delta.h"

namespace kavrel::ocr {
namespace typing_hold {
namespace {

using View = std::u32string_view;

// The same digits, and within max(1, n / 10) edits.
bool close_reading(View a, View b) {
  // A text of 25 characters allows 2 edits and one of 8 allows 1, but a changed digit is refused
  // at any length.
  return chat_chars::digits_agree(a, b) &&
         line_delta::bounded_edit_distance(a, b, std::max<std::size_t>(1, a.size() / 10));
}

}  // namespace

bool extends(View p, View c) {
  const std::size_t n = p.size();
  const std::size_t m = c.size();
  if (n == 0 || m <= n) return false;
  if (n <= 3) return c.substr(0, n) == p;
  // With one character added, the last old one may differ: "hell" followed by "helpo" counts as
  // growth because "hel" agrees.
  if (m == n + 1) return c.substr(0, n - 1) == p.substr(0, n - 1);
  return close_reading(p, c.substr(0, n));
}

bool near_prefix(View c, View h) {
  const std::size_t m = c.size();
  if (h.size() < m) return false;
  const View head = h.substr(0, m);
  if (head == c) return true;
  return m >= 4 && close_reading(head, c);
}

}  // namespace typing_hold

namespace {

ReleasedLine released_from(TypingPiece&& p) {
  return ReleasedLine{std::move(p.text),   p.box, p.confidence, std::move(p.engine), std::move(p.model_version),
                      p.elapsed_ms};
}

}  // namespace

void TypingHold::remember(std::u32string chars) {
  history.push_back(std::move(chars));
  while (history.size() > kHistory) history.pop_front();
}

TypingStep TypingHold::step(std::vector<TypingPiece> pieces, TypingClock::time_point now) {
  using typing_hold::extends;
  TypingStep out;
  std::vector<HeldLine> before = std::exchange(held, {});
  std::vector<HeldLine> holding;
  std::vector<bool> taken(pieces.size(), false);
  bool continued = false;

  for (HeldLine& h : before) {
    std::size_t j = 0;
    while (j < pieces.size() && (taken[j] || !extends(h.piece.chars, pieces[j].chars))) ++j;
    if (j < pieces.size()) {
      taken[j] = true;
      continued = true;
      // The newer reading replaces the old one but keeps its start time, so growth doesn't extend
      // the time limit.
      holding.push_back(HeldLine{std::move(pieces[j]), h.held_since});
    } else {
      remember(h.piece.chars);
      out.released.push_back(released_from(std::move(h.piece)));
    }
  }

  std::vector<bool> hold(pieces.size(), false);
  bool any = continued;
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    if (taken[j]) continue;
    const std::u32string& c = pieces[j].chars;
    if (pieces[j].is_new) {
      hold[j] = std::ranges::any_of(previous, [&](const std::u32string& p) { return extends(p, c); });
    } else {
      // A piece that isn't new is held only if it outgrew a text that left the hold and isn't the
      // beginning of one already released.
      hold[j] = std::ranges::any_of(history, [&](const std::u32string& h) { return extends(h, c); }) &&
                std::ranges::none_of(history, [&](const std::u32string& h) { return typing_hold::near_prefix(c, h); });
    }
    any = any || hold[j];
  }

  std::vector<TypingPiece> show_now;
  std::vector<std::u32string> texts;
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    if (taken[j]) continue;
    texts.push_back(pieces[j].chars);
    if (hold[j] || pieces[j].is_new) {
      // While any line is growing, or was in the last frame, unrelated new pieces wait too; this
      // is why all holds are decided in the loop before.
      if (hold[j] || any || any_hold)
        holding.push_back(HeldLine{std::move(pieces[j]), now});
      else
        show_now.push_back(std::move(pieces[j]));
    } else {
      out.old.push_back(std::move(pieces[j]));
    }
  }
  // Continued pieces were skipped above, so their texts are added here, before the lines are moved
  // out.
  for (const HeldLine& h : holding) texts.push_back(h.piece.chars);

  std::vector<TypingPiece> timed_out;
  for (HeldLine& h : holding) {
    if (now >= h.held_since && now - h.held_since >= kMaxHold)
      timed_out.push_back(std::move(h.piece));
    else
      held.push_back(std::move(h));
  }
  previous = std::move(texts);
  any_hold = any;

  for (std::vector<TypingPiece>* list : {&show_now, &timed_out}) {
    for (TypingPiece& p : *list) {
      remember(p.chars);
      out.show.push_back(released_from(std::move(p)));
    }
  }
  return out;
}

std::vector<ReleasedLine> TypingHold::take_all() {
  std::vector<ReleasedLine> out;
  any_hold = false;
  for (HeldLine& h : std::exchange(held, {})) {
    remember(h.piece.chars);
    out.push_back(released_from(std::move(h.piece)));
  }
  return out;
}

}  // namespace kavrel::ocr
