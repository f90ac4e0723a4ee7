/*
 * Turns incoming audio samples into interim texts and one final text per utterance, using a
 * SherpaRecognizer owned by one of two controllers. Both gather samples in audio_, report interims
 * from accept_waveform, and hand audio and text over in finalize, which empties them for the next
 * utterance. The online one feeds new samples to a live stream and drains it; the offline one runs
 * batch decodes once enough new audio has gathered, and may decode a final whole, padded or in
 * segments. The positions fed_, decoded_upto_ and heard_upto_ index into audio_, so they must
 * return to zero whenever it is emptied.
 */
#include "engine/asr/recognizers/controllers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ranges>
#include <vector>

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/log/log.h"
#include "core/log/redacted.h"

namespace kavrel::asr {
namespace {

// A final longer than this skips the whole-utterance decode and goes straight to segments;
// one-shot models are not subject to it.
constexpr double kOneShotSeconds = 12.0;
// Whisper makes words up for audio with next to nothing in it: no interim is
// decoded under this much heard audio, and a final under it is read padded to it.
constexpr double kWhisperMinSeconds = 0.3;
// Whisper reads at most 30 s at once (sherpa-onnx drops the rest); a longer
// final is decoded in pieces and its interims stop growing.
constexpr double kWhisperMaxSeconds = 28.0;
// Longest segment split_segments aims for. A final of a model that is not one-shot also gets a
// second, segmented decode when it is longer than this.
constexpr double kMaxSegmentSeconds = 6.0;
constexpr double kMinSegmentSeconds = 1.8;
constexpr double kSearchWindowSeconds = 0.1;
constexpr double kInterimSeconds = 0.5;
// Whisper's next interim waits for this many times the last decode's wall time of new audio.
constexpr double kInterimPaceFactor = 2.5;
// Whisper's interims pad the heard audio with this much silence, not to the
// whole 30 s window: its encoder then costs a third or less, and short
// windows with 2 s after the words read them as the whole window does (1 s
// after them sometimes does not).
constexpr std::size_t kInterimTailFrames = 200;

// Unicode scalar values; with `skip_space`, White_Space ones are not counted.
std::uint64_t count_chars(std::string_view text, bool skip_space) {
  std::uint64_t n = 0;
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(text.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(text.data(), i, len, c);
    // U8_NEXT gives a negative value for malformed bytes. The c >= 0 test keeps that out of the
    // property lookup, and the bad sequence still counts as one character.
    if (skip_space && c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) continue;
    ++n;
  }
  return n;
}

// NaN stands for "no confidence" here and becomes an empty optional, so it cannot leak into
// comparisons or the weighted mean in finalize.
std::optional<float> known(float value) {
  if (std::isnan(value)) return std::nullopt;
  return value;
}

// The samples from the first to the last non-zero one, as [begin, end): the
// utterance without the zeros the pipeline pads a final with (and gates
// near-silence to). Empty (0, 0) when every sample is zero.
std::pair<std::uint64_t, std::uint64_t> heard_range(std::span<const float> samples) {
  auto nonzero = [](float x) { return x != 0.0f; };
  const auto first = std::ranges::find_if(samples, nonzero);
  if (first == samples.end()) return {0, 0};
  // Searching backwards yields a reverse iterator whose base() is already one past the last
  // non-zero sample: {0, 0, 0.2, 0, -0.1, 0} gives [2, 5).
  const auto last = std::ranges::find_if(samples | std::views::reverse, nonzero);
  return {static_cast<std::uint64_t>(std::distance(samples.begin(), first)),
          static_cast<std::uint64_t>(std::distance(samples.begin(), last.base()))};
}

// Zeros between the two ends count as heard, so a pause inside the words does not shorten the
// result.
std::uint64_t heard_samples(std::span<const float> samples) {
  const auto [begin, end] = heard_range(samples);
  return end - begin;
}

void append_spaced(std::string& joined, const std::string& piece) {
  if (piece.empty()) return;
  if (!joined.empty()) joined += ' ';
  joined += piece;
}

}  // namespace

namespace controllers {

// Lengths are compared in bytes. With the interim "hello world", a final "world" is replaced by
// the interim, while "hello" stands because the interim starts with it. An empty final also
// stands, whatever the interim was.
std::string pick_final_text(const std::string& interim, const std::string& final_text) {
  if (!interim.empty() && !final_text.empty() && final_text.size() < interim.size() && !interim.starts_with(final_text)) {
    // Recognised text stays out of the log: only its length is shown.
    log::warn("[ASR] Final text shorter than interim, using interim: final=\"{}\" interim=\"{}\"",
              log::Redacted(final_text), log::Redacted(interim));
    return interim;
  }
  return final_text;
}

std::unique_ptr<AsrController> wrap_recognizer(SherpaRecognizer recognizer) {
  // The substring may sit anywhere in the id, so "streaming_zipformer_en_int8" gets the online
  // controller; an id without it is handled by batch decodes.
  if (recognizer.model_id().find("streaming_zipformer") != std::string::npos) {
    return std::make_unique<OnlineController>(std::move(recognizer));
  }
  return std::make_unique<OfflineController>(std::move(recognizer));
}

}  // namespace controllers

// ---- online -----------------------------------------------------------------

void OnlineController::decode_ready() {
  while (recognizer_.is_ready()) recognizer_.decode();
}

std::string OnlineController::current_text() { return recognizer_.current_text(); }

void OnlineController::reset_stream() {
  if (recognizer_.is_streaming()) (void)recognizer_.reset_stream();
}

std::optional<std::string> OnlineController::accept_waveform(std::span<const float> samples) {
  audio_.insert(audio_.end(), samples.begin(), samples.end());
  // An empty chunk adds nothing to feed, but the stream is still drained and the text compared
  // below.
  if (audio_.size() > fed_) {
    recognizer_.accept_waveform(std::span<const float>{audio_}.subspan(fed_));
    fed_ = audio_.size();
  }
  decode_ready();
  std::string text = current_text();
  // Callers hear of a text only when it differs from the last one reported, including a change
  // back to empty.
  if (text == last_partial_) return std::nullopt;
  last_partial_ = text;
  return text;
}

ControllerFinal OnlineController::finalize() {
  // The interim is saved before the stream is flushed, because pick_final_text compares it with
  // what the last decode makes of the complete audio.
  const std::string interim = last_partial_;
  if (recognizer_.is_streaming()) recognizer_.input_finished();
  decode_ready();
  std::string text = controllers::pick_final_text(interim, current_text());
  ControllerFinal result{std::move(audio_), std::move(text)};
  // A moved-from vector has an unspecified value, so it is cleared explicitly. The stream is reset
  // last, after its text has been read.
  audio_.clear();
  last_partial_.clear();
  fed_ = 0;
  reset_stream();
  return result;
}

void OnlineController::reset() {
  audio_.clear();
  last_partial_.clear();
  fed_ = 0;
  reset_stream();
}

std::optional<std::string> OnlineController::partial_text() const {
  if (last_partial_.empty()) return std::nullopt;
  return last_partial_;
}

std::optional<float> OnlineController::last_confidence() const { return known(recognizer_.last_confidence()); }

std::optional<TokenDetails> OnlineController::last_tokens() const {
  auto* z = recognizer_.zipformer();
  return z != nullptr ? z->last_token_details() : std::nullopt;
}

// ---- offline ----------------------------------------------------------------

namespace offline_controller {

// Keeping the minimum at or below half the cap means audio longer than the cap can be cut in two
// without either part falling under the minimum. With 1.8 s against a half cap of 3 s, no clamping
// takes place.
double min_segment_seconds() {
  static const double value = [] {
    if (kMinSegmentSeconds > kMaxSegmentSeconds / 2) {
      log::warn("[ASR] offline min segment {}s exceeds half the cap; clamping to {}s", kMinSegmentSeconds,
                kMaxSegmentSeconds / 2);
      return kMaxSegmentSeconds / 2;
    }
    return kMinSegmentSeconds;
  }();
  return value;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> split_segments(std::span<const float> samples,
                                                                    std::uint32_t rate, std::uint64_t min_parts) {
  const std::uint64_t len = samples.size();
  const auto max_seg = static_cast<std::uint64_t>(kMaxSegmentSeconds * rate);
  const std::uint64_t min_seg = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(min_segment_seconds() * rate));
  const std::uint64_t win = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kSearchWindowSeconds * rate));
  // Fewest parts that respect the cap, unless the minimum length allows fewer still; min_parts
  // overrides both. 14 s at 16 kHz is 224000 samples: by_min is 7, by_max is 3, so n is 3.
  const std::uint64_t by_min = std::max(min_parts, len / min_seg);
  const std::uint64_t by_max = std::max(min_parts, max_seg == 0 ? 1 : (len + max_seg - 1) / max_seg);
  const std::uint64_t n = std::min(by_min, by_max);
  if (n < 2) return {{0, len}};
  // Unsigned subtraction that stops at zero; a plain a - b would wrap to a huge bound when the
  // remaining parts could hold more than the audio.
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  std::vector<std::uint64_t> b{0};
  const double ideal = static_cast<double>(len) / static_cast<double>(n);
  for (std::uint64_t i = 1; i < n; ++i) {
    const std::uint64_t prev = b.back();
    const std::uint64_t rem = n - i;
    // A cut before lo would leave more than the remaining parts can hold, and one after hi would
    // leave them under the minimum. In the 14 s example the first cut must lie between 32000 and
    // 96000, with the ideal at 74666.
    const std::uint64_t lo = std::max(prev + min_seg, sub(len, rem * max_seg));
    const std::uint64_t hi = std::min(prev + max_seg, sub(len, rem * min_seg));
    const auto target = static_cast<std::uint64_t>(ideal * static_cast<double>(i));
    std::uint64_t cut;
    if (lo >= hi) {
      // No room to choose: take the earliest allowed point, held one window away from the end. 3.6
      // s at 16 kHz in two parts has lo and hi both at 28800 and is cut exactly there.
      cut = std::min(std::max(prev + win, lo), sub(len, win));
    } else if (lo + win > hi) {
      // The range is narrower than one search window, so there are no energies to compare and the
      // even split is used within the bounds.
      cut = std::clamp(target, lo, hi);
    } else {
      std::optional<std::uint64_t> best;
      double best_energy = 0;
      // Looks for the quietest window and cuts in its middle, to avoid splitting a word. Equal
      // energies, as in a stretch of zeros, go to the candidate nearer the even split.
      for (std::uint64_t p = lo; p + win <= hi; p += win) {
        double energy = 0;
        for (std::uint64_t k = p; k < p + win; ++k) energy += static_cast<double>(samples[k]) * samples[k];
        const std::uint64_t candidate = p + win / 2;
        auto distance = [&](std::uint64_t c) { return c > target ? c - target : target - c; };
        if (!best) {
          // A NaN energy must not become the first best, since no later energy would compare as
          // smaller. If all windows are NaN, the even split below is used.
          if (!std::isnan(energy)) best = candidate, best_energy = energy;
        } else if (energy < best_energy || (energy == best_energy && distance(candidate) < distance(*best))) {
          best = candidate, best_energy = energy;
        }
      }
      cut = best ? *best : std::clamp(target, lo, hi);
    }
    b.push_back(cut);
  }
  b.push_back(len);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::size_t k = 0; k + 1 < b.size(); ++k) ranges.emplace_back(b[k], b[k + 1]);
  return ranges;
}

}  // namespace offline_controller

