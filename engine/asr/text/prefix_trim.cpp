/*
 * Decides when the beginning of a growing recording is settled, so that its text can be fixed and
 * later decodes can start after it. Each decode goes through observe, which first verifies the
 * previous commit, then checks the anchors set at earlier pauses, and commits a cut once enough
 * decodes agree on the text before it. A decode without a commit may set a new anchor at a
 * trailing pause. All progress lives in PrefixTrimState; audio_fingerprint resets it when the
 * audio no longer matches, and finish returns the full text and clears it.
 */
#include "engine/asr/text/prefix_trim.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/text/white_space.h"
#include "engine/asr/text/chars.h"
#include "engine/asr/text/siphash.h"

namespace kavrel::asr {

namespace {

constexpr std::size_t kFrame = 320;           // 20 ms at 16 kHz
constexpr std::size_t kFingerprintSamples = 1'600;
constexpr std::size_t kMaxAnchors = 4;
constexpr std::uint64_t kMaxChecks = 9;
constexpr std::uint64_t kMaxMisses = 3;

// The first character of the full lower-case mapping; nullopt when it is empty.
std::optional<char32_t> lower_first(char32_t c) {
  // ASCII is mapped directly; the rest goes through ICU with the root locale. A mapping may yield
  // several characters, as U+0130 gives i plus a combining dot, and only the first is used.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  UChar src[2];
  int32_t len = 0;
  UBool error = false;
  U16_APPEND(src, len, 2, static_cast<UChar32>(c), error);
  if (error) return std::nullopt;
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, len, "", &status);
  if (U_FAILURE(status) || n <= 0) return std::nullopt;
  UChar32 out;
  int32_t i = 0;
  U16_NEXT(dst, i, n, out);
  return static_cast<char32_t>(out);
}

// Yields at most one character per input character. track_anchor relies on this to turn a position
// in the normalized text back into a position in the decoded text.
std::optional<char32_t> kept(char32_t c) {
  if (!text::is_alnum(c)) return std::nullopt;
  return lower_first(c);
}

// Non-finite samples add no energy but still count in the length. The frame must not be empty.
double frame_rms(std::span<const float> f) noexcept {
  double sum = 0.0;
  for (float v : f) {
    if (std::isfinite(v)) sum += static_cast<double>(v) * v;
  }
  return std::sqrt(sum / static_cast<double>(f.size()));
}

std::string_view base_code(std::string_view code) {
  return code.substr(0, std::min(code.find('_'), code.find('-')));
}

bool first_kept_is_no_space(std::string_view text) {
  for (char32_t c : text::decode(text)) {
    if (kept(c)) return text::is_no_space_script(c);
  }
  return false;
}

// Averages the confidence of this decode with those of the commits, weighted by length. A commit
// of weight 30 at 0.9 and a new text of 10 characters at 0.5 give 32 / 40 = 0.8. Commits without a
// confidence are left out, and the new text weighs at least 1, so the divisor is never zero.
std::optional<float> shown_confidence(const PrefixTrimState& s, std::string_view text, bool has_confidence,
                                      float confidence) {
  if (!has_confidence) return std::nullopt;
  const double own = static_cast<double>(std::max<std::size_t>(1, prefix_trim::normalize(text).size()));
  double sum = own * confidence;
  double weights = own;
  for (const auto& c : s.commits) {
    if (!c.confidence) continue;
    sum += static_cast<double>(c.weight) * *c.confidence;
    weights += static_cast<double>(c.weight);
  }
  return static_cast<float>(sum / weights);
}

// Each commit stores the whole text up to its cut, not just its own piece, so the last one is
// enough and removing it restores the earlier text.
std::string_view last_commit_text(const PrefixTrimState& s) {
  return s.commits.empty() ? std::string_view{} : std::string_view(s.commits.back().text);
}

}  // namespace

// Resets everything except the two configured minimums, which must survive a change of recording.
void PrefixTrimState::clear() {
  const auto keep_commit = min_commit;
  const auto keep_window = min_window;
  *this = PrefixTrimState{};
  min_commit = keep_commit;
  min_window = keep_window;
}

