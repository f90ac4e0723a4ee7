/*
 * Cuts speech segments out of live microphone audio and hands suitable ones to a sink for voice
 * learning. push_audio mixes blocks down to mono in a shared buffer, which a worker thread empties
 * on its ticks, running the voice-activity detector and closing segments. push_final records the
 * length and arrival time of a final; a segment that fits one in time and length is resampled and
 * passed on. Either side may arrive first, so both try to match. Nothing is collected until a gate
 * is set and answers true.
 */
#include "engine/tts/voiceprint/voiceprint_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/vad/model_paths.h"
#include "engine/asr/vad/ten_vad.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/voiceprint/recording_analysis.h"
#include "engine/tts/output/voice_out_audio.h"

namespace kavrel::tts {

namespace voiceprint_capture {

namespace {

// The age is cut to whole seconds before the comparison, so 4.9 s counts as 4.
bool too_old(Clock::time_point t, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - t) >= kMaxAge;
}

// A rate of 0 gives 0 s instead of a division by zero; 48000 samples at 16000 Hz give 3 s.
float seconds_of(const Segment& s) {
  return s.sample_rate == 0 ? 0.0F : static_cast<float>(s.samples.size()) / static_cast<float>(s.sample_rate);
}

}  // namespace

DetectorFactory ten_vad_factory(const inference::SherpaVadApi& api, platform::Paths paths) {
  // The path is looked up when a detector is made, not when the factory is.
  return ten_vad_factory(api, [paths = std::move(paths)] { return asr::ten_vad_model_path(paths); });
}

asr::VadSettings detector_settings() {
  asr::VadSettings s;
  s.threshold = 0.5F;
  s.min_silence_ms = 400;
  s.min_speech_ms = 100;
  s.max_speech_s = 15.0F;
  s.use_ten_vad = true;
  return s;
}

DetectorFactory ten_vad_factory(const inference::SherpaVadApi& api, std::function<std::filesystem::path()> model) {
  // `api` is captured by reference and must outlive the factory, while the path function is owned
  // by it.
  return [&api, model = std::move(model)]() -> std::expected<std::unique_ptr<asr::VoiceActivityDetector>, std::string> {
    auto vad = asr::TenVad::load(api, model(), detector_settings());
    if (!vad) return std::unexpected(vad.error().message());
    return std::unique_ptr<asr::VoiceActivityDetector>(std::move(*vad));
  };
}

void Pairing::add_segment(Segment segment, Clock::time_point now) {
  std::lock_guard lock(segments_mutex_);
  // Old entries leave only when a new one is added; take_match does not look at their age.
  std::erase_if(segments_, [&](const Segment& s) { return too_old(s.end, now); });
  segments_.push_back(std::move(segment));
}

void Pairing::add_final(float length_s, Clock::time_point now) {
  std::lock_guard lock(finals_mutex_);
  std::erase_if(finals_, [&](const Final& f) { return too_old(f.time, now); });
  finals_.push_back(Final{now, length_s});
}

std::optional<Segment> Pairing::take_match() {
  // Both lists are locked together, and scoped_lock does so without a deadlock whatever order
  // other threads use.
  std::scoped_lock lock(finals_mutex_, segments_mutex_);
  // Newest first on both sides, so a final is paired with the latest segment that fits. The
  // segment must end inside the window around the final's time and last at least the given share
  // of its length.
  for (auto f = finals_.rbegin(); f != finals_.rend(); ++f) {
    for (auto s = segments_.rbegin(); s != segments_.rend(); ++s) {
      const bool near = s->end >= f->time - kPairBefore && s->end <= f->time + kPairAfter;
      if (!near || seconds_of(*s) < kMinShareOfFinal * f->length_s) continue;
      Segment out = std::move(*s);
      // base() of a reverse iterator points one element further on, so std::next is needed to
      // erase the matched element itself. Both entries go, so neither can be paired twice.
      segments_.erase(std::next(s).base());
      finals_.erase(std::next(f).base());
      return out;
    }
  }
  return std::nullopt;
}

void Pairing::clear() {
  {
    // The two locks are taken one after the other, never nested, so they cannot deadlock with
    // take_match.
    std::lock_guard lock(segments_mutex_);
    segments_.clear();
  }
  std::lock_guard lock(finals_mutex_);
  finals_.clear();
}

std::size_t Pairing::segment_count() const {
  std::lock_guard lock(segments_mutex_);
  return segments_.size();
}

std::size_t Pairing::final_count() const {
  std::lock_guard lock(finals_mutex_);
  return finals_.size();
}

std::optional<std::vector<float>> SegmentCutter::feed(std::span<const float> block, std::uint32_t rate,
                                                      bool speaking) {
  if (!current_) {
    if (speaking) {
      // The audio kept from before the speech becomes the start of the segment, so that its onset
      // is not lost.
      current_ = std::move(pre_roll_);
      current_->insert(current_->end(), block.begin(), block.end());
      pre_roll_ = {};
    } else {
      pre_roll_.insert(pre_roll_.end(), block.begin(), block.end());
      const auto keep = static_cast<std::size_t>(static_cast<float>(rate) * kPreRollSeconds);
      // Only the newest `keep` samples stay, which bounds the memory used during silence.
      if (pre_roll_.size() > keep) pre_roll_.erase(pre_roll_.begin(), pre_roll_.end() - static_cast<std::ptrdiff_t>(keep));
    }
    return std::nullopt;
  }
  current_->insert(current_->end(), block.begin(), block.end());
  const std::size_t cap = static_cast<std::size_t>(rate) * kSegmentCapSeconds;
  // The whole block is added before this test, so a segment includes the block in which speech
  // ended and can run past the cap. Speech that goes on after a cap opens a new segment with the
  // next block, with no pre-roll.
  if (speaking && current_->size() < cap) return std::nullopt;
  auto closed = std::move(*current_);
  current_.reset();
  return closed;
}

void SegmentCutter::reset() {
  pre_roll_ = {};
  current_.reset();
}

std::optional<std::vector<float>> prepare_for_enrolment(const Segment& segment) {
  // Clipping is counted on the samples as captured, since resampling can change the peaks. Exactly
  // kMaxClipped samples still pass.
  const auto clipped = static_cast<std::size_t>(std::count_if(
      segment.samples.begin(), segment.samples.end(), [](float s) { return std::fabs(s) >= kClipLevel; }));
  if (clipped > kMaxClipped) {
    KLOG_INFO("[TTS] enrollment segment rejected: {} clipped samples (lower the microphone gain)", clipped);
    return std::nullopt;
  }
  auto out = voice_out::resample_buffer(segment.samples, segment.sample_rate, kOutputRate);
  if (!out) {
    KLOG_WARN("[TTS] voiceprint resample failed: {}", out.error());
    return std::nullopt;
  }
  return std::move(*out);
}

}  // namespace voiceprint_capture

