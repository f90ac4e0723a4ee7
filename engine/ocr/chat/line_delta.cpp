/*
 * Works out which part of a chat text has not been published yet in the current run. Text without
 * a sender is judged line by line against digests and recent lines; a sender's message is judged
 * as a whole against earlier messages, and one that extends an earlier message gives back only its
 * later rows. Both ways share one bounded set of digests, which also takes in recognized repeats,
 * so the same reading is settled by lookup next time. enter_run has to come before a run's other
 * calls, because a new key empties everything.
 */
#include "engine/ocr/chat/line_delta.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/ocr/chat/chat_chars.h"
#include "engine/ocr/text/ocr_text.h"

namespace kavrel::ocr {
namespace line_delta {
namespace {

namespace cc = chat_chars;
using View = std::u32string_view;

// Subtracts the smaller from the larger, as an unsigned difference would otherwise wrap.
std::size_t distance_between(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

}  // namespace

// NFKC runs first, so a fullwidth "！" or "Ｏ" is already ASCII when the look-alikes are folded.
std::u32string text_key(std::string_view text) { return fold_for_line_delta(cc::nfkc(text)); }

bool bounded_edit_distance(View a, View b, std::size_t k) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // The distance is at least the difference in length. This test also keeps column m inside the
  // band of the last row, so the final prev[m] is a computed cell.
  if (distance_between(n, m) > k) return false;
  const std::size_t cap = k + 1;
  std::vector<std::size_t> prev(m + 1, cap);
  std::vector<std::size_t> cur(m + 1, cap);
  for (std::size_t j = 0; j <= std::min(m, k); ++j) prev[j] = j;
  // Only the band |i - j| <= k is computed; every cell outside it counts as k + 1.
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > k ? i - k : 1;
    const std::size_t hi = std::min(m, i + k);
    // The cell left of the band must be written in every row, because after the swap `cur` still
    // holds values from two rows back. Column 0 holds i, the cost of deleting i characters, as
    // long as that is within k.
    cur[lo - 1] = lo == 1 && i <= k ? i : cap;
    std::size_t row_min = cur[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      const std::size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // For j = i + k, prev[j] lies outside the previous row's band. No row has written that
      // column yet, so it still holds the cap from the start.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute, cap});
      row_min = std::min(row_min, cur[j]);
    }
    // The smallest value of a row cannot fall in later rows, so the answer is settled here.
    if (row_min > k) return false;
    std::swap(prev, cur);
  }
  return prev[m] <= k;
}

NameKey name_key(std::string_view name) {
  const cc::Chars folded = cc::nfkc(cc::to_chars(name));
  NameKey out;
  out.key = fold_for_line_delta(cc::to_utf8(folded));
  // Digits are taken before look-alikes are folded: "Lo1" has the key "101" but only the digit
  // "1".
  std::copy_if(folded.begin(), folded.end(), std::back_inserter(out.digits), cc::is_ascii_digit);
  return out;
}

// Similarity does not chain: "abcde" is similar to "abcdx" and that to "abcyx", but the first is
// not similar to the last. When the first value is false, the second is no measured distance.
std::pair<bool, std::size_t> names_similar(const NameKey& na, const NameKey& nb) {
  const View a = na.key;
  const View b = nb.key;
  if (a == b) return {true, 0};
  const View shorter = a.size() <= b.size() ? a : b;
  const View longer = a.size() <= b.size() ? b : a;
  const std::size_t m = shorter.size();
  const std::size_t d = longer.size() - m;
  // Extra leading characters, such as an icon or a bracket read as text.
  if (((m >= 2 && d == 1) || (m >= 4 && d == 2)) && longer.substr(d) == shorter) return {true, d};
  // A noisy first character.
  if (d == 0 && m >= 3 && a.substr(1) == b.substr(1) &&
      (a[0] == U'1' || b[0] == U'1' || !cc::is_letter_or_digit(a[0]) || !cc::is_letter_or_digit(b[0])))
    return {true, 1};
  // The two rules above ignore digits; from here on they must agree, so "Player1" and "Player2"
  // stay apart although one edit separates them. Keys under five characters are too short to allow
  // an edit.
  if (na.digits != nb.digits || m < 5) return {false, d};
  const std::size_t k = m >= 10 ? 2 : 1;
  // Tries one edit first so that the distance returned is exact; normalize_sender ranks its
  // matches by it.
  if (k == 2 && bounded_edit_distance(a, b, 1)) return {true, 1};
  return {bounded_edit_distance(a, b, k), k};
}

bool has_key_suffix(std::string_view text, View key) {
  if (key.size() < 2) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Only a start at white space is tried. In "[12:30] Bob" the rest after the tag has the key
    // "b0b". A byte that does not decode is stepped over singly.
    const auto ch = text::decode_utf8_at(text, i);
    if (ch && cc::is_white(ch->code_point) && text_key(text.substr(i)) == key) return true;
    i += ch ? ch->length : 1;
  }
  return false;
}