// The later initialisers read the member recognizer_, because the parameter has been moved from.
// They rely on recognizer_ being declared before whisper_, and whisper_ before one_shot_.
OfflineController::OfflineController(SherpaRecognizer recognizer)
    : recognizer_(std::move(recognizer)),
      whisper_(recognizer_.offline() != nullptr && recognizer_.offline()->is_whisper()),
      one_shot_(whisper_ || recognizer_.model_id().starts_with("fast_conformer_")) {}

bool OfflineController::too_short_for_whisper() const {
  return whisper_ && static_cast<double>(heard_samples(audio_)) < kWhisperMinSeconds * sample_rate_;
}

// A failed decode is logged and returned as empty text, so callers cannot tell it from silence.
// The wall time is recorded either way, since interim_due paces Whisper by it.
std::string OfflineController::transcribe(std::span<const float> samples) {
  const auto start = std::chrono::steady_clock::now();
  auto text = recognizer_.transcribe(static_cast<std::int32_t>(sample_rate_), samples);
  last_decode_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!text) {
    log::error("Batch transcription error: {}", text.error().text());
    return {};
  }
  return std::move(*text);
}

std::optional<float> OfflineController::recorded_confidence() const { return known(recognizer_.last_confidence()); }

// A Whisper decode that took 0.4 s asks for 1 s of new audio before the next one; one that took
// 0.1 s falls back to the 0.5 s floor. The unsigned subtraction needs decoded_upto_ never to
// exceed the size of audio_.
bool OfflineController::interim_due() const {
  const double rate = sample_rate_;
  double wait = kInterimSeconds;
  if (whisper_) wait = std::max(wait, kInterimPaceFactor * last_decode_seconds_);
  return static_cast<double>(audio_.size() - decoded_upto_) >= wait * rate;
}

