#include "engine/asr/engine/stream_pipeline.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/text/audio_preprocess.h"
#include "engine/asr/vad/model_paths.h"
#include "engine/asr/vad/silero_vad.h"
#include "engine/asr/vad/voice_gate.h"

namespace kavrel::asr::engine {

namespace {

using stream::AccumulatorEvent;
using stream::PipelineProfile;

constexpr std::size_t kClipWindow = 100;
constexpr std::uint32_t kPipelineRate = 16000;
constexpr std::uint32_t kPauseInterimIntervalMs = 500;

std::uint64_t ms_since(Clock::time_point from, Clock::time_point now) {
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

std::uint32_t samples_to_ms(std::uint64_t samples, std::uint32_t rate) {
  if (rate == 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(samples * 1000 / rate, UINT32_MAX));
}

thread_local bool t_interim_decode_thread = false;

// The lane a stream carries, for log lines: stream 0 is the microphone, the others the desktop's.
std::string_view lane_name(std::uint32_t stream) { return stream == 0 ? "microphone" : "desktop"; }

bool is_final_event(AccumulatorEvent e) { return e == AccumulatorEvent::final || e == AccumulatorEvent::flush; }

bool ends_sentence(std::string_view text) {
  for (std::string_view end : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"}) {
    if (text.ends_with(end)) return true;
  }
  return false;
}

// The text stops at a clause's end inside a sentence: a comma or a semicolon (a recognizer that
// writes no punctuation never says so).
bool ends_clause(std::string_view text) {
  for (std::string_view end : {",", ";", "\u3001", "\uFF0C", "\uFF1B"}) {
    if (text.ends_with(end)) return true;
  }
  return false;
}

EnergyFilterSettings energy_settings(const PipelineProfile& p) {
  return EnergyFilterSettings{p.energy_history_len, p.energy_min_threshold, p.energy_noise_multiplier,
                              p.energy_adaptive};
}

}  // namespace

bool on_interim_decode_thread() noexcept { return t_interim_decode_thread; }

VadFactory profile_vad_factory(platform::Paths paths) {
  // The model is read from its file by the first detector that opens, and every later one opens
  // from those bytes: a stream whose state is built again (after a profile switch, with its pool
  // empty) hears as the first did, whatever has become of the file meanwhile (the data folder
  // deleted while the session runs). Bytes that opened no detector are not kept.
  struct Held {
    std::mutex lock;
    SileroVad::ModelBytes model;
  };
  auto held = std::make_shared<Held>();
  return [paths = std::move(paths), held = std::move(held)](
             const PipelineProfile& p) -> std::expected<std::unique_ptr<VoiceActivityDetector>, std::string> {
    const VadSettings settings{p.vad_threshold, p.vad_min_speech_ms, p.vad_min_silence_ms, p.vad_max_speech_s,
                               p.use_ten_vad};
    // Silero whatever the profile names: the TEN model we ship judges loudness
    // alone, and would let music, shots and rumble through to the recognizer.
    std::lock_guard lock(held->lock);
    const bool kept = static_cast<bool>(held->model);
    if (!kept) {
      auto read = SileroVad::read_model(silero_vad_model_path(paths));
      if (!read) return std::unexpected(read.error().to_asr_error().message());
      held->model = std::move(*read);
    }
    auto vad = SileroVad::load(held->model, settings);
    if (!vad) {
      if (!kept) held->model.reset();
      return std::unexpected(vad.error().to_asr_error().message());
    }
    return std::unique_ptr<VoiceActivityDetector>(std::make_unique<VoiceGate>(std::move(*vad), settings));
  };
}

processing::AudioPreprocessSettings utterance_preparation(const PipelineProfile& profile) {
  processing::AudioPreprocessSettings prep;
  prep.target_rms = 0.1F;
  prep.pre_emphasis = profile.pre_emphasis;
  prep.gate_rms = 2.0e-5F;
  prep.sample_rate = profile.sample_rate;
  prep.remove_dc = true;
  prep.normalize_rms = profile.normalize_rms;
  prep.apply_pre_emphasis = profile.apply_pre_emphasis;
  prep.apply_gate = true;
  return prep;
}

GainControl::GainControl(const PipelineProfile& p)
    : target_(p.agc_target),
      max_gain_(p.agc_max_gain),
      min_gain_(p.agc_min_gain),
      gate_ratio_(p.agc_gate_ratio),
      raise_rate_(p.agc_raise_rate),
      lower_rate_(p.agc_lower_rate),
      enabled_(p.agc_enabled) {}

void GainControl::apply(std::span<float> samples, float noise_floor) {
  if (!enabled_ || samples.empty()) return;
  const float level = rms_level(samples);
  if (std::isfinite(level) && level >= std::max(noise_floor * gate_ratio_, 0.0001F)) {
    const float wanted = std::clamp(target_ / level, min_gain_, max_gain_);
    const float rate = wanted > gain_ ? raise_rate_ : lower_rate_;
    gain_ += (wanted - gain_) * rate;
    gain_ = std::clamp(gain_, min_gain_, max_gain_);
    limiter_.apply(samples, gain_);
    return;
  }
  // Silence: the gain drifts back towards unity and the chunk is left as it
  // is (once the limiter has come back from the speech before it), so a
  // pause's noise is not raised and the next onset starts from a lower gain.
  gain_ += (1.0F - gain_) * lower_rate_;
  if (std::fabs(gain_ - 1.0F) < 1e-4F) gain_ = 1.0F;
  if (!limiter_.at_unity()) limiter_.apply(samples, 1.0F);
}

struct StreamPipeline::StreamState {
  StreamState(const PipelineProfile& p, std::unique_ptr<VoiceActivityDetector> detector)
      : accumulator(p), energy(energy_settings(p)), gain(p), vad(std::move(detector)) {
    accumulator.min_end_silence_ms = kSentencePauseMs;
    accumulator.open_clause_silence_ms = kOpenClausePauseMs;
  }

  void reset() {
    accumulator.reset();
    energy.reset();
    gain.reset();
    vad->reset();
    last_vad.reset();
    vad_error_count = 0;
    last_vad_error.reset();
    last_vad_ok.reset();
    clip_window.clear();
    last_clip_warning.reset();
    chunk_checked = false;
    held_since.reset();
    last_interim.clear();
    ahead_tried = false;
  }