bool is_same_sender(std::string_view a, std::string_view b) {
  const NameKey na = name_key(a);
  const NameKey nb = name_key(b);
  if (names_similar(na, nb).first) return true;
  if (has_key_suffix(a, nb.key) || has_key_suffix(b, na.key)) return true;
  // Short Korean names: three syllables weigh six.
  return na.key.size() == nb.key.size() && cc::weighted_length(na.key) >= 6 && na.digits == nb.digits &&
         bounded_edit_distance(na.key, nb.key, 1);
}

bool is_repeat(std::span<const MessageRecord> earlier, std::string_view key, View chars, std::size_t k) {
  const std::size_t w = chars.size();
  for (const MessageRecord& r : earlier) {
    const std::size_t d = r.alnum.size();
    // With w = 40 and k = 2, earlier messages of 38 to 42 characters are compared whole and those
    // from 43 on by their first 40. Shorter ones are left to find_extended.
    const bool same_length = distance_between(d, w) <= k;
    const bool longer = d > w && d - w > k;
    if (!same_length && !longer) continue;
    if (!is_same_sender(r.scope, key)) continue;
    if (same_length && cc::digits_agree(r.alnum, chars) && bounded_edit_distance(r.alnum, chars, k)) return true;
    if (longer) {
      const View head = View(r.alnum).substr(0, w);
      if (cc::digits_agree(head, chars) && bounded_edit_distance(head, chars, k)) return true;
    }
  }
  return false;
}

std::optional<std::size_t> find_extended(std::span<const MessageRecord> earlier, std::string_view key, View chars) {
  const std::size_t w = chars.size();
  // Counts down from the newest; the test comes before the decrement, so an empty list ends at
  // once without wrapping.
  for (std::size_t i = earlier.size(); i-- > 0;) {
    const MessageRecord& r = earlier[i];
    const std::size_t n = r.alnum.size();
    if (n <= 7 || n >= w) continue;
    const View head = chars.substr(0, n);
    if (!cc::digits_agree(r.alnum, head) || !bounded_edit_distance(r.alnum, head, std::max<std::size_t>(1, n / 20)))
      continue;
    if (is_same_sender(r.scope, key)) return i;
  }
  return std::nullopt;
}

}  // namespace line_delta