namespace asr_pipeline {

// Hashes the sample count, capped at 1,600, and then the bit patterns of those samples in a fixed
// byte order. Audio appended beyond the first 1,600 samples therefore leaves the result unchanged.
std::uint64_t fingerprint_of(std::span<const float> samples) {
  const std::uint64_t n = std::min(samples.size(), kFingerprintSamples);
  text::SipHasher<1, 3> h(0, 0);
  std::array<std::uint8_t, 8> len{};
  for (std::size_t i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.write(len);
  for (std::size_t k = 0; k < n; ++k) {
    const auto bits = std::bit_cast<std::uint32_t>(samples[k]);
    const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                        static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    h.write(b);
  }
  return h.finish();
}

void audio_fingerprint(PrefixTrimState& s, std::span<const float> samples) {
  const std::uint64_t hash = fingerprint_of(samples);
  // A buffer shorter than the last cut cannot contain the audio already committed, so the state is
  // dropped in that case even if the hash matches.
  const bool reaches_cut = samples.size() >= s.last_cut;
  if (s.active) {
    if (hash == s.fingerprint && reaches_cut) return;
    // Below 1,600 samples each added sample changes the hash, so a different value is taken as
    // growth and the progress is kept.
    if (samples.size() < kFingerprintSamples && reaches_cut) {
      s.fingerprint = hash;
      return;
    }
  } else if (reaches_cut) {
    s.active = true;
    s.fingerprint = hash;
    return;
  }
  s.clear();
  s.active = true;
  s.fingerprint = hash;
}

}  // namespace asr_pipeline

namespace prefix_trim {

std::u32string normalize(std::string_view text) {
  std::u32string out;
  for (char32_t c : text::decode(text)) {
    if (auto k = kept(c)) out.push_back(*k);
  }
  return out;
}

std::string join_text(std::string_view a, std::string_view b) {
  const std::u32string left = text::decode(a);
  const std::u32string right = text::decode(b);
  std::u32string_view l(left), r(right);
  while (!l.empty() && kavrel::text::is_white_space(l.back())) l.remove_suffix(1);
  while (!r.empty() && kavrel::text::is_white_space(r.front())) r.remove_prefix(1);
  if (l.empty()) return text::encode(r);
  if (r.empty()) return text::encode(l);
  std::u32string out(l);
  // A blank is left out only when both sides belong to scripts written without them, so Chinese
  // followed by an English word still gets one.
  if (!(text::is_no_space_script(l.back()) && text::is_no_space_script(r.front()))) out.push_back(U' ');
  out.append(r);
  return text::encode(out);
}

Audibility is_audible(std::span<const float> samples) {
  const std::size_t frames = samples.size() / kFrame;
  if (frames < 5) return {};
  // The remainder is skipped at the front, so that the frames line up with the newest samples.
  const std::size_t skip = samples.size() - frames * kFrame;
  std::vector<double> levels(frames);
  for (std::size_t i = 0; i < frames; ++i) levels[i] = frame_rms(samples.subspan(skip + i * kFrame, kFrame));
  std::sort(levels.begin(), levels.end());
  // The 90th percentile ignores a few loud clicks: with 10 frames the index is 8, the second
  // loudest.
  const auto level = static_cast<float>(levels[static_cast<std::size_t>(static_cast<double>(frames - 1) * 0.9)]);
  return {level >= 0.001F, level};
}

TrimAnchor new_anchor(std::u32string norm, bool no_space, std::uint64_t window_start, std::uint64_t cut) {
  TrimAnchor a;
  const std::size_t keep = std::min<std::size_t>(norm.size(), no_space ? 5 : 10);
  // The tail must be copied before norm is moved away on the next line.
  a.tail = norm.substr(norm.size() - keep);
  a.text = std::move(norm);
  a.window_start = window_start;
  a.cut = cut;
  return a;
}

// Looks for the anchor's tail in a new decode and records the text up to it as a sighting. Returns
// false when the anchor should be dropped: on its ninth check, on its third miss in a row, or when
// it belongs to another window.
bool track_anchor(std::uint64_t window_start, std::u32string_view norm, std::string_view text, TrimAnchor& a) {
  if (a.window_start != window_start) return false;
  ++a.checks;
  auto miss = [&] {
    ++a.misses;
    return a.misses < kMaxMisses && a.checks < kMaxChecks;
  };
  const std::size_t w = a.tail.size();
  const std::size_t x = a.text.size();
  const std::size_t n = norm.size();
  // The match may drift by a fifth of the anchor's length, but by at least 4 characters: a length
  // of 50 allows 10, a length of 12 allows 4.
  const std::size_t tol = std::max<std::size_t>(4, x / 5);
  if (w == 0 || w > n) return miss();

  auto distance = [&](std::size_t end) { return end > x ? end - x : x - end; };
  std::optional<std::size_t> chosen;  // end of the chosen match
  for (std::size_t i = 0; i + w < n; ++i) {
    if (norm.compare(i, w, a.tail) != 0) continue;
    const std::size_t d = distance(i + w);
    if (d > tol) continue;
    if (!chosen || d < distance(*chosen)) chosen = i + w;
  }
  if (norm.compare(n - w, w, a.tail) == 0) {
    const std::size_t d = distance(n);
    if (d <= tol && (!chosen || d < distance(*chosen))) chosen = n;
  }
  if (!chosen) return miss();
  const std::size_t s = *chosen;
  // The decode stops right at the tail, so no following words confirm the boundary yet. This
  // counts as neither a sighting nor a miss.
  if (s == n) return a.misses < kMaxMisses && a.checks < kMaxChecks;

  // Byte position right after the s-th kept character of the decode's text.
  const std::u32string chars = text::decode(text);
  std::size_t p = 0;  // index into chars
  for (std::size_t seen = 0; p < chars.size() && seen < s; ++p) {
    if (kept(chars[p])) ++seen;
  }
  const char32_t before = p > 0 ? chars[p - 1] : U'\0';
  const bool has_next = p < chars.size();
  // A tail ending in cat must not match inside cats; only scripts without blanks may be cut
  // between two letters.
  if (has_next && !text::is_no_space_script(before) && !text::is_no_space_script(chars[p]) &&
      text::is_alnum(chars[p])) {
    return miss();  // the tail ended inside a word
  }
  while (p < chars.size() && !text::is_alnum(chars[p]) && !kavrel::text::is_white_space(chars[p])) ++p;
  std::size_t end = p;
  while (end > 0 && kavrel::text::is_white_space(chars[end - 1])) --end;
  // The normalized prefix is what sightings are compared by, while the encoded text keeps the case
  // and punctuation that a commit will show.
  a.sightings.push_back(Hypothesis{std::vector<std::uint32_t>(norm.begin(), norm.begin() + static_cast<std::ptrdiff_t>(s)),
                                   text::encode(std::u32string_view(chars).substr(0, end))});
  a.misses = 0;
  return a.checks < kMaxChecks;
}

TrimOutcome observe(PrefixTrimState& s, std::uint64_t window_start, std::span<const float> samples,
                    std::string_view text, bool has_confidence, std::optional<std::string_view> language,
                    float confidence) {
  const std::uint64_t window_end = window_start + samples.size();
  const Audibility audible = is_audible(samples);
  if (audible.audible) s.audible_level = audible.level;

  // Runs once, on the first decode after a commit. A changed base language, or a confidence that
  // collapses, suggests the cut was bad.
  if (s.verify_pending) {
    s.verify_pending = false;
    bool roll_back = false;
    if (!s.commits.empty() && language && s.commits.back().language &&
        base_code(*language) != base_code(*s.commits.back().language)) {
      roll_back = true;
    }
    if (has_confidence && !s.confidences.empty()) {
      std::vector<float> sorted = s.confidences;
      std::sort(sorted.begin(), sorted.end());
      const float median = sorted[sorted.size() / 2];
      // Both limits must be undercut: with a median of 0.9, a confidence of 0.4 rolls back but 0.5
      // does not.
      if (confidence < 0.6F && confidence < 0.5F * median) roll_back = true;
    }
    if (roll_back && !s.commits.empty()) {
      s.commits.pop_back();
      // The next window must start at the previous cut again. Anchors are dropped because they
      // belong to the undone window, and a second rollback ends trimming for this recording.
      s.last_cut = s.commits.empty() ? 0 : s.commits.back().cut;
      s.anchors.clear();
      if (++s.rollbacks >= 2) s.disabled = true;
      return TrimOutcome{TrimKind::rolled_back, 0, 0, std::nullopt, std::nullopt};
    }
  }

  TrimOutcome out;
  // Built before any commit below, so the result joins this decode to the text committed earlier
  // and does not count the new prefix twice.
  out.text = join_text(last_commit_text(s), text);
  out.confidence = shown_confidence(s, text, has_confidence, confidence);

  // A decode of a window that does not begin at the last cut still yields text but cannot move the
  // cut.
  if (!s.disabled && window_start == s.last_cut) {
    const std::u32string norm = normalize(text);
    const bool no_space = first_kept_is_no_space(text);
    // After one rollback a third agreeing sighting is required.
    const std::uint64_t min_support = s.rollbacks > 0 ? 3 : 2;
    const std::uint64_t min_chars = no_space ? 4 : 8;
    // The predicate also updates counts and adds sightings, so this pass must come before the
    // search for agreement.
    std::erase_if(s.anchors, [&](TrimAnchor& a) { return !track_anchor(window_start, norm, text, a); });

    std::optional<Consensus> best;
    if (samples.size() >= s.min_window) {
      for (const auto& a : s.anchors) {
        // The cut must lie inside the window and leave at least min_commit samples before it.
        // Among those that qualify, the latest cut wins.
        if (a.cut >= window_end || a.cut < a.window_start + s.min_commit) continue;
        auto c = consensus_hypothesis(min_support, min_chars, a.sightings, a.cut);
        if (c && (!best || c->value >= best->value)) best = std::move(c);
      }
    }
    if (best) {
      s.commits.push_back(TrimCommit{join_text(last_commit_text(s), best->text),
                                     language ? std::optional<std::string>(*language) : std::nullopt,
                                     has_confidence ? std::optional<float>(confidence) : std::nullopt, best->value,
                                     best->token_count});
      s.last_cut = best->value;
      s.anchors.clear();
      s.verify_pending = true;
      out.kind = TrimKind::committed;
      // With a window from 32000 to 80000 and a cut at 72000, the offset is 40000 and 8000 samples
      // remain.
      out.cut_offset = best->value - window_start;
      out.remaining = window_end - best->value;
    } else if (audible.audible && samples.size() >= kFrame) {
      // Counts quiet frames back from the end; a frame is quiet below 12% of the window's own
      // level, so the test adapts to the speaker's loudness.
      std::size_t quiet_frames = 0;
      const std::size_t frames = samples.size() / kFrame;
      while (quiet_frames < frames &&
             frame_rms(samples.subspan(samples.size() - (quiet_frames + 1) * kFrame, kFrame)) <
                 0.12 * static_cast<double>(audible.level)) {
        ++quiet_frames;
      }
      const std::uint64_t quiet = kFrame * quiet_frames;
      const bool seen = std::any_of(s.anchors.begin(), s.anchors.end(),
                                    [&](const TrimAnchor& a) { return a.text == norm; });
      // A pause needs 8 quiet frames, 160 ms. The cut goes in its middle, away from speech on both
      // sides: 3,200 quiet samples before 48000 give 46400. An identical text adds no second
      // anchor, and beyond four the oldest goes.
      if (quiet >= 2'560 && !norm.empty() && !seen) {
        s.anchors.push_back(new_anchor(norm, no_space, window_start, window_end - quiet / 2));
        if (s.anchors.size() > kMaxAnchors) s.anchors.erase(s.anchors.begin());
      }
    }
  }
  if (has_confidence) s.confidences.push_back(confidence);
  return out;
}

Finished finish(PrefixTrimState& s, std::string_view text, bool has_confidence, float confidence) {
  // Text and confidence both read the commits, so they must be computed before the state is
  // cleared.
  Finished f{join_text(last_commit_text(s), text), shown_confidence(s, text, has_confidence, confidence)};
  s.clear();
  return f;
}

std::optional<std::string> stats_summary(const TrimStats& st) {
  if (st.decodes == 0 || st.window_ms.empty()) return std::nullopt;
  std::vector<std::uint32_t> w = st.window_ms;
  std::sort(w.begin(), w.end());
  // Truncates to an existing entry: with 10 windows the median is index 4 and the 95th percentile
  // index 8.
  const auto at = [&](double q) { return w[static_cast<std::size_t>(static_cast<double>(w.size() - 1) * q)]; };
  return fmt::format("commits={} rollbacks={} committed_s={:.1f} decoded_s={:.1f} full_s={:.1f} win_p50_ms={} "
                     "win_p95_ms={}",
                     st.commits, st.rollbacks, static_cast<double>(st.committed_samples) / 16000.0,
                     static_cast<double>(st.decoded_samples) / 16000.0,
                     static_cast<double>(st.full_samples) / 16000.0, at(0.5), at(0.95));
}

}  // namespace prefix_trim
}  // namespace kavrel::asr