namespace vc = voiceprint_capture;

// What the worker keeps on its own thread.
struct VoiceprintCapture::WorkerState {
  std::unique_ptr<asr::VoiceActivityDetector> detector;
  // Stays set for the life of the worker, so a detector that failed to load is not tried again on
  // each tick.
  bool detector_failed = false;
  voice_out::LinearResampler to_16k;
  std::vector<float> pending;  // 16 kHz samples not yet judged
  vc::SegmentCutter cutter;
  // The last detector answer, which holds over ticks that do not fill a window.
  bool speaking = false;
};

// The first call wins; later values are discarded and answered with false. `ready` is stored with
// release order after the value, so a reader that loads it with acquire order and sees true also
// sees the whole value.
template <typename T>
bool VoiceprintCapture::Once<T>::set(T v) {
  bool took = false;
  std::call_once(flag, [&] {
    value = std::move(v);
    ready.store(true, std::memory_order_release);
    took = true;
  });
  return took;
}

VoiceprintCapture& VoiceprintCapture::instance() {
  // Allocated once and never deleted, so no destructor runs at exit; the handler registered in
  // start_worker ends the thread instead.
  static VoiceprintCapture* const capture = [] {
    auto* made = new VoiceprintCapture();
    made->process_wide_ = true;
    return made;
  }();
  return *capture;
}

