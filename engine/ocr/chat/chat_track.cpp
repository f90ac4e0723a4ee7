#include "engine/ocr/chat/chat_track.h"

#include <algorithm>
#include <limits>

#include "engine/ocr/chat/chat_chars.h"
#include "engine/ocr/chat/line_delta.h"

namespace kavrel::ocr {
namespace chat_track {
namespace {

namespace cc = chat_chars;
using View = std::u32string_view;

bool contains(View haystack, View needle) { return haystack.find(needle) != View::npos; }

}  // namespace

char32_t normalize_lookalikes(char32_t c) {
  switch (c) {
    case U'!':
    case U'1':
    case U'i':
    case U'|': return U'l';
    case U'0': return U'o';
    case U'5': return U's';
    case U'8': return U'b';
    case U'9': return U'g';
    default: return c;
  }
}

std::u32string lookalike_key(std::string_view text) {
  cc::Chars lower;
  for (const char32_t c : cc::nfd(cc::to_chars(text))) cc::append_lower(lower, c);
  std::u32string key;
  key.reserve(lower.size());
  for (const char32_t c : lower) {
    const char32_t folded = normalize_lookalikes(c);
    if (cc::is_letter_or_digit(folded)) key.push_back(folded);
  }
  return key;
}

bool strict_match(const TrackedLine& prev, const TrackedLine& cur) {
  if (cur.message_key.empty()) return false;
  if (prev.sender_key != cur.sender_key && cur.message_key.size() < 16) return false;
  return line_delta::bounded_edit_distance(prev.message_key, cur.message_key, cur.message_key.size() / 10);
}

bool loose_match(const TrackedLine& prev, const TrackedLine& cur) {
  const View pm = prev.message_key;
  const View cm = cur.message_key;
  if (cm.empty()) return false;
  const std::size_t longer = std::max(pm.size(), cm.size());
  const bool message = line_delta::bounded_edit_distance(pm, cm, std::max<std::size_t>(1, 2 * longer / 5)) ||
                       (pm.size() >= 6 && contains(cm, pm)) || (cm.size() >= 6 && contains(pm, cm));
  if (!message) return false;
  const View ps = prev.sender_key;
  const View cs = cur.sender_key;
  return ps == cs || (cs.size() >= 3 && contains(ps, cs)) || (ps.size() >= 3 && contains(cs, ps)) ||
         line_delta::bounded_edit_distance(ps, cs, std::max(ps.size(), cs.size()) / 3);
}

Pairs lcs_pairs(std::span<const TrackedLine> remembered, std::span<const TrackedLine> current,
                std::size_t remembered_offset, std::size_t current_offset, const MatchTest& matches) {
  const std::size_t n = remembered.size();
  const std::size_t m = current.size();
  if (n == 0 || m == 0) return {};
  const std::size_t width = m + 1;
  std::vector<std::uint8_t> match(n * m);
  std::vector<std::uint16_t> cell((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return cell[i * width + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      match[i * m + j] = matches(remembered[i], current[j]) ? 1 : 0;
      if (match[i * m + j] != 0) {
        const std::uint16_t next = at(i + 1, j + 1);
        at(i, j) = next == std::numeric_limits<std::uint16_t>::max() ? next : static_cast<std::uint16_t>(next + 1);
      } else {
        at(i, j) = std::max(at(i + 1, j), at(i, j + 1));
      }
    }
  }
  Pairs pairs;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (match[i * m + j] != 0 && at(i, j) == at(i + 1, j + 1) + 1) {
      pairs.emplace_back(remembered_offset + i, current_offset + j);
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ++j;
    } else {
      ++i;
    }
  }
  return pairs;
}

}  // namespace chat_track

std::vector<bool> ChatHistory::mark_seen(std::span<const ChatLine> lines) {
  std::vector<TrackedLine> frame;
  frame.reserve(lines.size());
  for (const ChatLine& line : lines)
    frame.push_back(TrackedLine{line.sender ? chat_track::lookalike_key(*line.sender) : std::u32string{},
                                chat_track::lookalike_key(line.text), line.pieces.size()});
  std::vector<bool> seen(frame.size(), false);
  const std::span<const TrackedLine> cur(frame);
  for (const std::vector<TrackedLine>& remembered : frames_) {
    const std::span<const TrackedLine> prev(remembered);
    auto mark = [&](const chat_track::Pairs& pairs) {
      for (const auto& [p, c] : pairs)
        if (prev[p].pieces >= cur[c].pieces) seen[c] = true;
    };
    const chat_track::Pairs anchors = chat_track::lcs_pairs(prev, cur, 0, 0, chat_track::strict_match);
    mark(anchors);
    // The gaps before the first anchor, between anchors and after the last one.
    std::size_t p0 = 0;
    std::size_t c0 = 0;
    for (std::size_t k = 0; k <= anchors.size(); ++k) {
      const std::size_t p1 = k < anchors.size() ? anchors[k].first : prev.size();
      const std::size_t c1 = k < anchors.size() ? anchors[k].second : cur.size();
      mark(chat_track::lcs_pairs(prev.subspan(p0, p1 - p0), cur.subspan(c0, c1 - c0), p0, c0,
                                 chat_track::loose_match));
      p0 = p1 + 1;
      c0 = c1 + 1;
    }
  }
  if (!frame.empty()) {
    frames_.push_back(std::move(frame));
    if (frames_.size() > kFrames) frames_.pop_front();
  }
  return seen;
}

}  // namespace kavrel::ocr
