#pragma once
// How the audio router learns whether a stream's utterances are to be checked
// for game-character speech, how often, what the verdict on one utterance is,
// and when to forget the running match. `GamingUtteranceFilter` answers from
// the gaming-mode manager at the moment of each call and keeps no state of its
// own. Every operation may be called from any thread at any time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace kavrel::game {

class GamingModeManager;

// The kind of an audio stream as the router describes it.
enum class StreamKind : std::uint8_t {
  Microphone = 0,  // stream 0
  Desktop = 1,     // stream 1 or 2, a source that is not the game's own audio
  GameStream = 2,  // stream 1 or 2, the game's own isolated audio
};

struct StreamRef {
  std::uint32_t stream = 0;
  StreamKind kind = StreamKind::Microphone;
};

struct UtteranceCheck {
  const StreamRef& stream;
  // Mono 32-bit float samples at 16 kHz.
  std::span<const float> samples;
  // Handed unchanged to gaming mode's check.
  bool flag = false;
};

struct Kept {
  // Present only when gaming mode checked the line to its end and kept it.
  std::optional<float> score;
  friend bool operator==(const Kept&, const Kept&) = default;
};
struct Filtered {
  float score = 0.0F;
  // True for the second filtered outcome (a score under the configured floor,
  // or the game's audio kept out by the host).
  bool flag = false;
  friend bool operator==(const Filtered&, const Filtered&) = default;
};
struct KeptPartly {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // milliseconds of the line
  std::uint32_t value = 0;
  friend bool operator==(const KeptPartly&, const KeptPartly&) = default;
};
using UtteranceVerdict = std::variant<Kept, Filtered, KeptPartly>;

class UtteranceFilter {
 public:
  virtual ~UtteranceFilter() = default;
  virtual bool applies_to(const StreamRef& stream) const = 0;
  // The least time between two checks made on interim results of one stream.
  virtual std::chrono::nanoseconds recheck_interval() const = 0;
  virtual UtteranceVerdict evaluate(const UtteranceCheck& check) const = 0;
  virtual void reset(std::uint32_t stream) const = 0;
};

// The duration of `samples` 16 kHz samples in whole milliseconds.
std::uint32_t utterance_duration_ms(std::size_t samples) noexcept;

class GamingUtteranceFilter final : public UtteranceFilter {
 public:
  explicit GamingUtteranceFilter(std::shared_ptr<GamingModeManager> manager) : manager_(std::move(manager)) {}

  bool applies_to(const StreamRef& stream) const override;
  std::chrono::nanoseconds recheck_interval() const override { return std::chrono::seconds(2); }
  UtteranceVerdict evaluate(const UtteranceCheck& check) const override;
  // The stream is not used: the matcher's running score is shared by all streams.
  void reset(std::uint32_t stream) const override;

 private:
  std::shared_ptr<GamingModeManager> manager_;
};

}  // namespace kavrel::game