std::optional<std::string> OfflineController::accept_waveform(std::span<const float> samples) {
  // New audio makes the stored final confidence stale, so last_confidence goes back to asking the
  // recognizer.
  confidence_known_ = false;
  audio_.insert(audio_.end(), samples.begin(), samples.end());
  if (!interim_due()) return std::nullopt;
  if (whisper_ && (too_short_for_whisper() || static_cast<double>(audio_.size()) > kWhisperMaxSeconds * sample_rate_)) {
    // Nothing yet that Whisper would not make words up for, or more than it reads: no new interim.
    decoded_upto_ = audio_.size();
    return std::nullopt;
  }
  if (whisper_) {
    const auto [begin, end] = heard_range(audio_);
    decoded_upto_ = audio_.size();
    // Only silence since the last interim: its text stands.
    if (end <= heard_upto_) return std::nullopt;
    heard_upto_ = end;
    auto* offline = recognizer_.offline();
    // Both settings cover this one interim decode and are undone right after it; finalize sets
    // neither and would otherwise inherit a window sized for a shorter utterance.
    offline->set_whisper_window((end - begin) / whisper::kHop + kInterimTailFrames);
    offline->set_whisper_interim(true);
    std::string text = transcribe(std::span<const float>{audio_}.subspan(begin, end - begin));
    offline->set_whisper_interim(false);
    offline->set_whisper_window(std::nullopt);
    // Nothing heard in it yet (Whisper's no-speech rule): no interim, the last one's text stands.
    if (text.empty()) return std::nullopt;
    text_ = std::move(text);
    return text_;
  }
  // One-shot models reread the whole utterance and replace the text; the others decode just the
  // samples since the last interim and append. That joined text is a rough preview: finalize uses
  // it for its length alone.
  if (one_shot_) {
    text_ = transcribe(audio_);
  } else {
    append_spaced(text_, transcribe(std::span<const float>{audio_}.subspan(decoded_upto_)));
  }
  decoded_upto_ = audio_.size();
  return text_;
}