namespace {

namespace cc = chat_chars;

std::string joined(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::u32string letters_and_digits(std::u32string_view chars) {
  std::u32string out;
  std::copy_if(chars.begin(), chars.end(), std::back_inserter(out), cc::is_letter_or_digit);
  return out;
}

// Adds first and then drops the front, so the oldest item leaves. With a vector this invalidates
// references and spans into it.
template <class Queue, class Item>
void push_bounded(Queue& queue, Item item, std::size_t bound) {
  queue.push_back(std::move(item));
  if (queue.size() > bound) queue.erase(queue.begin());
}

}  // namespace

std::size_t ChatLineStore::DigestHash::operator()(const Digest& d) const noexcept {
  // SHA-256 output is evenly spread, so its first bytes serve as the hash without further mixing.
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

ChatLineStore::Digest ChatLineStore::digest_of(std::string_view scope, std::string_view text) {
  std::string message;
  message.reserve(8 + scope.size() + text.size());
  // The scope's length goes in front, eight bytes with the lowest first; without it, scope "ab"
  // with text "c" would have the digest of scope "a" with text "bc".
  std::uint64_t length = scope.size();
  for (int i = 0; i < 8; ++i) {
    message.push_back(static_cast<char>(length & 0xFF));
    length >>= 8;
  }
  message.append(scope);
  message.append(text);
  Digest d{};
  unsigned int size = 0;
  EVP_Digest(message.data(), message.size(), d.data(), &size, EVP_sha256(), nullptr);
  return d;
}

void ChatLineStore::insert(const Digest& d) {
  // A digest already present returns early. This keeps the queue and the set equal in content, and
  // means that seeing a line again does not make its digest younger.
  if (!digest_set_.insert(d).second) return;
  digest_queue_.push_back(d);
  if (digest_queue_.size() > kDigests) {
    digest_set_.erase(digest_queue_.front());
    digest_queue_.pop_front();
  }
}

bool ChatLineStore::enter_run(std::string_view run_key) {
  if (run_key_ && *run_key_ == run_key) return false;
  clear();
  run_key_ = std::string(run_key);
  return true;
}

// Leaves run_key_ alone, so emptying the store in mid-run does not end the run.
void ChatLineStore::clear() {
  digest_queue_.clear();
  digest_set_.clear();
  messages_.clear();
  recent_.clear();
  senders_.clear();
  uses_ = 0;
}

std::string ChatLineStore::normalize_sender(std::string_view name) {
  ++uses_;
  line_delta::NameKey key = line_delta::name_key(name);
  // A name that folds to nothing, such as white space only, comes back untouched and is not
  // remembered.
  if (key.key.empty()) return std::string(name);
  std::optional<std::size_t> best;
  std::size_t best_distance = 0;
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    const auto [similar, distance] = line_delta::names_similar(key, senders_[i].key);
    if (!similar) continue;
    // The closest key wins; between equal distances, the sender used last.
    if (!best || distance < best_distance ||
        (distance == best_distance && senders_[i].last_used > senders_[*best].last_used)) {
      best = i;
      best_distance = distance;
    }
  }
  if (best) {
    // Only the time of use is renewed. Display and key stay those of the first sighting, so a
    // series of misreadings cannot shift them step by step.
    senders_[*best].last_used = uses_;
    return senders_[*best].display;
  }
  // When full, the sender unused for longest is overwritten by the last one. The list's order
  // carries no meaning; last_used holds the recency.
  if (senders_.size() >= kSenders) {
    const auto oldest = std::ranges::min_element(senders_, {}, &KnownSender::last_used);
    *oldest = std::move(senders_.back());
    senders_.pop_back();
  }
  senders_.push_back(KnownSender{std::string(text::trim_white_space(name)), std::move(key), uses_});
  return senders_.back().display;
}

std::string ChatLineStore::delta_without_sender(std::string_view text, std::optional<std::string_view> scope) {
  const std::string_view sc = scope.value_or(std::string_view{});
  std::vector<std::string_view> out;
  bool pending_blank = false;
  for (const std::string_view line : cc::split_lines(text)) {
    const std::string normalized = cc::collapse_white(line);
    if (normalized.empty()) {
      // The blank is only noted here and written when a new line follows, so leading, trailing and
      // doubled blanks vanish.
      pending_blank = !out.empty();
      continue;
    }
    const Digest d = digest_of(sc, normalized);
    // Digests are added while the loop runs, so a line that occurs twice in the same text is
    // returned once.
    if (known(d)) continue;
    std::u32string chars = cc::to_chars(normalized);
    const std::size_t u = chars.size();
    // From ten characters on, one edit per full ten is allowed: 25 characters give 2. Shorter
    // lines must match exactly.
    if (u > 9) {
      const std::size_t tol = u / 10;
      const bool noisy_repeat = std::ranges::any_of(recent_, [&](const RecentLine& r) {
        return r.scope == sc && (r.chars.size() > u ? r.chars.size() - u : u - r.chars.size()) <= tol && cc::digits_agree(r.chars, chars) &&
               line_delta::bounded_edit_distance(r.chars, chars, tol);
      });
      if (noisy_repeat) {
        // The misread form gets a digest but no place in recent_, so later readings are still
        // measured against the published one.
        insert(d);
        continue;
      }
    }
    insert(d);
    push_bounded(recent_, RecentLine{std::string(sc), std::move(chars)}, kRecentLines);
    if (pending_blank) out.emplace_back();
    pending_blank = false;
    out.push_back(line);
  }
  return joined(out);
}

std::string ChatLineStore::delta_with_sender(std::string_view text, std::string_view sender) {
  std::u32string compact_chars;
  for (const char32_t c : cc::nfkc(cc::to_chars(text)))
    if (!cc::is_white(c)) compact_chars.push_back(c);
  if (compact_chars.empty()) return {};
  const std::string compact = cc::to_utf8(compact_chars);
  const std::string scope = cc::nfkc(sender);
  std::u32string alnum = letters_and_digits(compact_chars);
  const std::size_t w = alnum.size();
  const Digest d = digest_of(scope, compact);
  if (known(d)) return {};

  const std::span<const line_delta::MessageRecord> records(messages_);
  bool seen = false;
  // The digest catches a repeat only under the same sender spelling; this finds it under a misread
  // name. Up to three letters and digits, as in "ok", two similar names may well both say it, so
  // those rely on the digest.
  if (w > 3)
    seen = std::ranges::any_of(records, [&](const line_delta::MessageRecord& r) {
      return r.compact == compact && line_delta::is_same_sender(r.scope, scope);
    });
  // A shorter reading of a message published whole: the chat box cut it.
  if (!seen && w > 7)
    seen = std::ranges::any_of(records, [&](const line_delta::MessageRecord& r) {
      return r.compact.size() > compact.size() && r.compact.starts_with(compact) &&
             line_delta::is_same_sender(r.scope, scope);
    });
  if (!seen && w > 0 && cc::weighted_length(alnum) > 9)
    seen = line_delta::is_repeat(records, scope, alnum, std::max<std::size_t>(1, w / 20));
  if (seen) {
    insert(d);
    return {};
  }
  // Keeps the length rather than the record, because push_bounded may move or drop the records
  // that `records` views.
  std::optional<std::size_t> grown;
  if (const auto extended = line_delta::find_extended(records, scope, alnum)) grown = records[*extended].alnum.size();
  insert(d);
  // Stores the whole message, not just the new part, so the next growth is compared with the
  // longest reading.
  push_bounded(messages_, line_delta::MessageRecord{scope, compact, std::move(alnum)}, kMessages);
  if (!grown) return std::string(text);
  // Leave out the rows published with the shorter reading; keep every row from the first new one.
  const std::size_t published = *grown - std::max<std::size_t>(1, *grown / 20);
  std::vector<std::string_view> kept;
  std::size_t before = 0;
  for (const std::string_view line : cc::split_lines(text)) {
    // The allowance mirrors the edits find_extended accepts. For an earlier reading of 40,
    // published is 38: with rows of 20, 19 and 15, `before` runs 0, 20, 39 and only the third row
    // is kept.
    if (before >= published) kept.push_back(line);
    before += letters_and_digits(cc::nfkc(cc::to_chars(line))).size();
  }
  return joined(kept);
}

}  // namespace kavrel::ocr
