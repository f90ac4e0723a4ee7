#pragma once
// The engine's one shared object for Qwen3-ASR: whatever serves recognition
// now (the llama.cpp backend, the sherpa-onnx backend, a routed or cloud
// backend) is published here under a generation; the stream decoders pin it
// per stream, pace their interim decodes and account every decode; a
// keep-alive keeps an idle decoder warm; the decode statistics, the biasing
// text and the route-switch flag live here too.
//
// Lock order: the backend lock before the pins mutex. The statistics lock is
// never held while calling into a backend, and a decode runs outside every
// lock of this object (callers hold only their pinned backend reference).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/decode_health.h"

namespace kavrel::asr::qwen {

inline constexpr std::string_view kCloudAudioEngineId = "qwen3-asr-cloud-audio";
inline constexpr std::string_view kCloudOnlyEngineId = "qwen3-asr-cloud-only";

// Shared: the cloud-audio route's hand-back holds it weakly (`weak_from_this`).
class QwenRuntimeState : public std::enable_shared_from_this<QwenRuntimeState> {
 public:
  using Clock = MonoClock;

  // ---- the backend slot ----

  // With a backend: it replaces the published one and the first-decode count restarts. Without
  // one: the generation grows, every pin is dropped and the slot empties (waiters wake either way).
  void publish_backend(std::shared_ptr<QwenBackend> backend);
  // Empties the slot and drops every pin; the generation stays.
  void clear_backend();
  // Advances the generation (under the backend write lock) so a load in progress is discarded.
  std::uint64_t bump_generation();
  std::uint64_t generation() const { return generation_.load(); }
  // Publishes a freshly loaded backend only while `generation` is still current; a load that
  // finished after a teardown is logged, released and answered false.
  bool publish_loaded(std::uint64_t generation, std::shared_ptr<QwenBackend> backend);
  bool has_backend() const;
  // A backend is published and does not call itself unavailable.
  bool has_usable_backend() const;
  // (a backend is published, the published backend decodes on the processor).
  std::pair<bool, bool> status() const;
  // The published backend's kind ("qwen3-asr-vulkan", "qwen3-asr-cloud-audio", ...); none without one.
  std::optional<std::string> backend_model_id() const;
  // The published backend's display label; none without a backend or label.
  std::optional<std::string> backend_display_label() const;
  bool supports_interim() const;
  // A new reference to the published backend, or none.
  std::shared_ptr<QwenBackend> backend() const;
  // Waits up to `limit` for a backend to be published; answers whether one is.
  bool wait_for_backend(std::chrono::milliseconds limit) const;

  // ---- streams ----

  // The backend stream `stream` decodes with: its pin (created on first use) keeps it on the
  // backend it started with across swaps, unless that backend asks to be left. With `release`
  // the pin is removed and returned (the published backend when the stream had none). None
  // while nothing is published.
  std::shared_ptr<QwenBackend> pin_backend(std::uint32_t stream, bool release);
  // Forgets the stream's pacing, then its pin.
  void release_stream(std::uint32_t stream);
  // Interim decodes only: none admits the decode now (and records it); otherwise how long the
  // stream must wait first. The gap is max(average decode / 0.7, 500 ms), halved with a quiet tail.
  std::optional<Clock::duration> pace_stream(std::uint32_t stream, Clock::time_point now, bool quiet_tail);
  // A non-empty text is stored for the stream; none or an empty text removes it.
  void set_stream_context(std::uint32_t stream, std::optional<std::string> text);
  std::optional<std::string> stream_context(std::uint32_t stream) const;

  // ---- decode accounting ----

  // Every begin_decode is paired with exactly one record_decode, also when the decode failed
  // (then without timings). record_decode answers true when the slow state is confirmed and a
  // rebuild is due.
  DecodeStart begin_decode();
  bool record_decode(const DecodeStart& start, const std::optional<DecodeTimings>& timings, bool final,
                     std::uint64_t audio_ms);

  // ---- keep-alive ----

  bool keepalive_due(Clock::time_point now, Clock::duration idle_threshold) const;
  // Runs at most one keep-alive decode (0.5 s of faint noise) per idle stretch; answers whether
  // it ran and succeeded.
  bool keepalive_tick(Clock::duration idle_threshold);

  // ---- warm-up records ----

  // Stamps the end of a decode that did not go through record_decode (a warm-up).
  void note_decode_end(Clock::time_point at);
  std::optional<Clock::time_point> last_decode_at() const;
  void set_warmup(WarmupRecord record);
  std::optional<WarmupRecord> warmup() const;
  // A backend that still owes its full-size warm-up (cleared by every publish_loaded).
  void set_deferred_warmup(std::weak_ptr<QwenBackend> backend);
  std::weak_ptr<QwenBackend> take_deferred_warmup();