  stream::SpeechAccumulator accumulator;
  EnergyFilter energy;
  GainControl gain;
  std::unique_ptr<VoiceActivityDetector> vad;
  std::optional<VadOutput> last_vad;
  std::uint32_t vad_error_count = 0;
  std::optional<Clock::time_point> last_vad_error, last_vad_ok;
  std::deque<float> clip_window;
  float clip_sum = 0.0F;
  std::optional<Clock::time_point> last_clip_warning;
  bool chunk_checked = false;
  std::optional<Clock::time_point> held_since;
  std::string last_interim;  // the last accepted interim text of the utterance
  bool ahead_tried = false;  // the final was started ahead in this pause (cleared by speech)
};

struct StreamPipeline::Outcome {
  std::expected<DecodeResult, std::string> result = std::unexpected(std::string{});
  std::uint64_t samples = 0;
  std::optional<std::vector<float>> held_audio;     // finals only: the utterance as taken out
  std::optional<std::vector<float>> retained_audio;  // a copy for the audio-retention signals
  double decode_ms = 0.0;
  bool is_final = false;
  bool flush = false;
  std::uint32_t speech_ms = 0;
  std::uint32_t paused_ms = 0;  // of speech_ms: the pauses inside it
  std::uint32_t silence_ms = 0;
  // A final's utterance began then (its latency is counted from it, whatever the stream does after).
  std::optional<Clock::time_point> utterance_start;
  // A final's pre-roll and trailing hangover in its audio, as taken out.
  std::uint64_t leading_samples = 0;
  std::uint64_t trailing_samples = 0;

