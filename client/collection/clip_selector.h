#pragma once
// Which microphone utterances keep their audio as a training clip. A final is
// captured at once when the engine's confidence gate dropped it, when its
// measured confidence is low, or as the one-in-eight baseline of unmeasured
// finals; every other clip is parked in a small in-memory store from which a
// "bad" verdict on its message can still promote it. Whatever leaves passes a
// sliding budget: 90 s of audio and 120 clips a minute. Clips are the last
// 15 s of the utterance as a 16 kHz mono 16-bit WAV.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavrel::client::collection {

enum class ClipReason : std::uint8_t { LowAsr, LowMt, LenAnomaly, HotwordUncertain, Baseline, ConfGated, UserFlagged };
// "low_asr", "low_mt", "len_anomaly", "hotword_uncertain", "baseline", "conf_gated", "user_flagged"
std::string_view to_text(ClipReason reason) noexcept;

struct ClipFacts {
  std::optional<float> confidence;
  std::optional<std::string> confidence_model;
  bool confidence_measured = false;
};

struct SelectedClip {
  std::vector<std::uint8_t> wav;
  std::string language;
  std::string clip_id;
  float confidence = 0;
};

struct ClipOutcome {
  enum class Kind : std::uint8_t { Captured, Parked, Empty };
  Kind kind = Kind::Empty;
  std::optional<SelectedClip> clip;  // Captured
  ClipReason reason = ClipReason::Baseline;
};

inline constexpr std::size_t kClipMaxPcmBytes = 480'000;
inline constexpr std::size_t kMaxParked = 12;
inline constexpr std::size_t kMaxParkedBytes = 8 * 1024 * 1024;
inline constexpr double kBudgetSeconds = 90.0;
inline constexpr std::size_t kBudgetPassages = 120;
inline constexpr std::chrono::seconds kBudgetWindow{60};

class ClipSelector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ClipSelector(Clock now = {});

  ClipOutcome select(std::span<const std::uint8_t> pcm, const ClipFacts& facts, bool conf_gated, std::string language,
                     std::string clip_id, std::string owner);
  // The parked clip `clip_id` of the account `user_id`, when the budget lets it through.
  std::optional<SelectedClip> promote(std::string_view clip_id, std::string_view user_id);
  void drop_parked(std::string_view clip_id);
  void clear_parked();
  bool try_spend(float seconds);
  std::size_t parked_count() const;

 private:
  struct Parked {
    std::string owner;
    SelectedClip clip;
  };
  void park(Parked p);

  Clock now_;
  std::mutex budget_m_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, float>> passages_;
  std::atomic<std::uint64_t> sampled_{0};
  mutable std::mutex parked_m_;
  std::deque<Parked> parked_;
};

namespace clips {
// A 44-byte RIFF header (PCM, mono, 16 kHz, 16-bit) and the bytes unchanged.
std::vector<std::uint8_t> wav_from_s16le(std::span<const std::uint8_t> pcm);
}  // namespace clips

}  // namespace kavrel::client::collection