ControllerFinal OfflineController::finalize() {
  const std::uint64_t len = audio_.size();
  const double rate = sample_rate_;
  std::string final_text;
  std::optional<float> confidence;
  if (too_short_for_whisper()) {
    // A one-syllable callout is speech too: Whisper reads it padded with silence to the least it
    // reads, and the confidence gate judges what it made of it. Only nothing heard at all (the
    // gate's zeros) is given no text.
    const std::uint64_t heard = heard_samples(audio_);
    if (heard > 0) {
      std::vector<float> padded(audio_);
      const auto least = static_cast<std::size_t>(kWhisperMinSeconds * rate);
      // Zeros around the words may already make the buffer long enough, in which case it is read
      // as it is.
      if (padded.size() < least) padded.resize(least, 0.0f);
      final_text = transcribe(padded);
      confidence = recorded_confidence();
      log::info("[ASR] Whisper final of {:.2f}s heard audio (under {:.1f}s) decoded padded to {:.2f}s: {} chars",
                static_cast<double>(heard) / rate, kWhisperMinSeconds, static_cast<double>(padded.size()) / rate,
                count_chars(final_text, true));
    }
  } else if (whisper_ && static_cast<double>(len) > kWhisperMaxSeconds * rate) {
    // No confidence is set on this path, so last_confidence reports none for such a final.
    const auto ranges = offline_controller::split_segments(audio_, sample_rate_, 2);
    for (const auto& [start, end] : ranges) {
      const auto piece = std::span<const float>{audio_}.subspan(start, end - start);
      if (static_cast<double>(heard_samples(piece)) >= kWhisperMinSeconds * rate) {
        append_spaced(final_text, transcribe(piece));
      }
    }
    log::info("[ASR] Long Whisper final decoded in {} segments over {:.1f}s", ranges.size(),
              static_cast<double>(len) / rate);
  } else if (one_shot_) {
    final_text = transcribe(audio_);
    if (whisper_) confidence = recorded_confidence();
  } else {
    const bool forced = len > static_cast<std::uint64_t>(kOneShotSeconds * rate);
    std::string one_shot;
    bool segmented = forced;
    if (!forced) {
      one_shot = transcribe(audio_);
      // Taken before any segment is decoded, because each further decode can replace the
      // recognizer's value, and the one-shot text may still be the one kept.
      confidence = recorded_confidence();
      const std::uint64_t text_chars = count_chars(text_, false);
      // A second decode needs at least 3.6 s, enough for two minimum segments, and either more
      // than 6 s of audio or a one-shot text that looks cut off. Against 40 interim characters, 27
      // trigger it (2700 < 2800) and 28 do not.
      segmented = len >= 2 * static_cast<std::uint64_t>(offline_controller::min_segment_seconds() * rate) &&
                  (len > static_cast<std::uint64_t>(kMaxSegmentSeconds * rate) ||
                   (text_chars > 0 && 100 * count_chars(one_shot, false) < 70 * text_chars));
    }
    final_text = one_shot;
    if (segmented) {
      const auto ranges = offline_controller::split_segments(audio_, sample_rate_, 2);
      std::string joined, summary;
      double weighted = 0, weight = 0;
      for (const auto& [start, end] : ranges) {
        if (end <= start) continue;
        std::string piece = transcribe(std::span<const float>{audio_}.subspan(start, end - start));
        append_spaced(joined, piece);
        if (!summary.empty()) summary += ' ';
        summary += fmt::format("{:.1f}s/{}c", static_cast<double>(end - start) / rate, count_chars(piece, false));
        if (auto c = recorded_confidence()) {
          // Confidence is weighted by segment length: 2 s at 0.9 and 4 s at 0.6 give 0.7. Segments
          // without a value are left out of both sums rather than counted as zero.
          weighted += static_cast<double>(*c) * static_cast<double>(end - start);
          weight += static_cast<double>(end - start);
        }
      }
      const std::uint64_t h = count_chars(joined, true);
      const std::uint64_t p = forced ? 0 : count_chars(one_shot, true);
      // The segments must bring at least a fifth more non-space characters to replace the
      // one-shot: against 50, 60 are taken and 59 are not. An empty one-shot loses to any text,
      // and a forced split is taken even when empty.
      const bool take = forced || (h > 0 && 100 * h >= 120 * p);
      log::info("[ASR] {}: {} segments over {:.1f}s [{}] {} -> {}c ({})",
                forced ? "Long final decoded in segments" : "Truncated final re-decoded", ranges.size(),
                static_cast<double>(len) / rate, summary, forced ? std::string{"one-shot skipped"} : fmt::format("{}c", p),
                h, forced ? "segments" : take ? "taken" : "kept one-shot");
      if (take) {
        final_text = std::move(joined);
        confidence = weight > 0 ? std::optional<float>{static_cast<float>(weighted / weight)} : std::nullopt;
      }
    }
  }
  ControllerFinal result{std::move(audio_), std::move(final_text)};
  audio_.clear();
  decoded_upto_ = 0;
  heard_upto_ = 0;
  text_.clear();
  // Marks the stored value as the answer even when it is empty, so a final without confidence does
  // not pick up whatever the recognizer recorded last.
  confidence_known_ = true;
  confidence_ = confidence;
  return result;
}

// The last decode time is left alone here and in finalize, so it also paces the first Whisper
// interim of the next utterance.
void OfflineController::reset() {
  audio_.clear();
  text_.clear();
  decoded_upto_ = 0;
  heard_upto_ = 0;
  confidence_known_ = false;
  confidence_.reset();
}

std::optional<std::string> OfflineController::partial_text() const {
  if (text_.empty()) return std::nullopt;
  return text_;
}

std::optional<std::string> OfflineController::last_language() const {
  const auto* offline = recognizer_.offline();
  if (offline == nullptr || offline->last_language().empty()) return std::nullopt;
  return offline->last_language();
}

std::optional<float> OfflineController::last_confidence() const {
  return confidence_known_ ? confidence_ : recorded_confidence();
}

}  // namespace kavrel::asr
