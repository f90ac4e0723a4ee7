/*
 * Holds the state in which loads, streams and decodes meet: one backend slot guarded by a
 * generation, pins and pacing per stream, and running measurements of decode speed. A loader notes
 * the generation, loads, and publishes only if that number still holds. A stream pins a backend
 * and brackets its decode with begin_decode and record_decode; the averages gathered there set the
 * next pacing gap and reveal a slow decoder. The keep-alive thread reads the same decode stamps to
 * find idle stretches.
 */
#include "engine/asr/qwen/qwen_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"

namespace kavrel::asr::qwen {

namespace {

using std::chrono::milliseconds;

constexpr float kSmoothing = 0.7F;
// Limits the first measured decode and is also the lowest cap for later ones, so a single stalled
// decode cannot stretch the pacing gap very far.
constexpr float kFirstAverageCap = 2000.0F;
constexpr auto kMinPacingGap = milliseconds(500);
constexpr std::uint32_t kSlowStreakLimit = 5;
constexpr float kSlowEncoderMs = 300.0F;  // encoder ms per 2 s of audio
constexpr std::uint32_t kSlowEncoderSamples = 5;

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0F; }

// Whole milliseconds from `from` to `to`; 0 when `to` lies before `from`.
std::uint64_t elapsed_ms(MonoClock::time_point from, MonoClock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

}  // namespace

// ---- the backend slot ----

void QwenRuntimeState::publish_backend(std::shared_ptr<QwenBackend> backend) {
  {
    std::unique_lock lock(backend_lock_);
    std::shared_ptr<QwenBackend> previous = std::move(backend_);
    if (backend) {
      // Makes the next begin_decode report a first decode, which record_decode keeps out of the
      // average and the slow streak.
      decodes_since_publish_.store(0);
      backend_ = std::move(backend);
    } else {
      // Advancing the generation makes publish_loaded refuse a load that began before this
      // teardown.
      generation_.fetch_add(1);
      std::lock_guard pins(pins_lock_);
      pins_.clear();
    }
    previous.reset();
  }
  backend_changed_.notify_all();
}

void QwenRuntimeState::clear_backend() {
  {
    // Because the generation is untouched, a load already running can still publish into the
    // emptied slot; use publish_backend without a backend, or bump_generation, to prevent that.
    std::unique_lock lock(backend_lock_);
    std::shared_ptr<QwenBackend> previous = std::move(backend_);
    {
      std::lock_guard pins(pins_lock_);
      pins_.clear();
    }
    previous.reset();
  }
  backend_changed_.notify_all();
}

std::uint64_t QwenRuntimeState::bump_generation() {
  // The write lock keeps the number from changing between the comparison and the publication in
  // publish_loaded.
  std::unique_lock lock(backend_lock_);
  return generation_.fetch_add(1) + 1;
}

bool QwenRuntimeState::publish_loaded(std::uint64_t generation, std::shared_ptr<QwenBackend> backend) {
  std::shared_ptr<QwenBackend> previous;
  {
    std::unique_lock lock(backend_lock_);
    // Compared under the same lock that publishes, so a teardown falls either before the check,
    // and the load is refused, or after it, and the teardown sees the new backend. Existing pins
    // are left alone, so running streams stay on their old backend.
    if (generation != generation_.load()) {
      lock.unlock();
      log::info("[ASR] Qwen3-ASR load finished after a teardown; discarding it");
      return false;
    }
    previous = std::move(backend_);
    backend_ = std::move(backend);
    decodes_since_publish_.store(0);
    {
      // The owed warm-up and the slow streak belong to the previous backend; carried over, the
      // streak could demand a rebuild of a decoder that has hardly run.
      std::lock_guard deferred(deferred_lock_);
      deferred_warmup_.reset();
    }
    {
      std::lock_guard streak(streak_lock_);
      slow_streak_ = 0;
    }
    previous.reset();
  }
  // Notified after the lock is released, so woken waiters can take it at once.
  backend_changed_.notify_all();
  return true;
}

bool QwenRuntimeState::has_backend() const {
  std::shared_lock lock(backend_lock_);
  return backend_ != nullptr;
}

bool QwenRuntimeState::has_usable_backend() const {
  std::shared_lock lock(backend_lock_);
  return backend_ && !backend_->unavailable();
}

std::pair<bool, bool> QwenRuntimeState::status() const {
  std::shared_lock lock(backend_lock_);
  return {backend_ != nullptr, cpu_decoder.load()};
}

std::optional<std::string> QwenRuntimeState::backend_model_id() const {
  std::shared_lock lock(backend_lock_);
  if (!backend_) return std::nullopt;
  return backend_->engine_id();
}

std::optional<std::string> QwenRuntimeState::backend_display_label() const {
  std::shared_lock lock(backend_lock_);
  if (!backend_) return std::nullopt;
  return backend_->model_name();
}

bool QwenRuntimeState::supports_interim() const {
  std::shared_lock lock(backend_lock_);
  return backend_ && backend_->supports_interim();
}

std::shared_ptr<QwenBackend> QwenRuntimeState::backend() const {
  std::shared_lock lock(backend_lock_);
  return backend_;
}

bool QwenRuntimeState::wait_for_backend(std::chrono::milliseconds limit) const {
  // Waiting gives up the shared lock, which lets a publisher in. The predicate is tested first, so
  // a published backend returns immediately, and a wake-up caused by emptying the slot goes back
  // to waiting until the limit.
  std::shared_lock lock(backend_lock_);
  return backend_changed_.wait_for(lock, limit, [this] { return backend_ != nullptr; });
}

// ---- streams ----

std::shared_ptr<QwenBackend> QwenRuntimeState::pin_backend(std::uint32_t stream, bool release) {
  // The shared lock keeps the published backend fixed while the pin is compared with it or created
  // from it. With an empty slot the answer is null, even for a release.
  std::shared_lock lock(backend_lock_);
  std::lock_guard pins(pins_lock_);
  if (!backend_) return nullptr;
  auto it = pins_.find(stream);
  // A pin to an older backend that asks to be left is dropped first, so the stream moves to the
  // published one in this same call.
  if (it != pins_.end() && it->second != backend_ && it->second->releases_pins()) {
    pins_.erase(it);
    it = pins_.end();
  }
  if (release) {
    if (it == pins_.end()) return backend_;
    std::shared_ptr<QwenBackend> pinned = std::move(it->second);
    pins_.erase(it);
    return pinned;
  }
  if (it == pins_.end()) it = pins_.emplace(stream, backend_).first;
  return it->second;
}

void QwenRuntimeState::release_stream(std::uint32_t stream) {
  {
    std::lock_guard lock(pacing_lock_);
    pacing_.erase(stream);
  }
  std::shared_ptr<QwenBackend> pinned;
  {
    std::lock_guard lock(pins_lock_);
    auto it = pins_.find(stream);
    if (it == pins_.end()) return;
    pinned = std::move(it->second);
    pins_.erase(it);
  }
  // The last reference to an old backend is dropped outside the mutex.
}

std::optional<QwenRuntimeState::Clock::duration> QwenRuntimeState::pace_stream(std::uint32_t stream,
                                                                              Clock::time_point now, bool quiet_tail) {
  Clock::duration gap = kMinPacingGap;
  {
    std::lock_guard lock(average_lock_);
    if (decode_ms_average_ && positive_finite(*decode_ms_average_)) {
      // An average of 700 ms gives a gap of 1000 ms; 200 ms would give 285, so the 500 ms minimum
      // applies. The later halving can bring the gap down to 250 ms.
      const auto ms = static_cast<std::int64_t>(static_cast<double>(*decode_ms_average_) / 0.7);
      gap = std::max<Clock::duration>(milliseconds(ms), kMinPacingGap);
    }
  }
  if (quiet_tail) gap /= 2;
  std::lock_guard lock(pacing_lock_);
  auto it = pacing_.find(stream);
  if (it == pacing_.end()) {
    pacing_.emplace(stream, now);
    return std::nullopt;
  }
  const Clock::duration elapsed = now > it->second ? now - it->second : Clock::duration::zero();
  if (elapsed >= gap) {
    it->second = now;
    return std::nullopt;
  }
  // A refused call does not move the stored time, so asking repeatedly does not postpone the
  // decode. With a gap of 1000 ms and 400 ms elapsed, the answer is 600 ms.
  return gap - elapsed;
}

void QwenRuntimeState::set_stream_context(std::uint32_t stream, std::optional<std::string> text) {
  std::unique_lock lock(contexts_lock_);
  if (text && !text->empty()) {
    stream_contexts_[stream] = std::move(*text);
  } else {
    stream_contexts_.erase(stream);
  }
}

std::optional<std::string> QwenRuntimeState::stream_context(std::uint32_t stream) const {
  std::shared_lock lock(contexts_lock_);
  auto it = stream_contexts_.find(stream);
  if (it == stream_contexts_.end()) return std::nullopt;
  return it->second;
}

// ---- decode accounting ----

DecodeStart QwenRuntimeState::begin_decode() {
  in_flight_.fetch_add(1);
  DecodeStart start;
  start.started_at = Clock::now();
  {
    std::lock_guard lock(last_decode_lock_);
    if (last_decode_at_) start.idle_ms = elapsed_ms(*last_decode_at_, start.started_at);
  }
  // The counter is advanced atomically, so of several decodes starting together after a
  // publication only one is marked first.
  start.first = decodes_since_publish_.fetch_add(1) == 0;
  return start;
}

bool QwenRuntimeState::record_decode(const DecodeStart& start, const std::optional<DecodeTimings>& timings, bool final,
                                     std::uint64_t audio_ms) {
  {
    std::lock_guard lock(last_decode_lock_);
    last_decode_at_ = Clock::now();
  }
  keepalive_done_.store(false);
  bool rebuild_due = false;
  if (timings) {
    if (!start.first) {
      const float x = static_cast<float>(timings->total_ms);
      std::lock_guard lock(average_lock_);
      if (!decode_ms_average_) {
        decode_ms_average_ = std::min(x, kFirstAverageCap);
      } else {
        const float avg = *decode_ms_average_;
        // An outlier counts for at most twice the average or 2000 ms, whichever is larger. At an
        // average of 600 ms, a 9000 ms decode enters as 2000 and yields 0.7 * 600 + 0.3 * 2000 =
        // 1020 ms.
        const float cap = positive_finite(avg) ? std::max(2.0F * avg, kFirstAverageCap) : kFirstAverageCap;
        decode_ms_average_ = kSmoothing * avg + (1.0F - kSmoothing) * std::min(x, cap);
      }
    }
    {
      std::lock_guard lock(stats_lock_);
      stats_.push(start, *timings, final, audio_ms);
    }
    const auto& stages = timings->stages;
    if (stages && stages->encode_ms != 0 && backend_model_id() != std::optional<std::string>(kCloudAudioEngineId)) {
      bool slow_encoder = false;
      {
        // Scales encoder time to 2 s of audio: 900 ms for 6 s gives 300. Shorter audio counts as 2
        // s, which keeps short clips from inflating the rate and avoids a division by zero.
        const float rate = static_cast<float>(stages->encode_ms) * 2000.0F /
                           static_cast<float>(std::max<std::uint64_t>(audio_ms, 2000));
        std::lock_guard lock(encode_rate_lock_);
        ++encode_rate_samples_;
        encode_rate_ = encode_rate_ ? kSmoothing * *encode_rate_ + (1.0F - kSmoothing) * rate : rate;
        slow_encoder = encode_rate_samples_ >= kSlowEncoderSamples && *encode_rate_ >= kSlowEncoderMs;
      }
      // Called after the rate mutex is released, and again on each later measured decode while the
      // average stays at or above the limit.
      if (slow_encoder) cloud::audio::on_encoder_measured_slow();
    }
    if (!cpu_decoder.load() && stages && !start.first) {
      const bool slow = decode_health::prefill_is_slow(stages->prefill_ms, stages->passes,
                                                       static_cast<float>(audio_ms) / 1000.0F);
      std::lock_guard lock(streak_lock_);
      if (!slow) {
        slow_streak_ = 0;
      } else if (slow_streak_ + 1 > kSlowStreakLimit) {
        slow_streak_ = 0;
        rebuild_due = true;
      } else {
        ++slow_streak_;
      }
    }
  }
  // Lowered last, after the end time was stamped, so keepalive_due cannot see zero running decodes
  // together with the old stamp.
  in_flight_.fetch_sub(1);
  return rebuild_due;
}

// ---- keep-alive ----

bool QwenRuntimeState::keepalive_due(Clock::time_point now, Clock::duration idle_threshold) const {
  if (in_flight_.load() != 0 || keepalive_done_.load()) return false;
  if (!has_usable_backend()) return false;
  std::lock_guard lock(last_decode_lock_);
  // Before any decode has ended there is no idle stretch to measure, so a freshly loaded backend
  // gets no keep-alive until a warm-up or decode leaves a stamp.
  if (!last_decode_at_) return false;
  const Clock::duration idle = now > *last_decode_at_ ? now - *last_decode_at_ : Clock::duration::zero();
  return idle >= idle_threshold;
}

bool QwenRuntimeState::keepalive_tick(Clock::duration idle_threshold) {
  if (!keepalive_due(Clock::now(), idle_threshold)) return false;
  bool expected = false;
  // Claims the idle stretch for one caller. Only record_decode clears the mark, so a failed
  // keep-alive is not repeated until a regular decode has finished.
  if (!keepalive_done_.compare_exchange_strong(expected, true)) return false;
  std::shared_ptr<QwenBackend> target = backend();
  if (!target) return false;
  const auto signal = decode_health::test_signal(decode_health::kKeepaliveSamples);
  const auto started = Clock::now();
  // Runs on its own reference with no lock held, so a swap can proceed without destroying the
  // backend in use. It bypasses begin_decode and record_decode, which keeps the artificial signal
  // out of the pacing average and the slow streak.
  auto result = target->decode(signal, decode_health::kSampleRate, std::nullopt);
  const auto ended = Clock::now();
  note_decode_end(ended);
  if (!result) {
    log::warn("[ASR] Qwen keep-alive decode failed: {}", result.error().fmt());
    return false;
  }
  std::lock_guard lock(stats_lock_);
  stats_.note_keepalive(elapsed_ms(started, ended));
  return true;
}

// ---- warm-up records ----

void QwenRuntimeState::note_decode_end(Clock::time_point at) {
  std::lock_guard lock(last_decode_lock_);
  last_decode_at_ = at;
}

std::optional<QwenRuntimeState::Clock::time_point> QwenRuntimeState::last_decode_at() const {
  std::lock_guard lock(last_decode_lock_);
  return last_decode_at_;
}

void QwenRuntimeState::set_warmup(WarmupRecord record) {
  std::lock_guard lock(warmup_lock_);
  warmup_ = record;
}

std::optional<WarmupRecord> QwenRuntimeState::warmup() const {
  std::lock_guard lock(warmup_lock_);
  return warmup_;
}

void QwenRuntimeState::set_deferred_warmup(std::weak_ptr<QwenBackend> backend) {
  std::lock_guard lock(deferred_lock_);
  deferred_warmup_ = std::move(backend);
}

std::weak_ptr<QwenBackend> QwenRuntimeState::take_deferred_warmup() {
  std::lock_guard lock(deferred_lock_);
  // Reading and emptying happen in one step, so two callers cannot both take the same owed
  // warm-up.
  return std::exchange(deferred_warmup_, {});
}

// ---- other ----

std::string QwenRuntimeState::biasing_text() const {
  std::lock_guard lock(biasing_lock_);
  return biasing_text_;
}

void QwenRuntimeState::set_biasing_text(std::string text) {
  std::lock_guard lock(biasing_lock_);
  biasing_text_ = std::move(text);
}

void QwenRuntimeState::set_decoder_fetcher(DecoderFetcher fetcher) {
  std::unique_lock lock(fetcher_lock_);
  decoder_fetcher_ = std::move(fetcher);
}

QwenRuntimeState::DecoderFetcher QwenRuntimeState::decoder_fetcher() const {
  std::shared_lock lock(fetcher_lock_);
  return decoder_fetcher_;
}

std::optional<std::string> QwenRuntimeState::fetch_decoder(std::uint64_t generation) const {
  // Works on a copy, so a fetcher installed during a long download neither waits for it nor
  // disturbs it, and serves the next call.
  const DecoderFetcher fetcher = decoder_fetcher();
  if (!fetcher) return std::string("decoder download is not configured");
  return fetcher(generation);
}

void QwenRuntimeState::reset_stats() {
  {
    std::lock_guard lock(stats_lock_);
    stats_.reset(Clock::now());
  }
  std::lock_guard lock(encode_rate_lock_);
  encode_rate_.reset();
  // Restarting the count means five new measurements are needed before the encoder can be called
  // slow again.
  encode_rate_samples_ = 0;
}

std::optional<QwenRuntimeState::Clock::time_point> QwenRuntimeState::session_started() const {
  std::lock_guard lock(stats_lock_);
  return stats_.window_start;
}

std::optional<std::string> QwenRuntimeState::stats_line() const {
  // Read before the statistics mutex is taken, so the two mutexes are never held together.
  const std::optional<WarmupRecord> record = warmup();
  std::lock_guard lock(stats_lock_);
  return stats_.format_line(record);
}

std::optional<float> QwenRuntimeState::decode_ms_average() const {
  std::lock_guard lock(average_lock_);
  return decode_ms_average_;
}

std::uint32_t QwenRuntimeState::slow_streak() const {
  std::lock_guard lock(streak_lock_);
  return slow_streak_;
}

// ---- the process's current runtime and the keep-alive thread ----

namespace {

std::mutex& current_lock() {
  static std::mutex lock;
  return lock;
}

std::weak_ptr<QwenRuntimeState>& current_slot() {
  // A weak reference, so being the current runtime does not keep it alive; current_runtime returns
  // null once its owners are gone.
  static std::weak_ptr<QwenRuntimeState> slot;
  return slot;
}

// The thread shares ownership of the runtime but not of the flag, so it may hold the runtime for
// up to one more period, or until a running tick ends, after the session stops.
void keepalive_loop(std::weak_ptr<std::atomic<bool>> flag, std::shared_ptr<QwenRuntimeState> runtime) {
  pthread_setname_np(pthread_self(), "qwen-keepalive");
  for (;;) {
    std::this_thread::sleep_for(kKeepalivePeriod);
    auto owner = flag.lock();
    if (!owner || !owner->load(std::memory_order_acquire)) return;
    runtime->keepalive_tick(kKeepaliveIdle);
  }
}

}  // namespace

void note_session_start(const std::shared_ptr<QwenRuntimeState>& runtime) {
  std::lock_guard lock(current_lock());
  current_slot() = runtime;
}

std::shared_ptr<QwenRuntimeState> current_runtime() {
  std::lock_guard lock(current_lock());
  return current_slot().lock();
}

bool spawn_keepalive(const std::shared_ptr<std::atomic<bool>>& flag, const std::shared_ptr<QwenRuntimeState>& runtime,
                     bool enable, const std::function<void()>& on_session_start) {
  // The exchange returns the earlier value, so of several callers enabling at once only the one
  // that found the flag clear goes on to start a thread.
  const bool was_set = flag->exchange(enable, std::memory_order_acq_rel);
  if (!enable || was_set) return false;
  // Statistics and the current runtime are set up before the thread exists, so its first tick
  // already belongs to the new session.
  runtime->reset_stats();
  note_session_start(runtime);
  if (on_session_start) on_session_start();
  try {
    std::thread(keepalive_loop, std::weak_ptr<std::atomic<bool>>(flag), runtime).detach();
  } catch (const std::system_error& e) {
    KLOG_WARN("[ASR] Qwen keep-alive thread did not start: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace kavrel::asr::qwen
