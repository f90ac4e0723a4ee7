#pragma once
// Prefix trimming of long utterances. While a speaker keeps talking the
// pipeline decodes the growing utterance again and again; once the decoded
// window is long enough, a pause whose preceding text stayed the same over
// several decodes is "committed" and later decodes start at that pause. Each
// result shows the committed text followed by the text of the rest. A first
// decode after a cut that looks worse (confidence drops sharply, or the
// language changes) rolls the commit back. Positions are absolute samples of
// the utterance at 16 kHz.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/text/stream_helpers.h"

namespace kavrel::asr {

struct TrimCommit {
  std::string text;                     // the whole committed text up to this cut
  std::optional<std::string> language;  // of the decode that led to the commit
  std::optional<float> confidence;
  std::uint64_t cut = 0;
  std::uint64_t weight = 0;  // normalised characters added by this commit
};

struct TrimAnchor {
  std::u32string text;  // normalised characters of the decode that made it
  std::u32string tail;  // its last 5 (no-space script) or 10 characters
  std::vector<Hypothesis> sightings;  // tokens: normalised prefix; text: the decode's own text
  std::uint64_t window_start = 0;
  std::uint64_t cut = 0;  // middle of the pause that ended its window
  std::uint64_t misses = 0;
  std::uint64_t checks = 0;
};

struct PrefixTrimState {
  bool active = false;
  std::uint64_t fingerprint = 0;
  std::vector<TrimCommit> commits;
  std::vector<TrimAnchor> anchors;
  std::vector<float> confidences;
  std::optional<float> audible_level;
  std::uint64_t min_commit = 24'000;  // 1.5 s between an anchor's window start and its cut
  std::uint64_t min_window = 96'000;  // 6 s: shorter windows never commit
  std::uint64_t last_cut = 0;
  std::uint32_t rollbacks = 0;
  bool verify_pending = false;
  bool disabled = false;

  // Forgets the utterance; the two limits stay.
  void clear();
};

enum class TrimKind { committed, rolled_back, unchanged };

struct TrimOutcome {
  TrimKind kind = TrimKind::unchanged;
  std::uint64_t cut_offset = 0;  // committed: the cut relative to the window start
  std::uint64_t remaining = 0;   // committed: samples of the window after the cut
  std::optional<std::string> text;
  std::optional<float> confidence;
};

struct TrimStats {
  std::vector<std::uint32_t> window_ms;
  std::uint64_t decodes = 0;
  std::uint64_t decoded_samples = 0;
  std::uint64_t full_samples = 0;
  std::uint64_t commits = 0;
  std::uint64_t committed_samples = 0;
  std::uint64_t rollbacks = 0;
};

namespace asr_pipeline {
// Ties the state to the utterance whose samples these are (called every step).
void audio_fingerprint(PrefixTrimState& state, std::span<const float> utterance);
// SipHash-1-3 (key 0, 0) of min(n, 1600) as u64 LE, then the bit patterns of
// those first samples as u32 LE.
std::uint64_t fingerprint_of(std::span<const float> utterance);
}  // namespace asr_pipeline

namespace prefix_trim {

struct Audibility {
  bool audible = false;
  float level = 0.0F;  // 90th-percentile RMS of the 20 ms frames
};

// Kept characters (letters and digits), each lower-cased to one character.
std::u32string normalize(std::string_view text);
// a and b with one blank between them, none between two no-space-script characters.
std::string join_text(std::string_view a, std::string_view b);
// At least five 20 ms frames (aligned to the end) and a 90th-percentile level >= 0.001.
Audibility is_audible(std::span<const float> samples);

TrimAnchor new_anchor(std::u32string norm, bool no_space, std::uint64_t window_start, std::uint64_t cut);
// Looks for the anchor's tail in a new decode; false when the anchor is to be dropped.
bool track_anchor(std::uint64_t window_start, std::u32string_view norm, std::string_view text, TrimAnchor& anchor);

// One decode of the window starting at `window_start`.
TrimOutcome observe(PrefixTrimState& state, std::uint64_t window_start, std::span<const float> samples,
                    std::string_view text, bool has_confidence, std::optional<std::string_view> language,
                    float confidence);

struct Finished {
  std::string text;
  std::optional<float> confidence;
};
// The final decode of the utterance: the joined text; the state is cleared.
Finished finish(PrefixTrimState& state, std::string_view text, bool has_confidence, float confidence);

std::optional<std::string> stats_summary(const TrimStats& stats);

}  // namespace prefix_trim
}  // namespace kavrel::asr