  void note_speech(const stream::SpeechAccumulator& acc, std::uint32_t rate);
};

// One interim decode on a worker thread. The thread owns copies of what it needs and reports
// through the channel; the job joins it when it goes (a finished thread at once).
struct StreamPipeline::InterimJob {
  struct Channel {
    std::mutex lock;
    std::condition_variable finished;
    std::optional<std::expected<DecodeResult, std::string>> result;
    double decode_ms = 0.0;
    bool done = false;
  };
  InterimJob() = default;
  InterimJob(const InterimJob&) = delete;
  InterimJob& operator=(const InterimJob&) = delete;
  ~InterimJob() {
    if (thread.joinable()) thread.join();
  }

  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  // The stream's decode that was running when this final came due: this one waits for it (its
  // text is superseded) and ends with it.
  std::unique_ptr<InterimJob> before;
  std::thread thread;
  Outcome outcome;
  AccumulatorEvent event = AccumulatorEvent::interim_due;
  bool pending = false;  // another interim came due while this one ran
  // The utterance's final decoded ahead, at a pause: its outcome waits for the end to be decided,
  // unless speech came back (discarded). Either way the recognizer has closed its utterance.
  bool ahead = false;
  bool discarded = false;
};

StreamPipeline::StreamPipeline(PipelineProfile session_profile, VadFactory vad_factory)
    : mic_profile_(PipelineProfile::mic()),
      session_profile_(std::move(session_profile)),
      vad_factory_(std::move(vad_factory)),
      stats_lock_(std::make_shared<std::mutex>()),
      stats_(std::make_shared<PipelineStats>()) {
  scratch_.reserve(1024);
}

StreamPipeline::~StreamPipeline() { stop_interim_jobs(); }

const PipelineProfile& StreamPipeline::profile_for(std::uint32_t stream) const {
  return stream == 0 ? mic_profile_ : session_profile_;
}

std::unique_ptr<StreamPipeline::StreamState> StreamPipeline::build_state(std::uint32_t stream) {
  const PipelineProfile& profile = profile_for(stream);
  auto detector = vad_factory_ ? vad_factory_(profile) : std::unexpected(std::string{"no detector available"});
  if (!detector) {
    KLOG_ERROR("Failed to create stream pipeline for {} (will retry in {}s): Failed to load Silero VAD: {}", stream,
               kCreationRetry.count(), detector.error());
    // The stream hears nothing until a try succeeds.
    const bool first = deaf_.insert_or_assign(stream, detector.error()).second;
    if (hearing_hook_) hearing_hook_(stream, &deaf_[stream], first);
    return nullptr;
  }
  KLOG_INFO("[VAD] StreamPipeline using engine: {}", (*detector)->name());
  return std::make_unique<StreamState>(profile, std::move(*detector));
}

void StreamPipeline::note_hearing(std::uint32_t stream) {
  if (deaf_.erase(stream) == 0) return;
  if (hearing_hook_) hearing_hook_(stream, nullptr, true);
}

std::optional<std::string> StreamPipeline::cannot_hear(std::uint32_t stream) const {
  if (auto it = deaf_.find(stream); it != deaf_.end()) return it->second;
  return std::nullopt;
}

StreamPipeline::StreamState* StreamPipeline::state_for(std::uint32_t stream, Clock::time_point now) {
  if (auto it = states_.find(stream); it != states_.end()) return it->second.get();
  if (auto f = creation_failures_.find(stream); f != creation_failures_.end()) {
    if (now < f->second || now - f->second < kCreationRetry) return nullptr;
    creation_failures_.erase(f);
  }
  auto& pool = stream == 0 ? mic_pool_ : session_pool_;
  std::unique_ptr<StreamState> state;
  if (!pool.empty()) {
    state = std::move(pool.back());
    pool.pop_back();
    state->reset();
    std::lock_guard lock(*stats_lock_);
    ++stats_->pool_hits;
  } else {
    {
      std::lock_guard lock(*stats_lock_);
      ++stats_->pool_misses;
    }
    state = build_state(stream);
    if (!state) {
      creation_failures_[stream] = now;
      return nullptr;
    }
  }
  note_hearing(stream);
  return states_.emplace(stream, std::move(state)).first->second.get();
}

std::optional<StreamResult> StreamPipeline::process(std::uint32_t stream, std::span<const float> samples) {
  auto result = process_audio(stream, samples);
  return deliver(stream, std::move(result));
}

std::optional<StreamResult> StreamPipeline::process_audio(std::uint32_t stream, std::span<const float> samples) {
  const auto t0 = Clock::now();
  ++call_count_;
  StreamState* state = state_for(stream, t0);
  if (state == nullptr) return std::nullopt;
  const PipelineProfile& profile = profile_for(stream);

  if (!state->chunk_checked) {
    const float ms = static_cast<float>(samples.size()) / static_cast<float>(profile.sample_rate) * 1000.0F;
    if (!(ms >= 5.0F && ms <= 40.0F)) {
      KLOG_WARN("Unusual chunk duration: {:.1f}ms ({} samples @ {}Hz). Expected 5-40ms chunks. Check upstream audio "
                "source.",
                ms, samples.size(), profile.sample_rate);
    }
    state->chunk_checked = true;
  }

  const float raw_rms = rms_level(samples);
  (void)state->energy.is_speech(samples);
  if (call_count_ % 100 == 0 && raw_rms < state->energy.last_threshold()) {
    std::lock_guard lock(*stats_lock_);
    ++stats_->below_gate_sampled;
  }

  scratch_.assign(samples.begin(), samples.end());
  state->gain.apply(scratch_, state->energy.noise_floor());

  if (!scratch_.empty()) {
    const auto clipped = std::count_if(scratch_.begin(), scratch_.end(), [](float s) { return std::fabs(s) >= 1.0F; });
    const float ratio = static_cast<float>(clipped) / static_cast<float>(scratch_.size());
    state->clip_window.push_back(ratio);
    state->clip_sum += ratio;
    if (state->clip_window.size() > kClipWindow) {
      state->clip_sum -= state->clip_window.front();
      state->clip_window.pop_front();
    }
    const float mean = state->clip_sum / static_cast<float>(state->clip_window.size());
    if (mean > 0.01F && (!state->last_clip_warning || t0 - *state->last_clip_warning >= std::chrono::seconds(5))) {
      state->last_clip_warning = t0;
      KLOG_WARN("Audio clipping detected post-AGC: stream={}", stream);
    }
  }

  VadOutput frame;
  if (auto out = state->vad->process(scratch_)) {
    frame = *out;
    state->last_vad_ok = t0;
  } else {
    ++state->vad_error_count;
    state->last_vad_error = t0;
    KLOG_ERROR("[VAD] {} engine error (count: {}): {}", state->vad->name(), state->vad_error_count,
               out.error().message());
    const bool recent_ok = state->last_vad_ok && t0 - *state->last_vad_ok < std::chrono::milliseconds(300);
    if (state->accumulator.in_utterance || (state->last_vad && state->last_vad->is_speech && recent_ok)) {
      frame = VadOutput{0, 0.3F, true};
    } else {
      frame = VadOutput{0, 0.0F, false};
    }
  }
  if (state->vad_error_count > 10 && state->last_vad_error && t0 - *state->last_vad_error < std::chrono::seconds(5)) {
    KLOG_ERROR("VAD errors persisting ({} errors in 5s).", state->vad_error_count);
  }
  state->last_vad = frame;
  {
    std::lock_guard lock(*stats_lock_);
    ++stats_->chunks;
    ++(frame.is_speech ? stats_->speech_chunks : stats_->silence_chunks);
  }

  std::vector<float> chunk = std::move(scratch_);
  // Whisper hears the utterance at the capture's own level: the gain stage's level follows each
  // chunk (it raises a word's soft onset and lowers its loud vowel a little later), which changes
  // the words Whisper writes, and the final's preparation brings the whole utterance to one level
  // anyway. The gate above heard the gained chunk.
  if (const auto kind = backend_kinds_.find(stream); kind != backend_kinds_.end() && kind->second == kWhisperBackend)
    chunk.assign(samples.begin(), samples.end());
  const auto entry = decode_entries_.find(stream);
  const bool qwen = entry != decode_entries_.end() && entry->second.qwen;
  auto& acc = state->accumulator;
  // A voice rising inside an utterance (the release of a last consonant, the first sound of the
  // next word: the gate waits for its minimum speech time before it opens) is that utterance's
  // speech, not silence to end it on: a sentence that goes on after its comma stays one.
  const bool voiced = frame.is_speech || (acc.in_utterance && frame.probability >= profile.vad_threshold);
  if (voiced) {
    pause_fired_.erase(stream);
    state->ahead_tried = false;
    discard_ahead(stream);
  }
  if (!voiced) note_ahead_clause(stream, acc);
  acc.utterance_cap_samples = qwen ? entry->second.utterance_cap : std::nullopt;
  AccumulatorEvent event = acc.push(voiced, chunk, t0);
  // Pause segmenting: the first silent chunk after speech inside the utterance makes an interim due,
  // unless the stream's interim decode still runs; speech arms the rule again.
  if (event == AccumulatorEvent::none && !voiced && acc.in_utterance && pause_segmenting_.contains(stream) &&
      !jobs_.contains(stream) && pause_fired_.insert(stream).second) {
    acc.mark_interim(t0);
    event = AccumulatorEvent::interim_due;
  }
  // A pause may be the end silence: once its first silent chunks have made the utterance's audio
  // whole, the final is decoded on the stream's worker while the rest of the silence is counted.
  // If the silence holds until the end is decided, that decode is the final; speech before then
  // discards it. A whole-utterance recognizer's final is padded with silence of its own, so the
  // utterance is whole after the short hangover of a sentence's end: the rest of the hangover
  // waits outside it (back in if speech resumes), and the decode starts that much sooner.
  if (event == AccumulatorEvent::none && !voiced && acc.in_utterance &&
      (acc.hangover_left == 0 ||
       acc.trailing_silence_samples >= std::uint64_t{acc.hangover_chunks_punct} * chunk.size()) &&
      !acc.buffer.empty() && !state->ahead_tried && !jobs_.contains(stream) && !finals_.contains(stream) &&
      decodes_ahead(stream)) {
    state->ahead_tried = true;
    acc.hangover_left = 0;
    (void)start_decode(stream, AccumulatorEvent::final, DecodeRun::ahead);
  }
  // The tap hears the utterance grow (nothing is committed while no energy cut is on).
  if (qwen && event == AccumulatorEvent::none && acc.in_utterance) {
    if (auto tap = taps_.find(stream); tap != taps_.end()) tap->second(acc.buffer, TapInfo{false, false, 0});
  }
  {
    std::lock_guard lock(*stats_lock_);
    stats_->diagnostics.record_event(event, state->accumulator);
  }
  auto result = decode_event(stream, event, t0);
  scratch_ = std::move(chunk);
  scratch_.clear();
  return result;
}

bool StreamPipeline::delivers_audio() const {
  if (flushing_) return flushing_->audio;
  return delivery_signal_ && delivery_signal_->load();
}

bool StreamPipeline::makes_empty_finals() const {
  if (flushing_) return flushing_->empty_final;
  return empty_final_signal_ && empty_final_signal_->load();
}

bool StreamPipeline::retaining() const {
  if (flushing_ && flushing_->audio) return true;
  for (const Signal& s : {collector_signal_, attach_signal_, option_signal_, delivery_signal_}) {
    if (s && s->load()) return true;
  }
  return false;
}

std::optional<StreamResult> StreamPipeline::decode_event(std::uint32_t stream, AccumulatorEvent event,
                                                         Clock::time_point t0) {
  (void)t0;
  reap_retired_jobs();
  collect_finals(stream, false);
  if (event != AccumulatorEvent::none) {
    DecodeRun run = DecodeRun::inline_call;
    if (event == AccumulatorEvent::final && beside(stream)) {
      start_final_beside(stream);
      return std::nullopt;
    }
    if (is_final_event(event)) {
      if (auto ahead = take_ahead(stream)) {
        auto it = states_.find(stream);
        if (it == states_.end()) return std::nullopt;
        ahead->flush = event == AccumulatorEvent::flush;
        take_utterance(*it->second, profile_for(stream), *ahead);
        return interpret(stream, std::move(*ahead));
      }
      // The final decodes the whole utterance: an interim still running is no longer wanted.
      drop_job(stream);
    } else if (finals_.contains(stream)) {
      // One decode of a stream at a time, in order: an interim of the next utterance that comes
      // due while the final before it decodes is skipped, and the next one comes an interval on.
      // (Started as soon as that final had ended, it would often still run at the utterance's
      // end, and its final wait for it.)
      if (auto s = states_.find(stream); s != states_.end()) s->second->accumulator.interim_samples.reset();
      return std::nullopt;
    } else if (auto job = jobs_.find(stream); job != jobs_.end()) {
      // One decode of a stream at a time: the interim waits for the running one.
      job->second->pending = true;
      return poll_job(stream);
    } else if (pause_segmenting_.contains(stream) || beside(stream)) {
      run = DecodeRun::worker;
    }
    if (auto r = start_decode(stream, event, run)) return r;
  }
  return poll_job(stream);
}

bool StreamPipeline::decodes_ahead(std::uint32_t stream) const {
  const auto entry = decode_entries_.find(stream);
  return entry != decode_entries_.end() && entry->second.callback && !entry->second.qwen &&
         !entry->second.streaming && !pause_segmenting_.contains(stream);
}

void StreamPipeline::note_ahead_clause(std::uint32_t stream, stream::SpeechAccumulator& acc) const {
  const auto job = jobs_.find(stream);
  if (job == jobs_.end() || !job->second->ahead || job->second->discarded) return;
  InterimJob::Channel& channel = *job->second->channel;
  std::lock_guard lock(channel.lock);
  if (!channel.done || !channel.result || !*channel.result) return;
  const std::string& text = (*channel.result)->text;
  if (!text.empty()) acc.clause_open = ends_clause(text);
}

bool StreamPipeline::final_ahead_decoded(std::uint32_t stream) const {
  const auto job = jobs_.find(stream);
  if (job == jobs_.end() || !job->second->ahead || job->second->discarded) return false;
  InterimJob::Channel& channel = *job->second->channel;
  std::lock_guard lock(channel.lock);
  return channel.done && channel.result;
}

bool StreamPipeline::final_ahead(std::uint32_t stream) const {
  const auto job = jobs_.find(stream);
  return job != jobs_.end() && job->second->ahead && !job->second->discarded;
}

void StreamPipeline::discard_ahead(std::uint32_t stream) {
  auto it = jobs_.find(stream);
  if (it == jobs_.end() || !it->second->ahead || it->second->discarded) return;
  KLOG_DEBUG("[ASR] stream {}: speech resumed; the final decoded ahead is dropped", stream);
  it->second->discarded = true;
  bool done = false;
  {
    std::lock_guard lock(it->second->channel->lock);
    done = it->second->channel->done;
  }
  if (done) jobs_.erase(it);
}

std::optional<StreamPipeline::Outcome> StreamPipeline::take_ahead(std::uint32_t stream) {
  auto it = jobs_.find(stream);
  if (it == jobs_.end() || !it->second->ahead) return std::nullopt;
  // The recognizer decodes one utterance at a time: the final waits for the one decoded ahead.
  std::unique_ptr<InterimJob> job = std::move(it->second);
  jobs_.erase(it);
  std::optional<std::expected<DecodeResult, std::string>> result;
  {
    std::unique_lock lock(job->channel->lock);
    job->channel->finished.wait(lock, [&] { return job->channel->done; });
    result = std::move(job->channel->result);
    job->outcome.decode_ms = job->channel->decode_ms;
  }
  if (job->discarded || !result) return std::nullopt;
  job->outcome.result = std::move(*result);
  return std::move(job->outcome);
}

// The utterance's speech so far (its audio without the pre-roll and the trailing hangover) and
// the silence counted since its last speech chunk.
void StreamPipeline::Outcome::note_speech(const stream::SpeechAccumulator& acc, std::uint32_t rate) {
  const std::uint64_t not_speech =
      std::min<std::uint64_t>(acc.buffer.size(), acc.leading_samples + acc.trailing_silence_samples);
  speech_ms = samples_to_ms(acc.buffer.size() - not_speech, rate);
  paused_ms = std::min(speech_ms, samples_to_ms(acc.paused_samples, rate));
  silence_ms = acc.silence_ms;
}

void StreamPipeline::take_utterance(StreamState& state, const PipelineProfile& profile, Outcome& outcome) {
  auto& acc = state.accumulator;
  outcome.note_speech(acc, profile.sample_rate);
  outcome.utterance_start = acc.utterance_start;
  outcome.leading_samples = acc.leading_samples;
  outcome.trailing_samples = acc.trailing_silence_samples;
  if (retaining()) outcome.retained_audio = acc.buffer;
  outcome.held_audio = std::move(acc.buffer);
  acc.buffer.clear();
  acc.decoded_samples = 0;
  acc.buffered_samples = 0;
  acc.leading_samples = 0;
  acc.trailing_silence_samples = 0;
  acc.interim_samples.reset();
  acc.samples_since_interim = 0;
}

std::optional<StreamResult> StreamPipeline::start_decode(std::uint32_t stream, AccumulatorEvent event,
                                                         DecodeRun run) {
  auto it = states_.find(stream);
  if (it == states_.end()) return std::nullopt;
  StreamState& state = *it->second;
  auto& acc = state.accumulator;
  const bool final = is_final_event(event);
  const bool ahead = run == DecodeRun::ahead;
  const PipelineProfile& profile = profile_for(stream);
  const auto entry = decode_entries_.find(stream);
  const bool qwen = entry != decode_entries_.end() && entry->second.qwen;

  // The audio to decode. A local Qwen3-ASR stream decodes its whole utterance every time (its tap
  // hears the decode start); another stream's interim takes only what no decode of this
  // utterance has seen yet. A final takes the utterance out of the accumulator.
  Outcome outcome;
  outcome.is_final = final;
  outcome.flush = event == AccumulatorEvent::flush;
  std::uint64_t from = 0;
  if (qwen) {
    if (auto tap = taps_.find(stream); tap != taps_.end()) tap->second(acc.buffer, TapInfo{true, final, 0});
  } else {
    from = std::min<std::uint64_t>(acc.decoded_samples, acc.buffer.size());
  }

  // The whole utterance is prepared and the piece cut from it, so that each piece a recognizer is
  // fed has the level, offset and filter state of the utterance it belongs to: a piece of
  // trailing room noise on its own would be raised to the level of speech.
  std::vector<float> prepared = processing::preprocess_audio(acc.buffer, utterance_preparation(profile));
  prepared.erase(prepared.begin(), prepared.begin() + static_cast<std::ptrdiff_t>(from));
  outcome.samples = prepared.size();

  if (ahead) {
    // The utterance stays where it is until its end is decided.
  } else if (final) {
    take_utterance(state, profile, outcome);
  } else {
    outcome.note_speech(acc, profile.sample_rate);
    if (!qwen) acc.decoded_samples = acc.buffer.size();
  }

  if (final) {
    const std::size_t fade = std::min<std::size_t>(
        prepared.size(), static_cast<std::size_t>(profile.final_fade_ms) * profile.sample_rate / 1000);
    const std::size_t start = prepared.size() - fade;
    for (std::size_t k = 0; k < fade; ++k) {
      prepared[start + k] *= 1.0F - static_cast<float>(k) / static_cast<float>(fade);
    }
    prepared.resize(prepared.size() + static_cast<std::size_t>(profile.final_pad_ms) * profile.sample_rate / 1000,
                    0.0F);
  }

  if (entry == decode_entries_.end() || !entry->second.callback) {
    KLOG_WARN("No ASR callback configured for stream {}", stream);
    return std::nullopt;
  }
  const auto callback = entry->second.callback;
  if (run != DecodeRun::inline_call) {
    const bool beside_final = run == DecodeRun::beside;
    auto job = std::make_unique<InterimJob>();
    job->outcome = std::move(outcome);
    job->event = event;
    job->ahead = ahead;
    // A final beside the chunks decodes after the stream's decodes still running: the final before
    // it, and the interim or discarded decode ahead that was running when it came due.
    std::vector<std::shared_ptr<InterimJob::Channel>> after;
    if (beside_final) {
      if (auto f = finals_.find(stream); f != finals_.end() && !f->second.empty())
        after.push_back(f->second.back()->channel);
      if (auto running = jobs_.find(stream); running != jobs_.end()) {
        after.push_back(running->second->channel);
        job->before = std::move(running->second);
        jobs_.erase(running);
      }
    }
    try {
      job->thread = std::thread([callback, run, after = std::move(after), channel = job->channel,
                                 samples = std::move(prepared)] {
        const bool final_decode = run != DecodeRun::worker;
        kavrel::runtime::set_current_thread_name(run == DecodeRun::ahead    ? "asr-final-ahead"
                                                 : run == DecodeRun::beside ? "asr-final"
                                                                            : "asr-interim-remote");
        t_interim_decode_thread = !final_decode;
        for (const auto& earlier : after) {
          std::unique_lock lock(earlier->lock);
          earlier->finished.wait(lock, [&] { return earlier->done; });
        }
        const auto started = Clock::now();
        std::expected<DecodeResult, std::string> result = std::unexpected(std::string{});
        try {
          result = (*callback)(samples, final_decode);
        } catch (const std::exception& e) {
          result = std::unexpected(std::string{e.what()});
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (run == DecodeRun::ahead) {
          KLOG_INFO("[ASR] Final decoded at the pause in {:.0f} ms ({} samples)", ms, samples.size());
        } else if (run == DecodeRun::beside) {
          KLOG_INFO("[ASR] Final decoded beside the chunks in {:.0f} ms ({} samples)", ms, samples.size());
        }
        {
          std::lock_guard lock(channel->lock);
          channel->result = std::move(result);
          channel->decode_ms = ms;
          channel->done = true;
        }
        channel->finished.notify_all();
      });
    } catch (const std::system_error& e) {
      KLOG_WARN("[ASR] {} decode thread did not start: {}", final ? "final" : "interim", e.what());
      return std::nullopt;
    }
    if (beside_final) {
      finals_[stream].push_back(std::move(job));
      return std::nullopt;
    }
    jobs_[stream] = std::move(job);
    // The recognizer closes its utterance with a final decoded ahead: whatever decodes this
    // utterance next hears it from its start.
    if (ahead) acc.decoded_samples = 0;
    return std::nullopt;
  }
  const auto started = Clock::now();
  outcome.result = (*callback)(prepared, final);
  outcome.decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!final) update_cadence(stream, outcome.decode_ms);
  return interpret(stream, std::move(outcome));
}

std::optional<StreamResult> StreamPipeline::poll_job(std::uint32_t stream) {
  auto it = jobs_.find(stream);
  if (it == jobs_.end()) return std::nullopt;
  InterimJob& job = *it->second;
  std::optional<std::expected<DecodeResult, std::string>> result;
  {
    std::lock_guard lock(job.channel->lock);
    if (!job.channel->done) return std::nullopt;
    // A final decoded ahead waits for the end of its utterance; it is never an interim.
    if (job.ahead && !job.discarded) return std::nullopt;
    result = std::move(job.channel->result);
    job.outcome.decode_ms = job.channel->decode_ms;
  }
  std::unique_ptr<InterimJob> finished = std::move(it->second);
  jobs_.erase(it);
  if (!result) return std::nullopt;
  if (finished->pending) {
    // An interim came due while this one ran: the next chunk may start it at once.
    if (auto s = states_.find(stream); s != states_.end()) {
      auto& acc = s->second->accumulator;
      if (acc.interim_samples) acc.samples_since_interim += *std::exchange(acc.interim_samples, std::nullopt);
      if (acc.last_interim_at) *acc.last_interim_at -= std::chrono::milliseconds(acc.interim_interval_ms);
    }
  }
  if (finished->ahead) return std::nullopt;
  Outcome outcome = std::move(finished->outcome);
  outcome.result = std::move(*result);
  // An interim decoded beside the chunks paces the interims as an inline one does.
  if (beside(stream) && !outcome.is_final) update_cadence(stream, outcome.decode_ms);
  return interpret(stream, std::move(outcome));
}

void StreamPipeline::drop_job(std::uint32_t stream) {
  auto it = jobs_.find(stream);
  if (it == jobs_.end()) return;
  // A final decoded ahead is ended before the stream goes on: the recognizer's next utterance
  // must not start while it still closes this one.
  if (!it->second->ahead) retired_jobs_.push_back(std::move(it->second));
  jobs_.erase(it);
}

void StreamPipeline::reap_retired_jobs() {
  std::erase_if(retired_jobs_, [](const std::unique_ptr<InterimJob>& job) {
    std::lock_guard lock(job->channel->lock);
    return job->channel->done;
  });
}

void StreamPipeline::stop_interim_jobs() {
  jobs_.clear();
  retired_jobs_.clear();
  finals_.clear();
  ready_.clear();
}

void StreamPipeline::update_cadence(std::uint32_t stream, double decode_ms) {
  decode_ms_avg_ = decode_ms_avg_ ? 0.7 * *decode_ms_avg_ + 0.3 * decode_ms : decode_ms;
  const auto now = Clock::now();
  recent_decoders_[stream] = now;
  std::erase_if(recent_decoders_, [&](const auto& kv) { return now - kv.second >= std::chrono::seconds(5); });
  const double n = static_cast<double>(std::max<std::size_t>(1, recent_decoders_.size()));
  const std::uint32_t base = std::clamp<std::uint32_t>(profile_for(stream).interim_interval_ms, 500, 3000);
  const auto wanted = static_cast<std::uint32_t>(std::min(*decode_ms_avg_ * n / 0.7, 1.0e9));
  const std::uint32_t interval = std::min<std::uint32_t>(wanted < base ? base : wanted, 3000);
  if (interim_interval_ == interval) return;
  if (interim_interval_) KLOG_INFO("[ASR-CADENCE] interim interval changed");
  interim_interval_ = interval;
  for (auto& [id, s] : states_) {
    if (!pause_segmenting_.contains(id)) s->accumulator.interim_interval_ms = interval;
  }
}

// The result's place in time: how long ago its utterance's first audio came,
// and the utterance's speech and ending silence.
void StreamPipeline::set_timing(StreamResult& r, const StreamState& state, const Outcome& outcome) {
  const auto& start = outcome.utterance_start ? outcome.utterance_start : state.accumulator.utterance_start;
  r.latency_ms = start ? ms_since(*start, Clock::now()) : 0;
  r.speech_ms = outcome.speech_ms;
  r.silence_ms = outcome.silence_ms;
  r.one_breath = outcome.speech_ms > 0 && outcome.speech_ms - outcome.paused_ms <= kOneBreathMs;
}

std::optional<StreamResult> StreamPipeline::close_with_last_interim(std::uint32_t stream, StreamState& state,
                                                                    Outcome& outcome, std::string_view why) {
  std::string text = std::exchange(state.last_interim, std::string{});
  const bool empty = text.empty();
  if (empty) {
    // A voiced utterance ends in a line even so: its empty final goes on, and its line says that
    // speech was heard but not made out. One nothing was voiced in goes without a line, and a
    // profile switch's flush brings what its caller asks for.
    const bool voiced = outcome.speech_ms > 0 && !flushing_;
    KLOG_WARN("[ASR] The recognizer {} for a {:.1f} s voiced utterance on stream {} ({}); {}", why,
              static_cast<double>(outcome.speech_ms) / 1000.0, stream, lane_name(stream),
              voiced ? "its line says that speech was heard" : "no line is shown for it");
    if (!voiced && !makes_empty_finals()) return std::nullopt;
  } else {
    KLOG_INFO("[ASR] Final decode suppressed on stream {}; finalizing with the last accepted hypothesis ({} chars) "
              "so the message closes",
              stream, text.size());
  }
  StreamResult r;
  r.text = std::move(text);
  r.stream = stream;
  r.is_final = true;
  set_timing(r, state, outcome);
  if (auto k = backend_kinds_.find(stream); k != backend_kinds_.end()) r.backend_kind = k->second;
  // An empty final is kept only for what its audio is wanted for.
  if (empty && delivers_audio()) r.audio = std::move(outcome.retained_audio);
  std::lock_guard lock(*stats_lock_);
  stats_->diagnostics.log_result(stream, r.text, true, 0);
  return r;
}

std::optional<StreamResult> StreamPipeline::interpret(std::uint32_t stream, Outcome outcome) {
  auto it = states_.find(stream);
  if (it == states_.end()) return std::nullopt;
  StreamState& state = *it->second;
  const auto now = Clock::now();

  if (!outcome.result) {
    const std::string& error = outcome.result.error();
    const auto entry = decode_entries_.find(stream);
    const bool qwen = entry != decode_entries_.end() && entry->second.qwen;
    const bool waits = error.find("no recognizer loaded yet") != std::string::npos;
    // A recognizer that is not there yet is no fault of the decode: the final waits for it below.
    if (!waits || !outcome.is_final) KLOG_ERROR("ASR inference error: {}", error);
    if (!outcome.is_final) return std::nullopt;
    if (qwen || waits) {
      const bool first_hold = !state.held_since;
      if (first_hold) state.held_since = now;
      const auto held_ms = ms_since(*state.held_since, now);
      auto& held = *outcome.held_audio;
      if (!held.empty() && now - *state.held_since < kHoldMaxTime && held.size() <= kHoldMaxSamples) {
        // Put the utterance back in front of whatever arrived since, its pre-roll and (with
        // nothing after it) its hangover still told apart from its speech.
        auto& acc = state.accumulator;
        auto& buf = acc.buffer;
        if (buf.empty()) acc.trailing_silence_samples = outcome.trailing_samples;
        acc.leading_samples = outcome.leading_samples;
        held.insert(held.end(), buf.begin(), buf.end());
        buf = std::move(held);
        acc.buffered_samples = buf.size();
        KLOG_INFO("[ASR] stream {}: final not decoded; holding {} ms of audio for the next recognizer (held {} ms so "
                  "far)",
                  stream, outcome.samples / 16, held_ms);
        // The utterance has ended: its line says that it waits, until the recognizer decodes it (a
        // local Qwen3-ASR stream's wait for its backend is the session's recognition wait).
        if (!first_hold || qwen) return std::nullopt;
        StreamResult waiting;
        waiting.stream = stream;
        waiting.waits_for_recognizer = true;
        set_timing(waiting, state, outcome);
        if (auto k = backend_kinds_.find(stream); k != backend_kinds_.end()) waiting.backend_kind = k->second;
        return waiting;
      }
      state.held_since.reset();
      KLOG_WARN("[ASR] stream {}: final still not decoded after {} ms ({} ms of audio); closing it with the last "
                "interim",
                stream, held_ms, outcome.samples / 16);
    }
    return close_with_last_interim(stream, state, outcome, "failed (" + error + ")");
  }

  DecodeResult& decoded = *outcome.result;
  if (outcome.is_final) {
    state.held_since.reset();
    if (!decoded.decoded) return close_with_last_interim(stream, state, outcome, "left the final undecoded");
    if (decoded.text.empty()) return close_with_last_interim(stream, state, outcome, "returned no text");
    state.last_interim.clear();
    std::lock_guard lock(*stats_lock_);
    ++stats_->utterances;
    stats_->utterance_samples += outcome.samples;
    if (stats_->utterance_lengths_ms.size() < 4096) {
      stats_->utterance_lengths_ms.push_back(static_cast<std::uint32_t>(outcome.samples * 1000 / kPipelineRate));
    }
  } else {
    if (decoded.text.empty()) return std::nullopt;
    state.last_interim = decoded.text;
    state.accumulator.punct_hint = ends_sentence(decoded.text);
    state.accumulator.clause_open = ends_clause(decoded.text);
  }

  StreamResult r;
  r.text = std::move(decoded.text);
  // Only the local decoder and a recognizer that detected the language name the language it
  // heard; any other catalogue recognizer's language is the one it was built for, not a detection.
  if (const auto entry = decode_entries_.find(stream);
      decoded.language_detected || (entry != decode_entries_.end() && entry->second.qwen))
    r.language = std::move(decoded.language);
  else
    r.recognizer_language = std::move(decoded.language);
  set_timing(r, state, outcome);
  r.decode_ms = static_cast<std::uint64_t>(outcome.decode_ms);
  r.stream = stream;
  r.is_final = outcome.is_final;
  if (auto k = backend_kinds_.find(stream); k != backend_kinds_.end()) r.backend_kind = k->second;
  r.score = decoded.has_confidence ? decoded.confidence : 1.0F;
  r.confidence_measured = decoded.has_confidence && std::isfinite(decoded.confidence);
  if (outcome.is_final && delivers_audio()) r.audio = std::move(outcome.retained_audio);
  std::lock_guard lock(*stats_lock_);
  stats_->diagnostics.log_result(stream, r.text, r.is_final, r.latency_ms);
  return r;
}

std::optional<StreamResult> StreamPipeline::force_final(std::uint32_t stream) {
  // What is decoding beside the chunks comes before the flush, and the recognizer hears it first.
  collect_finals(stream, true);
  settle_interim(stream);
  std::optional<StreamResult> flushed;
  if (auto it = states_.find(stream); it != states_.end() && !it->second->accumulator.buffer.empty()) {
    auto& acc = it->second->accumulator;
    if (acc.in_utterance) acc.finish_utterance();
    flushed = decode_event(stream, AccumulatorEvent::flush, Clock::now());
  }
  return deliver(stream, std::move(flushed));
}

bool StreamPipeline::holds_final(std::uint32_t stream) const {
  const auto it = states_.find(stream);
  if (it == states_.end()) return false;
  const StreamState& s = *it->second;
  return s.held_since && !s.accumulator.in_utterance && !s.accumulator.buffer.empty() && !finals_.contains(stream) &&
         !jobs_.contains(stream);
}

void StreamPipeline::decode_held(std::uint32_t stream) {
  if (!holds_final(stream)) return;
  if (auto r = decode_event(stream, AccumulatorEvent::final, Clock::now())) ready_[stream].push_back(std::move(*r));
}

std::vector<StreamResult> StreamPipeline::take_decoded(std::uint32_t stream, bool wait) {
  collect_finals(stream, wait);
  std::vector<StreamResult> out;
  if (auto it = ready_.find(stream); it != ready_.end()) {
    out.assign(std::make_move_iterator(it->second.begin()), std::make_move_iterator(it->second.end()));
    ready_.erase(it);
  }
  return out;
}

void StreamPipeline::start_final_beside(std::uint32_t stream) {
  auto state = states_.find(stream);
  if (state == states_.end()) return;
  if (auto job = jobs_.find(stream); job != jobs_.end() && job->second->ahead && !job->second->discarded) {
    // The decode ahead is this final: the utterance goes into its outcome, its result comes once
    // it has ended.
    std::unique_ptr<InterimJob> ahead = std::move(job->second);
    jobs_.erase(job);
    take_utterance(*state->second, profile_for(stream), ahead->outcome);
    finals_[stream].push_back(std::move(ahead));
    return;
  }
  (void)start_decode(stream, AccumulatorEvent::final, DecodeRun::beside);
}

void StreamPipeline::collect_finals(std::uint32_t stream, bool wait) {
  auto it = finals_.find(stream);
  if (it == finals_.end()) return;
  auto& queue = it->second;
  while (!queue.empty()) {
    InterimJob& job = *queue.front();
    std::optional<std::expected<DecodeResult, std::string>> result;
    {
      std::unique_lock lock(job.channel->lock);
      if (!job.channel->done && !wait) break;
      job.channel->finished.wait(lock, [&] { return job.channel->done; });
      result = std::move(job.channel->result);
      job.outcome.decode_ms = job.channel->decode_ms;
    }
    std::unique_ptr<InterimJob> finished = std::move(queue.front());
    queue.pop_front();
    if (!result) continue;
    Outcome outcome = std::move(finished->outcome);
    outcome.result = std::move(*result);
    if (auto r = interpret(stream, std::move(outcome))) ready_[stream].push_back(std::move(*r));
  }
  if (queue.empty()) finals_.erase(it);
}

void StreamPipeline::settle_interim(std::uint32_t stream) {
  if (!beside(stream)) return;
  auto it = jobs_.find(stream);
  if (it == jobs_.end() || it->second->ahead) return;
  std::unique_ptr<InterimJob> job = std::move(it->second);
  jobs_.erase(it);
  std::unique_lock lock(job->channel->lock);
  job->channel->finished.wait(lock, [&] { return job->channel->done; });
}

std::optional<StreamResult> StreamPipeline::deliver(std::uint32_t stream, std::optional<StreamResult> result) {
  collect_finals(stream, false);
  auto it = ready_.find(stream);
  if (it == ready_.end()) return result;
  if (result) it->second.push_back(std::move(*result));
  std::optional<StreamResult> next = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) ready_.erase(it);
  return next;
}

void StreamPipeline::reset_stream(std::uint32_t stream) {
  // A final decoding beside the chunks is a line already said: it still comes, with the stream's
  // next call, and its decode ends first (on the recognizer that heard its utterance).
  collect_finals(stream, true);
  if (auto it = states_.find(stream); it != states_.end()) it->second->reset();
  drop_job(stream);
  pause_fired_.erase(stream);
}

void StreamPipeline::clear_stream_map() {
  // The finals decoding beside the chunks are interpreted while their streams' states are there;
  // their results come with the streams' next calls.
  while (!finals_.empty()) collect_finals(finals_.begin()->first, true);
  for (auto& [id, state] : states_) {
    auto& pool = id == 0 ? mic_pool_ : session_pool_;
    if (pool.size() >= kPoolSize) continue;
    state->reset();
    pool.push_back(std::move(state));
  }
  states_.clear();
  while (!jobs_.empty()) drop_job(jobs_.begin()->first);
  pause_fired_.clear();
}

std::vector<std::pair<std::uint32_t, StreamResult>> StreamPipeline::set_profile(const PipelineProfile& profile,
                                                                             const FlushCallback& on_flush) {
  std::vector<std::pair<std::uint32_t, StreamResult>> flushed;
  std::vector<std::uint32_t> ids;
  for (const auto& [id, state] : states_) {
    if (id != 0) ids.push_back(id);
  }
  for (std::uint32_t id : ids) {
    if (on_flush) flushing_ = on_flush(id);
    try {
      // The finals still decoding beside the chunks come first, then the held utterance's.
      for (auto r = force_final(id); r; r = deliver(id, std::nullopt)) flushed.emplace_back(id, std::move(*r));
    } catch (...) {
      flushing_.reset();
      throw;
    }
    flushing_.reset();
  }
  session_profile_ = profile;
  std::erase_if(states_, [](const auto& kv) { return kv.first != 0; });
  for (std::uint32_t id : ids) {
    drop_job(id);
    pause_fired_.erase(id);
  }
  session_pool_.clear();
  interim_interval_.reset();
  KLOG_INFO("Pipeline config updated to profile: {} (with flush)", session_profile_.name);
  return flushed;
}

std::optional<std::string> StreamPipeline::first_vad_name() const {
  if (states_.empty() || !states_.begin()->second->vad) return std::nullopt;
  return std::string{states_.begin()->second->vad->name()};
}

std::optional<StreamStatus> StreamPipeline::stream_status(std::uint32_t stream) const {
  auto it = states_.find(stream);
  if (it == states_.end()) return std::nullopt;
  const StreamState& s = *it->second;
  StreamStatus st;
  st.buffered_samples = s.accumulator.buffer.size();
  st.utterance_ms = s.accumulator.utterance_ms;
  st.last_utterance_ms = s.accumulator.last_utterance_ms;
  st.silence_ms = s.accumulator.silence_ms;
  st.vad_speech_run = s.vad->speech_run();
  st.vad_silence_run = s.vad->silence_run();
  st.noise_floor = s.energy.noise_floor();
  st.gain = s.gain.gain();
  st.vad_probability = s.last_vad ? s.last_vad->probability : 0.0F;
  st.in_speech = s.accumulator.in_utterance;
  st.decoding = finals_.contains(stream) || ready_.contains(stream);
  st.holding = s.held_since.has_value() && !s.accumulator.in_utterance;
  return st;
}

void StreamPipeline::set_decode_entry(std::uint32_t stream, StreamDecodeEntry entry) {
  decode_entries_[stream] = std::move(entry);
}

void StreamPipeline::set_backend_kind(std::uint32_t stream, std::uint8_t kind) { backend_kinds_[stream] = kind; }

void StreamPipeline::set_audio_tap(std::uint32_t stream, AudioTap tap) {
  if (tap) {
    taps_[stream] = std::move(tap);
  } else {
    taps_.erase(stream);
  }
}

void StreamPipeline::set_pause_segmenting(std::uint32_t stream, bool on) {
  const auto state = states_.find(stream);
  if (on) {
    pause_segmenting_.insert(stream);
    if (state != states_.end()) state->second->accumulator.interim_interval_ms = kPauseInterimIntervalMs;
    return;
  }
  if (pause_segmenting_.erase(stream) == 0) return;
  drop_job(stream);
  if (state != states_.end()) {
    state->second->accumulator.interim_interval_ms =
        interim_interval_.value_or(profile_for(stream).interim_interval_ms);
  }
}

void StreamPipeline::set_retention_signals(Signal collector, Signal attach, Signal option, Signal delivery) {
  collector_signal_ = std::move(collector);
  attach_signal_ = std::move(attach);
  option_signal_ = std::move(option);
  delivery_signal_ = std::move(delivery);
}

void StreamPipeline::set_empty_final_signal(Signal signal) { empty_final_signal_ = std::move(signal); }

}  // namespace kavrel::asr::engine