  // ---- other ----

  std::string biasing_text() const;
  void set_biasing_text(std::string text);

  // Downloads the local decoder for the given generation: none on success, else an error text.
  using DecoderFetcher = std::function<std::optional<std::string>(std::uint64_t generation)>;
  void set_decoder_fetcher(DecoderFetcher fetcher);
  // A copy of the installed fetcher (empty without one).
  DecoderFetcher decoder_fetcher() const;
  // Runs the installed fetcher outside every lock; "decoder download is not configured" without one.
  std::optional<std::string> fetch_decoder(std::uint64_t generation) const;

  // Empties the decode statistics and restarts their window now; forgets the encoder-rate
  // average. The smoothed decode time and the slow streak stay.
  void reset_stats();
  // The start of the statistics window, once one began.
  std::optional<Clock::time_point> session_started() const;
  // The statistics line of the run, or none when there is nothing to say.
  std::optional<std::string> stats_line() const;
  std::optional<std::string> decode_stage_summary() const { return stats_line(); }
  // The cloud routes are not part of this engine yet: nothing to report.
  std::optional<std::string> cloud_route_summary() const { return std::nullopt; }

  std::optional<float> decode_ms_average() const;
  std::uint32_t slow_streak() const;
  std::uint32_t in_flight() const { return in_flight_.load(); }

  // The published backend decodes on the processor; the loader sets it right before it publishes.
  std::atomic<bool> cpu_decoder{false};
  // A route switch or the tier load is under way: claimed with an atomic swap, released with a store.
  std::atomic<bool> swap_in_progress{false};

 private:
  mutable std::shared_mutex backend_lock_;
  std::shared_ptr<QwenBackend> backend_;
  std::atomic<std::uint64_t> generation_{0};  // written under backend_lock_
  mutable std::condition_variable_any backend_changed_;

  mutable std::mutex pins_lock_;
  std::unordered_map<std::uint32_t, std::shared_ptr<QwenBackend>> pins_;
  mutable std::mutex pacing_lock_;
  std::unordered_map<std::uint32_t, Clock::time_point> pacing_;
  mutable std::shared_mutex contexts_lock_;
  std::unordered_map<std::uint32_t, std::string> stream_contexts_;

  mutable std::mutex biasing_lock_;
  std::string biasing_text_;
  mutable std::shared_mutex fetcher_lock_;
  DecoderFetcher decoder_fetcher_;

  mutable std::mutex stats_lock_;
  DecodeStats stats_;
  mutable std::mutex warmup_lock_;
  std::optional<WarmupRecord> warmup_;
  mutable std::mutex encode_rate_lock_;
  std::optional<float> encode_rate_;
  std::uint32_t encode_rate_samples_ = 0;
  mutable std::mutex average_lock_;
  std::optional<float> decode_ms_average_;
  mutable std::mutex streak_lock_;
  std::uint32_t slow_streak_ = 0;
  mutable std::mutex last_decode_lock_;
  std::optional<Clock::time_point> last_decode_at_;
  mutable std::mutex deferred_lock_;
  std::weak_ptr<QwenBackend> deferred_warmup_;

  std::atomic<std::uint64_t> decodes_since_publish_{0};
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<bool> keepalive_done_{false};
};

// Records `runtime` as the process's current Qwen runtime for the cloud-audio
// route. That route is not built in, so nothing further starts.
void note_session_start(const std::shared_ptr<QwenRuntimeState>& runtime);
// The process's current Qwen runtime, while it lives.
std::shared_ptr<QwenRuntimeState> current_runtime();

inline constexpr auto kKeepaliveIdle = std::chrono::seconds(25);
inline constexpr auto kKeepalivePeriod = std::chrono::seconds(1);

// Sets `flag` to `enable`. On a clear-to-set change it resets the runtime's
// statistics, runs `on_session_start`, and starts the detached "qwen-keepalive"
// thread: it wakes every second, ends once the flag's owner has dropped it or
// the flag is clear, and ticks the runtime while the flag is set. Returns
// whether a thread started.
bool spawn_keepalive(const std::shared_ptr<std::atomic<bool>>& flag, const std::shared_ptr<QwenRuntimeState>& runtime,
                     bool enable, const std::function<void()>& on_session_start);

}  // namespace kavrel::asr::qwen
