#pragma once
// Whether the local decoder is fast enough: the faint-noise test signal, the
// check decodes and the warm-up ladder run before a backend goes live, the
// verdict that turns a check decode into a slow-state message, the decode
// statistics of a run (one diagnostic line), and the allowance that limits how
// often the slow state may rebuild the decoder.
//
// The check decodes and the ladder run on the caller's thread and hold no lock
// while decoding. `DecodeStats` is touched only under the runtime state's
// statistics lock; `RebuildBudget` has its own mutex.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/qwen/backend.h"

namespace kavrel::asr::qwen {

using MonoClock = std::chrono::steady_clock;

namespace decode_health {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kShortCheckSamples = 24000;   // 1.5 s
inline constexpr std::size_t kLongCheckSamples = 392000;   // 24.5 s
inline constexpr std::size_t kKeepaliveSamples = 8000;     // 0.5 s
// The ladder's clip lengths in ms, decoded in this order before the long check.
inline constexpr std::uint32_t kLadderMs[] = {1500, 3000, 6000, 12000, 20000};

// `samples` of faint noise at 16 kHz: xorshift32 from 0x9E3779B9 (a fresh
// generator for every signal), each sample (u / 2^32 * 2 - 1) * 0.001.
std::vector<float> test_signal(std::size_t samples);

// Decodes the short (1.5 s) or long (24.5 s) test signal with the backend's plain decode.
DecodeResult check_decode(QwenBackend& backend, bool long_check);

// A prefill of `prefill_ms` over `passes` passes on `audio_s` seconds of audio is
// in the slow state: at least 400 ms per pass and at least 40 ms per pass per
// second of audio (the audio counted as at least 0.5 s). Zero passes count as one.
bool prefill_is_slow(std::uint32_t prefill_ms, std::uint8_t passes, float audio_s);
// Tests whose subject is not the machine's speed set the per-pass floor out of reach (the
// generated decoder's prefill is slow on a loaded machine); nothing restores 400 ms.
void set_slow_prefill_floor_for_tests(std::optional<std::uint32_t> floor_ms);

// None when the check decode succeeded and was not slow; otherwise the reason:
// "check decode failed (<error>)" or "check decode in the slow state (prefill <p> ms over <n> pass(es))".
std::optional<std::string> check_decode_verdict(QwenBackend& backend, bool long_check);

// Five growing decodes (1.5 s to 20 s), then the long check; the first error ends
// the ladder and is returned, else the long check's result.
DecodeResult warm_ladder(QwenBackend& backend);

// "w<w>/m<m>/e<e>/p<p>/g<g>" of a decode's stage times.
std::string stage_text(const DecodeStages& stages);

}  // namespace decode_health

// The runtime state's record of a decode that begins.
struct DecodeStart {
  std::optional<std::uint64_t> idle_ms;  // since the previous decode ended; none before the first
  MonoClock::time_point started_at;
  bool first = false;  // the first decode on a newly published backend
};

// The timings of a decode result that the statistics keep.
struct DecodeTimings {
  std::uint64_t total_ms = 0;
  std::optional<DecodeStages> stages;
};

// The last warm-up's timing, printed in the statistics line.
struct WarmupRecord {
  std::uint64_t total_ms = 0;
  struct Stages {
    std::uint32_t encode_ms = 0;
    std::uint32_t prefill_ms = 0;
    std::uint32_t generate_ms = 0;
    bool operator==(const Stages&) const = default;
  };
  std::optional<Stages> stages;
  bool operator==(const WarmupRecord&) const = default;
};

struct SlowDecode {
  std::optional<std::uint64_t> idle_ms;
  std::optional<DecodeStages> stages;
  std::uint64_t at_s = 0;  // whole seconds from the window's start to the decode's start
  std::uint64_t total_ms = 0;
  std::uint64_t audio_ms = 0;
  bool first = false;
  bool final = false;
};

// Decode statistics of one run; the caller holds the statistics lock.
struct DecodeStats {
  static constexpr std::size_t kMaxRecorded = 4096;
  static constexpr std::size_t kMaxSlowest = 5;

  std::vector<std::uint32_t> decode_ms;
  std::vector<std::array<std::uint32_t, 5>> stage_rows;  // w, m, e, p, g
  std::vector<SlowDecode> slowest;                         // slowest first
  std::optional<MonoClock::time_point> window_start;
  std::uint64_t keepalive_max_ms = 0;
  std::uint32_t count = 0;            // saturating
  std::uint32_t keepalive_count = 0;  // saturating

  void push(const DecodeStart& start, const DecodeTimings& timings, bool final, std::uint64_t audio_ms);
  // Empties everything and starts the window at `now`.
  void reset(MonoClock::time_point now);
  void note_keepalive(std::uint64_t ms);
  std::optional<std::string> format_line(const std::optional<WarmupRecord>& warmup) const;
};

// At most two slow-state rebuilds over the budget's lifetime, at least 600 s apart.
class RebuildBudget {
 public:
  static constexpr std::uint32_t kMaxRebuilds = 2;
  static constexpr auto kMinGap = std::chrono::seconds(600);

  bool try_take(MonoClock::time_point now);
  bool try_take() { return try_take(MonoClock::now()); }

 private:
  std::mutex lock_;
  std::uint32_t taken_ = 0;
  std::optional<MonoClock::time_point> last_;
};

}  // namespace kavrel::asr::qwen
