/*
 * Cuts a stream's growing recognised text into committed segments and a live tail. A call to
 * ingest first checks the held segments against the new text, then works out how many characters
 * they cover, and cuts the rest at sentence ends, at positions scored by a segmenter, or at a
 * length cap. The cuts shorten the tail in place and report the characters taken, which ingest
 * adds to committed_chars_; that count is in characters, while cut positions are byte offsets. The
 * steps share the segment list and the count, so their order matters.
 */
#include "engine/pipeline/segments/segment_tracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/text/white_space.h"
#include "engine/asr/stream/sentence_segmenter.h"
#include "engine/asr/stream/text_break.h"
#include "engine/pipeline/segments/punctuation.h"
#include "engine/pipeline/segments/text_chars.h"

namespace kavrel::pipeline {

namespace {

using segment_text::Char;
using segment_text::char_count;

// Entries must be lower case, since they are compared with lowered text. The array size must equal
// the number of entries: a spare slot would be an empty view, which every text ends with, and no
// sentence would ever be cut.
constexpr std::array<std::string_view, 27> kAbbreviations{
    "mr.",   "mrs.", "dr.",  "vs.",  "st.",  "u.s.", "inc.", "ltd.", "corp.",   "etc.", "e.g.", "i.e.", "prof.", "jr.",
    "sr.",   "approx.", "jan.", "feb.", "mar.", "apr.", "jun.", "jul.", "aug.", "sep.", "oct.", "nov.", "dec."};

bool st_is_ascii_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

bool st_is_uppercase(char32_t c) noexcept {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  return c <= 0x10FFFF && u_isUUppercase(static_cast<UChar32>(c));
}

// The full lower-case mapping of the characters [from, to) of `chars`, as UTF-8.
std::string st_lower(const std::vector<Char>& chars, std::size_t from, std::size_t to) {
  std::u16string src;
  for (std::size_t i = from; i < to; ++i) {
    const char32_t c = chars[i].code_point;
    if (c <= 0xFFFF) {
      src.push_back(static_cast<char16_t>(c));
    } else {
      src.push_back(static_cast<char16_t>(U16_LEAD(c)));
      src.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  // Lower-casing can lengthen text, so the buffer has three units for each source unit and a few
  // more.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                                 static_cast<int32_t>(src.size()), "", &status);
  std::string out;
  // On failure the empty result matches no abbreviation, so the place is judged by the other
  // rules.
  if (U_FAILURE(status)) return out;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(dst.data(), i, n, c);
    text::append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

// Whether the text before character `end` ends with an abbreviation once
// lower-cased. Lower-casing never shortens a character, so the last eight
// characters hold the longest abbreviation (seven bytes) whatever the mapping.
bool st_ends_with_abbreviation(const std::vector<Char>& chars, std::size_t end) {
  if (end == 0 || chars[end - 1].code_point != U'.') return false;
  const std::string lowered = st_lower(chars, end >= 8 ? end - 8 : 0, end);
  const std::string_view view = lowered;
  return std::any_of(kAbbreviations.begin(), kAbbreviations.end(),
                     [&](std::string_view a) { return view.ends_with(a); });
}

bool st_total_less(float a, float b) noexcept {
  // Orders -0 below +0, which a plain comparison treats as equal. NaN is not ordered here;
  // cut_boundaries removes it first.
  if (a == b) return std::signbit(a) && !std::signbit(b);
  return a < b;
}

}  // namespace

namespace segment_tracker {

std::optional<std::size_t> find_sentence_boundary(std::string_view tail, std::string_view language) {
  const bool unspaced = asr::stream::text_break::is_unspaced_language(language);
  const std::vector<Char> chars = segment_text::decode(tail);
  // Spaced languages are cut only at white space, others before any character but the first. For
  // "Hi. You" the answer is 3, so the space stays at the start of what follows.
  for (std::size_t i = unspaced ? 1 : 0; i < chars.size(); ++i) {
    if (!unspaced && !text::is_white_space(chars[i].code_point)) continue;
    const std::size_t p = chars[i].start;
    const std::string_view left = tail.substr(0, p);
    const std::string_view right = tail.substr(p);
    // The characters around the place; both must exist for the number tests.
    const std::size_t next_at = unspaced ? i : i + 1;
    const bool around = i > 0 && next_at < chars.size();
    const char32_t prev = i > 0 ? chars[i - 1].code_point : 0;
    const char32_t next = next_at < chars.size() ? chars[next_at].code_point : 0;

    // Only white space and closing punctuation follow.
    if (segment_text::trim_end(right).size() == leading_punctuation_len(right)) continue;
    // Numbers such as 3.14.
    if (around && ((st_is_ascii_digit(prev) && (next == U'.' || st_is_ascii_digit(next))) ||
                   (prev == U'.' && st_is_ascii_digit(next)))) {
      continue;
    }
    // An initial such as "J.".
    if (i >= 2 && prev == U'.' && st_is_uppercase(chars[i - 2].code_point)) continue;
    if (st_ends_with_abbreviation(chars, i)) continue;
    // Clock times such as 10:30.
    if (around && ((next == U':' && st_is_ascii_digit(prev)) || (prev == U':' && st_is_ascii_digit(next)))) continue;
    const std::string_view settled = segment_text::trim_end(left);
    if (settled.empty()) continue;
    // Steps back over UTF-8 continuation bytes to the start of the last character; the ideographic
    // full stop, for example, takes three bytes.
    std::size_t last = settled.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(settled[last]) & 0xC0) == 0x80) --last;
    // An end is reported only when more text follows it, so "Hi." alone stays in the tail until
    // the next word arrives.
    if (is_sentence_final(segment_text::char_at(settled, last).code_point)) return p;
  }
  return std::nullopt;
}

}  // namespace segment_tracker

SegmentTracker::SegmentTracker()
    : SegmentTracker([] {
        // A steady clock does not jump when the system time is set, which the interval test in
        // neural_allowed needs.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
      }) {}

SegmentTracker::SegmentTracker(Clock clock) : clock_(std::move(clock)) {}

IngestOutcome SegmentTracker::ingest(std::string_view text, std::string_view language, bool is_final,
                                     bool provisional, asr::stream::Segmenter* segmenter) {
  IngestOutcome outcome;
  // A provisional call skips this check, so it never takes segments back.
  if (!provisional) {
    const Reconciled r = reconcile(text);
    outcome.retracted = r.retracted;
    outcome.retract_from = r.retract_from;
  }
  const std::size_t count_after_reconcile = segments_.size();

  // After a refused repetition the segments lack text that was consumed, so matching them against
  // the text would give a wrong count; the stored count is used as it is.
  if (!segments_.empty() && !repetition_stop_) rederive_committed_prefix(text);

  // The tail: what follows the committed prefix, without its leading
  // punctuation run (which belongs to the last committed segment).
  const std::size_t text_chars = char_count(text);
  // The new text may be shorter than the committed prefix; without the clamp the offset lookup
  // would be asked for a character past its end.
  committed_chars_ = std::min(committed_chars_, text_chars);
  std::string_view rest = text.substr(segment_text::byte_offset_of_char(text, committed_chars_));
  const std::size_t run = segment_tracker::leading_punctuation_len(rest);
  // Counted into committed_chars_ only together with a cut or a final. Until then the run stays
  // uncommitted and is stripped afresh on each call. Zeroing `stripped` after a cut keeps it from
  // being added twice.
  std::size_t stripped = char_count(rest.substr(0, run));
  std::string tail(rest.substr(run));
  if (tail != pending_tail_) pending_tail_ = tail;

  const bool neural = neural_allowed(segmenter != nullptr);
  // Holds back sentence and neural cuts until a first segment exists; the length cap below still
  // applies.
  const bool whole = one_breath_whole_ && segments_.empty();
  const std::size_t emitted = whole ? 0 : cut_boundaries(tail, language, neural ? segmenter : nullptr);
  if (emitted > 0) {
    committed_chars_ += emitted + stripped;
    stripped = 0;
    pending_tail_ = tail;
  }
  if (const std::size_t capped = cut_at_cap(tail, language); capped > 0) {
    committed_chars_ += capped + stripped;
    stripped = 0;
    pending_tail_ = tail;
  }

  // Copied before the final segment is added, because that one is appended to both lists below.
  outcome.segments = segments_;
  if (is_final) {
    committed_chars_ += char_count(tail) + stripped;
    pending_tail_.clear();
    // Lets the next utterance use the segmenter at once instead of waiting out the interval.
    last_neural_at_.reset();
  }
  // A final that the committed segments already hold whole adds no segment: an empty one would
  // be an empty line.
  const bool blank_final = is_final && text::is_blank(tail);
  if ((is_final || !tail.empty()) && !blank_final) {
    Segment last{std::string(segment_text::trim(tail)), {}, std::nullopt, static_cast<std::uint32_t>(segments_.size()),
                 false};
    if (is_final) {
      last.boundary_kind = "final";
      last.committed = true;
      segments_.push_back(last);
    }
    outcome.segments.push_back(std::move(last));
  }

  // Marks the first segment added by provisional calls. Later provisional calls keep the mark, and
  // the next reconcile clears it.
  if (provisional && !provisional_mark_ && segments_.size() > count_after_reconcile) {
    provisional_mark_ = static_cast<std::uint32_t>(count_after_reconcile);
  }
  return outcome;
}

SegmentTracker::Reconciled SegmentTracker::reconcile(std::string_view text) {
  provisional_mark_.reset();
  // Past a refused repetition the segments no longer spell the text out.
  if (repetition_stop_) return {};
  if (segments_.empty()) {
    committed_chars_ = 0;
    return {};
  }
  std::string_view cursor = text;
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const std::string_view seg = segments_[i].text;
    std::string_view rest = segment_text::trim_start(cursor);
    // Includes the white space skipped before the segment, so the count stays in step with
    // `cursor`.
    const std::size_t before = consumed + char_count(cursor.substr(0, cursor.size() - rest.size()));
    bool matched = false;
    if (rest.starts_with(seg)) {
      cursor = rest.substr(seg.size());
      consumed = before + char_count(seg);
      matched = true;
    } else if (const std::size_t n = segment_tracker::leading_punctuation_len(rest); n > 0) {
      // Accepts punctuation that appeared between two segments: after "Hello there", the text ",
      // how are" still matches the segment "how are", with two characters skipped.
      const std::string_view after = segment_text::trim_start(rest.substr(n));
      if (after.starts_with(seg)) {
        const std::size_t skipped = rest.size() - after.size();
        cursor = after.substr(seg.size());
        consumed = before + char_count(rest.substr(0, skipped)) + char_count(seg);
        matched = true;
      }
    }
    if (matched) continue;
    // The first mismatch takes back this segment and all later ones. With "Hello there." and "How
    // are you?" held, the text "Hello there. Who are" keeps the first, sets the count to 13 and
    // reports retraction from 1.
    segments_.resize(i);
    committed_chars_ = before;
    pending_tail_.clear();
    return {true, static_cast<std::uint32_t>(i)};
  }
  committed_chars_ = consumed;
  return {};
}

// Compares only significant characters, so changed punctuation or spacing does not break the
// match. This gives provisional calls, which skip reconcile, a count that fits the new text.
void SegmentTracker::rederive_committed_prefix(std::string_view text) {
  std::size_t seg = 0;
  std::size_t seg_cursor = 0;
  auto next_expected = [&]() -> std::optional<char32_t> {
    while (seg < segments_.size()) {
      if (auto c = segment_tracker::next_significant_char(segments_[seg].text, seg_cursor)) return c;
      ++seg;
      seg_cursor = 0;
    }
    return std::nullopt;
  };
  std::optional<char32_t> expected = next_expected();
  std::size_t counted = 0;
  std::size_t last_matched = 0;
  for (std::size_t i = 0; i < text.size() && expected;) {
    const Char c = segment_text::char_at(text, i);
    i = c.end;
    ++counted;
    if (text::is_white_space(c.code_point) || segment_tracker::is_closing_punctuation(c.code_point)) continue;
    // A differing character leaves the earlier count in place, as does text that ends before the
    // segments do.
    if (c.code_point != *expected) return;
    last_matched = counted;
    expected = next_expected();
  }
  // Ends at the last significant character: for the segment "Hi there." it gives 8, and ingest
  // then strips the "." as the tail's leading run.
  if (!expected) committed_chars_ = last_matched;
}

bool SegmentTracker::neural_allowed(bool have_segmenter) {
  const std::chrono::milliseconds now = clock_();
  // A reading earlier than the last one is refused as well. The time is recorded even when no
  // segmenter was given.
  if (last_neural_at_ && (now < *last_neural_at_ || now - *last_neural_at_ < kNeuralInterval)) return false;
  last_neural_at_ = now;
  return have_segmenter;
}

// Sentence ends go first, and the segmenter is asked only when none is left, afresh for each
// further cut. The interval therefore limits calls to ingest, not runs of the segmenter.
std::size_t SegmentTracker::cut_boundaries(std::string& tail, std::string_view language,
                                           asr::stream::Segmenter* segmenter) {
  std::string acc;
  std::size_t acc_chars = 0;
  std::string_view acc_kind;
  std::size_t emitted = 0;
  while (!tail.empty()) {
    std::optional<std::size_t> boundary = segment_tracker::find_sentence_boundary(tail, language);
    std::string_view kind = "sentence";
    if (!boundary && segmenter != nullptr) {
      const std::size_t n = char_count(tail);
      // Too short to leave the required number of characters after a cut; this also keeps the
      // subtraction below from wrapping.
      if (n <= kNeuralMinCharsAfter) break;
      const std::size_t limit = segment_text::byte_offset_of_char(tail, n - kNeuralMinCharsAfter);
      const std::optional<std::string_view> lang =
          language.empty() ? std::nullopt : std::optional<std::string_view>{language};
      std::optional<asr::stream::SplitPoint> best;
      for (const asr::stream::SplitPoint& c : segmenter->segment(tail, lang)) {
        if (c.byte_offset == 0 || c.byte_offset > limit) continue;
        if (std::isnan(c.score) || c.score == -std::numeric_limits<float>::infinity()) continue;
        // A position inside a character would split it; the segmenter promises
        // character boundaries, and one that breaks the promise is passed over.
        if ((static_cast<unsigned char>(tail[c.byte_offset]) & 0xC0) == 0x80) continue;
        // On equal scores the candidate listed later wins.
        if (!best || !st_total_less(c.score, best->score)) best = c;
      }
      if (!best) break;
      boundary = static_cast<std::size_t>(best->byte_offset);
      kind = "neural";
    }
    if (!boundary || *boundary == 0 || *boundary > tail.size()) break;

    // Takes closing marks after the boundary into the piece, so a closing quote does not open the
    // next segment.
    const std::size_t cut = *boundary + segment_tracker::leading_punctuation_len(std::string_view(tail).substr(*boundary));
    const std::string_view piece = std::string_view(tail).substr(0, cut);
    if (acc.empty()) acc_kind = kind;
    // `piece` points into `tail`, so it must be copied and counted before the erase.
    acc += piece;
    acc_chars += char_count(piece);
    tail.erase(0, cut);
    // A piece that is too short waits and is joined with the next; the segment keeps the kind of
    // its first piece.
    if (acc_chars < kMinSegmentChars) continue;

    const std::string_view trimmed = segment_text::trim(acc);
    const std::size_t n = segments_.size();
    // A third identical segment in a row is not stored, but its characters still count as emitted,
    // so the repeated text is consumed rather than met again.
    if (n >= 2 && segments_[n - 1].text == trimmed && segments_[n - 2].text == trimmed) {
      repetition_stop_ = true;
    } else {
      push(acc, acc_kind);
    }
    emitted += acc_chars;
    acc.clear();
    acc_chars = 0;
  }
  // Short pieces that found no partner return to the front of the tail. They were not counted in
  // `emitted`, so the text and the count still agree.
  if (!acc.empty()) tail.insert(0, acc);
  return emitted;
}

// Makes at most one cut per call, so a very long tail shrinks over several calls.
std::size_t SegmentTracker::cut_at_cap(std::string& tail, std::string_view language) {
  const std::size_t n = char_count(tail);
  std::size_t limit = 0;
  std::string_view kind;
  if (n >= kHardCapFrom) {
    limit = kHardCap;
    kind = "hard_cap";
  } else {
    // Korean is written with spaces but shares the limit of the unspaced languages.
    const bool narrow = asr::stream::text_break::is_unspaced_language(language) || language == "ko";
    limit = narrow ? kSoftCapUnspaced : kSoftCapSpaced;
    if (n <= limit) return 0;
    kind = "soft_cap";
  }
  const std::optional<std::size_t> at = asr::stream::text_break::find_break(tail, limit, language);
  // Without a usable break the tail is left whole and tried again on the next call.
  if (!at || *at == 0) return 0;
  const std::size_t cut = *at + segment_tracker::leading_punctuation_len(std::string_view(tail).substr(*at));
  const std::size_t piece_chars = char_count(std::string_view(tail).substr(0, cut));
  // Must come before the erase, since the pushed view points into `tail`.
  push(std::string_view(tail).substr(0, cut), kind);
  tail.erase(0, cut);
  return piece_chars;
}

void SegmentTracker::push(std::string_view untrimmed, std::string_view kind) {
  // The index is read before the list grows, so it equals the segment's own position.
  segments_.push_back(Segment{std::string(segment_text::trim(untrimmed)), {}, std::string(kind),
                              static_cast<std::uint32_t>(segments_.size()), true});
}

}  // namespace kavrel::pipeline
