#pragma once
// Recognition controllers: between a stream's recognizer and the code feeding
// its audio. The online one drives a streaming recognizer step by step; the
// offline one buffers the utterance and re-decodes it with a whole-buffer
// recognizer.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/asr/recognizers/sherpa_recognizer.h"

namespace kavrel::asr {

struct ControllerFinal {
  std::vector<float> audio;
  std::string text;
};

class AsrController {
 public:
  virtual ~AsrController() = default;
  virtual std::optional<std::string> accept_waveform(std::span<const float> samples) = 0;
  virtual ControllerFinal finalize() = 0;
  virtual void reset() = 0;
  virtual std::optional<std::string> partial_text() const = 0;
  virtual std::optional<float> last_confidence() const = 0;
  virtual std::optional<TokenDetails> last_tokens() const = 0;
  // The recognizer cannot be used again (a streaming Paraformer that lost its stream).
  virtual bool unusable() const { return false; }
  // The language the last decode was made in, where the recognizer says (Whisper:
  // the lane's language, or the one it detected); none otherwise.
  virtual std::optional<std::string> last_language() const { return std::nullopt; }
};

namespace controllers {
// The text of a final: the interim wins only when both are non-empty, the final
// is shorter in bytes and not a byte prefix of the interim.
std::string pick_final_text(const std::string& interim, const std::string& final_text);
// Online controller when the model id contains "streaming_zipformer", else offline.
std::unique_ptr<AsrController> wrap_recognizer(SherpaRecognizer recognizer);
}  // namespace controllers

class OnlineController final : public AsrController {
 public:
  explicit OnlineController(SherpaRecognizer recognizer) : recognizer_(std::move(recognizer)) {}
  std::optional<std::string> accept_waveform(std::span<const float> samples) override;
  ControllerFinal finalize() override;
  void reset() override;
  std::optional<std::string> partial_text() const override;
  std::optional<float> last_confidence() const override;
  std::optional<TokenDetails> last_tokens() const override;
  bool unusable() const override { return recognizer_.unusable(); }

 private:
  void decode_ready();
  std::string current_text();
  void reset_stream();
  SherpaRecognizer recognizer_;
  std::vector<float> audio_;
  std::string last_partial_;
  std::uint64_t fed_ = 0;
};

namespace offline_controller {
// Sample ranges covering the buffer, cut at quiet points.
std::vector<std::pair<std::uint64_t, std::uint64_t>> split_segments(std::span<const float> samples,
                                                                    std::uint32_t sample_rate,
                                                                    std::uint64_t min_parts);
double min_segment_seconds();
}  // namespace offline_controller

// Interims every 0.5 s of new audio. The Fast Conformer and Whisper decode the
// whole utterance each time (Whisper cannot continue a text from a later
// piece); the others decode the new audio and append its text. A Whisper
// utterance with under 0.3 s of heard audio gets no text (Whisper makes words
// up for it), and one over 28 s is decoded in pieces for its final.
//
// Whisper's interims are paced by what they cost: the next one waits for at
// least 2.5 times the last decode's wall time of new audio (audio arrives in
// real time, so the recognizer is idle at least 1.5 times as long as it was
// busy, however loaded the processors are), it decodes the heard range only
// (the utterance without its leading and trailing zeros) padded with 2 s of
// silence where the final gets the whole 30 s window, and none is made
// while only silence has arrived since the last one, so the final never
// waits behind an interim of the trailing silence. The pace carries over to the
// next utterance: on a busy machine a short one gets no interim at all, and its
// final does not wait behind one. An interim with no text is not given.
class OfflineController final : public AsrController {
 public:
  explicit OfflineController(SherpaRecognizer recognizer);
  std::optional<std::string> accept_waveform(std::span<const float> samples) override;
  ControllerFinal finalize() override;
  void reset() override;
  std::optional<std::string> partial_text() const override;
  std::optional<float> last_confidence() const override;
  std::optional<TokenDetails> last_tokens() const override { return std::nullopt; }
  bool unusable() const override { return recognizer_.unusable(); }
  std::optional<std::string> last_language() const override;
  // The wall time of the last decode, in seconds (0 before one).
  double last_decode_seconds() const noexcept { return last_decode_seconds_; }

 private:
  std::string transcribe(std::span<const float> samples);
  // Whether enough new audio has arrived for the next interim.
  bool interim_due() const;
  std::optional<float> recorded_confidence() const;
  // A Whisper utterance whose heard audio (its samples from the first to the
  // last non-zero one) is under 0.3 s.
  bool too_short_for_whisper() const;
  SherpaRecognizer recognizer_;
  std::vector<float> audio_;
  std::string text_;
  bool confidence_known_ = false;
  std::optional<float> confidence_;
  std::uint64_t decoded_upto_ = 0;
  // Whisper: where the heard range ended at the last interim, and the last decode's wall time.
  std::uint64_t heard_upto_ = 0;
  double last_decode_seconds_ = 0.0;
  std::uint32_t sample_rate_ = 16000;
  bool whisper_ = false;
  bool one_shot_ = false;
};

}  // namespace kavrel::asr