VoiceprintCapture::VoiceprintCapture() = default;

VoiceprintCapture::~VoiceprintCapture() { stop(); }

void VoiceprintCapture::stop() {
  stopped_.store(true);
  {
    // stop_ changes under the mutex, so the worker cannot miss the wake-up between testing it and
    // going to sleep.
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // A thread cannot join itself, so a call from the worker, for example out of the sink, only sets
  // the flags.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool VoiceprintCapture::set_gate(Gate gate) { return gate_.set(std::move(gate)); }
bool VoiceprintCapture::set_sink(Sink sink) { return sink_.set(std::move(sink)); }
bool VoiceprintCapture::set_detector_factory(vc::DetectorFactory factory) {
  return detector_factory_.set(std::move(factory));
}
bool VoiceprintCapture::set_voice_out_readings(std::function<bool()> mic_muted,
                                                std::function<std::uint64_t()> playback_end_ms) {
  // Both calls run before the && so that a refused first hook does not keep the second from being
  // set.
  const bool muted = mic_muted_.set(std::move(mic_muted));
  const bool playback = playback_end_.set(std::move(playback_end_ms));
  return muted && playback;
}

bool VoiceprintCapture::learning_wanted() const {
  const Gate* gate = gate_.get();
  // No gate, or an empty one, means no. The gate is called from the threads that push and from the
  // worker, so it must allow calls from several threads.
  return gate != nullptr && *gate && (*gate)();
}

std::size_t VoiceprintCapture::buffered_samples() const {
  std::lock_guard lock(buffer_mutex_);
  return buffer_.size();
}

void VoiceprintCapture::push_audio(std::span<const float> interleaved, std::size_t frame_count,
                                   std::size_t channels, std::uint32_t sample_rate) {
  if (frame_count == 0 || sample_rate == 0 || !learning_wanted()) return;
  start_worker();
  // Without a worker nothing ever empties the buffer.
  if (worker_failed_.load() || stopped_.load()) return;
  channels = std::max<std::size_t>(channels, 1);
  // Cut to whole frames that are really there: 480 stereo frames announced with 901 samples give
  // min(960, 900) = 900.
  const std::size_t count = std::min(frame_count * channels, interleaved.size() / channels * channels);

  const auto* muted = mic_muted_.get();
  const auto* playback_end = playback_end_.get();
  std::lock_guard lock(buffer_mutex_);
  // The two hooks run with buffer_mutex_ held, so they must not call push_audio or
  // buffered_samples. An end time of 0 means that nothing is playing.
  const std::uint64_t speech_until = playback_end != nullptr && *playback_end ? (*playback_end)() : 0;
  const std::uint64_t hold = input_suppression::input_hold_until_ms().load(std::memory_order_acquire);
  if ((muted != nullptr && *muted && (*muted)()) || (speech_until != 0 && service::now_unix_ms() < speech_until) ||
      (hold != 0 && input_suppression::now_ms() < hold)) {
    // The block is dropped, and the flag makes the worker abandon its open segment.
    buffer_reset_ = true;
    return;
  }
  // The buffer holds samples of one rate only, so a change discards what is waiting.
  if (sample_rate != buffer_rate_) {
    buffer_.clear();
    buffer_rate_ = sample_rate;
    buffer_reset_ = true;
  }
  const auto mono = voice_out::downmix_active_channels(picker_, interleaved.first(count), channels);
  buffer_.insert(buffer_.end(), mono.begin(), mono.end());
}

void VoiceprintCapture::push_final(float length_s) {
  if (!learning_wanted()) return;
  pairing_.add_final(length_s, vc::Clock::now());
  try_match();
}

void VoiceprintCapture::start_worker() {
  // The exception is caught inside call_once, which then counts as done: a failed start is not
  // repeated, and push_audio stops buffering.
  std::call_once(worker_once_, [this] {
    worker_started_.store(true);
    try {
      worker_ = std::thread([this] { vad_worker(); });
      // The worker reads the engine's statics (hooks, logging): it must end before they are destroyed.
      if (process_wide_) std::atexit([] { VoiceprintCapture::instance().stop(); });
    } catch (const std::system_error& e) {
      worker_failed_.store(true);
      KLOG_WARN("[TTS] voiceprint capture worker failed to start: {}", e.what());
    }
  });
}

void VoiceprintCapture::vad_worker() {
  runtime::set_current_thread_name("voiceprint-vad");
  WorkerState state;
  while (tick(state)) {
  }
}

void VoiceprintCapture::drop_everything(WorkerState& state) {
  {
    std::lock_guard lock(buffer_mutex_);
    buffer_.clear();
    buffer_rate_ = 0;
    buffer_reset_ = false;
    picker_ = {};
  }
  state.pending.clear();
  state.cutter.reset();
  state.speaking = false;
  state.detector.reset();
  pairing_.clear();
}

bool VoiceprintCapture::tick(WorkerState& state) {
  {
    std::unique_lock lock(stop_mutex_);
    // Doubles as the tick's pause and the stop signal: it returns true at once when stop_ is set,
    // else false after kTick.
    if (stop_cv_.wait_for(lock, vc::kTick, [this] { return stop_; })) return false;
  }
  if (!learning_wanted()) {
    drop_everything(state);
    return true;
  }
  std::vector<float> block;
  std::uint32_t rate = 0;
  bool reset = false;
  {
    std::lock_guard lock(buffer_mutex_);
    // Swapping keeps the lock short, so detection never holds up push_audio. The rate and the flag
    // are read under the same lock and so belong to this block.
    block.swap(buffer_);
    rate = buffer_rate_;
    reset = std::exchange(buffer_reset_, false);
  }
  // Handled before the test for an empty block, so a reset counts even when no new audio came.
  if (reset) {
    state.cutter.reset();
    state.speaking = false;
  }
  if (block.empty() || rate == 0) return true;

  if (!state.detector) {
    if (state.detector_failed) return true;
    const auto* factory = detector_factory_.get();
    auto made = factory != nullptr && *factory
                    ? (*factory)()
                    : std::unexpected(std::string{"the voice-activity library is not loaded"});
    if (!made) {
      KLOG_WARN("[TTS] voiceprint VAD unavailable ({}); not learning", made.error());
      state.detector_failed = true;
      return true;
    }
    state.detector = std::move(*made);
  }

  if (state.to_16k.input_rate() != rate || state.to_16k.output_rate() != vc::kDetectorRate) {
    state.to_16k.reset(rate, vc::kDetectorRate);
  }
  const auto at_16k = state.to_16k.process(block);
  state.pending.insert(state.pending.end(), at_16k.begin(), at_16k.end());
  std::size_t used = 0;
  // `used` never exceeds the size, so the unsigned difference cannot wrap. Two and a half windows
  // give two calls, and the half waits for the next tick. The last answer decides for the whole
  // block; a failed one counts as silence.
  while (state.pending.size() - used >= vc::kDetectorWindow) {
    const auto answer = state.detector->process(std::span<const float>(state.pending).subspan(used, vc::kDetectorWindow));
    state.speaking = answer.has_value() && answer->is_speech;
    used += vc::kDetectorWindow;
  }
  state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<std::ptrdiff_t>(used));

  // The cutter gets the block at its captured rate; the resampled copy serves only the detector.
  if (auto closed = state.cutter.feed(block, rate, state.speaking)) close_segment(std::move(*closed), rate);
  return true;
}

void VoiceprintCapture::close_segment(std::vector<float> samples, std::uint32_t rate) {
  const auto now = vc::Clock::now();
  pairing_.add_segment(vc::Segment{std::move(samples), now, rate}, now);
  try_match();
}

void VoiceprintCapture::try_match() {
  // The pair is already removed here, so a segment refused below is not tried again. No pairing
  // lock is held while the sink runs, on the worker or on the thread that called push_final.
  auto segment = pairing_.take_match();
  if (!segment) return;
  auto samples = vc::prepare_for_enrolment(*segment);
  if (!samples) return;
  if (const Sink* sink = sink_.get(); sink != nullptr && *sink) (*sink)(*samples);
}

}  // namespace kavrel::tts
