#pragma once

// The front half of local recognition: one StreamPipeline per engine turns
// every chunk of every stream into VAD frames and accumulator events, and
// decodes utterances through the stream's decode callback. Single-threaded:
// the engine calls it under its own lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/stream/pipeline_diagnostics.h"
#include "engine/asr/stream/pipeline_profile.h"
#include "engine/asr/stream/speech_accumulator.h"
#include "engine/asr/text/audio_preprocess.h"
#include "engine/asr/vad/energy_filter.h"
#include "engine/asr/vad/vad.h"
#include "platform/paths/paths.h"

namespace kavrel::asr::engine {

using Clock = std::chrono::steady_clock;

// What a decode callback answers for one piece of audio.
struct DecodeResult {
  std::string text;
  std::optional<std::string> language;
  float confidence = 0.0F;
  bool has_confidence = false;
  bool partial = false;  // the text may still change within the utterance
  bool decoded = false;  // false: the callback did not decode (a suppressed final)
  bool language_detected = false;  // `language` was heard in the audio, not the recognizer's own
};

// Samples (16 kHz mono) and the final flag in; a result or an error text out.
using DecodeCallback = std::function<std::expected<DecodeResult, std::string>(std::span<const float>, bool)>;

struct StreamDecodeEntry {
  std::shared_ptr<const DecodeCallback> callback;
  bool streaming = false;  // a streaming recognizer: interims feed only the new samples
  bool qwen = false;
  std::optional<std::uint64_t> utterance_cap;
};

struct RecognizerProvenance;

// What a stream's audio tap is told with the utterance audio: the utterance is still growing (a
// feed), or a decode of it starts now (with its final flag). Both name the leading samples that
// prefix trimming has already committed.
struct TapInfo {
  bool decode = false;
  bool final = false;
  std::uint64_t committed = 0;
};
// Hears the growing utterance of one stream (the local Qwen3-ASR streams hand it to their backend).
using AudioTap = std::function<void(std::span<const float> utterance, const TapInfo& info)>;

// One step's result.
struct StreamResult {
  std::string text;
  std::optional<std::string> language;  // the language the decoder heard (local decoder, detecting Whisper)
  std::optional<std::string> recognizer_language;  // otherwise the language the recognizer was built for or told
  std::optional<std::vector<float>> audio;  // the utterance, when the delivery signal is on
  std::uint64_t latency_ms = 0;             // from the utterance's first audio
  std::uint64_t decode_ms = 0;
  // The utterance's speech: its audio from the onset through the last speech
  // chunk (the pre-roll and the trailing hangover left out).
  std::uint32_t speech_ms = 0;
  // The silence that ended the utterance, as counted at the end point; 0 while speaking.
  std::uint32_t silence_ms = 0;
  // The speech, the pauses inside it aside, lasted no longer than one breath (kOneBreathMs): a
  // short utterance said at once, whose sentence ends, where its recognizer writes any, are more
  // likely the speaker's commas.
  bool one_breath = false;
  std::uint32_t stream = 0;
  bool is_final = false;
  // A blank interim that tells, once per held utterance, that the utterance has ended and its
  // final waits (its audio held) for a recognizer to be loaded: the language it waits for is the
  // engine's `recognizer_language`.
  bool waits_for_recognizer = false;
  std::uint8_t backend_kind = 0;  // 0 other, 1 qwen-local, 2 fast_conformer, 3 whisper
  // The confidence gate's threshold of the model that heard it, where it has its own (a Whisper
  // model's, from the model family table).
  std::optional<float> confidence_threshold;
  // The recognizer's confidence in the text when it measured one (confidence_measured), else 1.
  float score = 0.0F;
  float score_aux = 0.0F;
  bool confidence_measured = false;
  std::shared_ptr<const RecognizerProvenance> provenance;  // set by the engine on finals when asked
};

struct StreamStatus {
  std::uint64_t buffered_samples = 0;
  std::uint32_t utterance_ms = 0;
  std::uint32_t last_utterance_ms = 0;
  std::uint32_t silence_ms = 0;
  std::uint32_t vad_speech_run = 0;
  std::uint32_t vad_silence_run = 0;
  float noise_floor = 0.0F;
  float gain = 1.0F;
  float vad_probability = 0.0F;
  bool in_speech = false;
  // A result of the stream is being decoded beside its chunks, or waits for a chunk to bring it.
  bool decoding = false;
  // The buffered audio is an ended utterance whose final waits for a recognizer that can decode it.
  bool holding = false;
};

struct PipelineStats {
  std::uint64_t chunks = 0;
  std::uint64_t speech_chunks = 0;
  std::uint64_t silence_chunks = 0;
  std::uint64_t below_gate_sampled = 0;
  std::uint64_t pool_hits = 0;
  std::uint64_t pool_misses = 0;
  std::uint64_t utterances = 0;
  std::uint64_t utterance_samples = 0;
  std::vector<std::uint32_t> utterance_lengths_ms;  // stops growing at 4,096 entries
  stream::PipelineDiagnostics diagnostics{3};
};

// Automatic gain on the pipeline's copy of a chunk: moves towards the gain that
// brings the chunk to the target level for chunks clearly above the noise, and
// back towards unity in silence, which it leaves as it is. The gain reaches the
// samples through a peak limiter, so speech is never driven past full scale.
class GainControl {
 public:
  explicit GainControl(const stream::PipelineProfile& profile);
  void apply(std::span<float> samples, float noise_floor);
  void reset() {
    gain_ = 1.0F;
    limiter_.reset();
  }
  float gain() const noexcept { return gain_; }

 private:
  processing::PeakLimiter limiter_;
  float gain_ = 1.0F;
  float target_, max_gain_, min_gain_, gate_ratio_, raise_rate_, lower_rate_;
  bool enabled_;
};

// How the stream prepares an utterance's audio before a decode: its DC offset removed, near-silent
// frames gated, the profile's pre-emphasis and level.
processing::AudioPreprocessSettings utterance_preparation(const stream::PipelineProfile& profile);

// Builds a stream's voice-activity detector for a profile; errors are texts.
using VadFactory = std::function<std::expected<std::unique_ptr<VoiceActivityDetector>, std::string>(
    const stream::PipelineProfile&)>;

// A stream's detector: Silero behind the voice gate, with the profile's
// threshold and minimum speech time; the model is found under the install root
// and data folder, read once by the first detector and kept in memory for the
// factory's life (the detectors after it need no file).
VadFactory profile_vad_factory(platform::Paths paths);

using Signal = std::shared_ptr<std::atomic<bool>>;

// The calling thread is a stream's interim decode thread ("asr-interim-remote"): its decodes are
// already paced by the pipeline (one at a time, on pauses and the interval).
bool on_interim_decode_thread() noexcept;

class StreamPipeline {
 public:
  static constexpr std::size_t kPoolSize = 4;
  // The longest speech taken for one breath: a sentence with a comma or two said at once (two to
  // three seconds), not two sentences (four and more). Its voiced time: the pauses at its commas
  // (up to 0.6 s each) are not counted, so a slow speaker's sentence is one breath too.
  static constexpr std::uint32_t kOneBreathMs = 3500;
  // The shortest silence that ends an utterance: a speaker's pause at a comma lasts up to about
  // 0.6 s (and Whisper often ends the clause before it with a full stop), one between two
  // sentences a second and more. The voice gate counts some of the pause's edges as silence (a
  // last consonant's release, the next word's soft onset): up to 0.1 s and more on each side, so
  // 0.7 s cut a 0.6 s comma pause now and then ("Nice shot, that was a great play." in two).
  static constexpr std::uint32_t kSentencePauseMs = 800;
  // The silence that ends an utterance whose text so far stops at a comma (a recognizer that
  // hears the speaker's voice hold at a clause's end writes one): a comma's pause of up to 0.6 s,
  // with what the voice gate counts of its edges, stays inside it.
  static constexpr std::uint32_t kOpenClausePauseMs = 1100;
  static constexpr std::uint64_t kHoldMaxSamples = 720'000;
  static constexpr auto kHoldMaxTime = std::chrono::seconds(60);
  static constexpr auto kCreationRetry = std::chrono::seconds(5);

  StreamPipeline(stream::PipelineProfile session_profile, VadFactory vad_factory);
  ~StreamPipeline();
  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;

  std::optional<StreamResult> process(std::uint32_t stream, std::span<const float> samples);

  // Closes the stream's held utterance with a final decode; none without one. The results still
  // being decoded beside the chunks are waited for and come first: this call gives the oldest,
  // the stream's next calls the others.
  std::optional<StreamResult> force_final(std::uint32_t stream);
  // Whether the stream holds an ended utterance whose final was not decoded (its recognizer had
  // none to give) and waits for a recognizer, no speech and no decode of the stream under way.
  bool holds_final(std::uint32_t stream) const;
  // Decodes that utterance's final again; its result comes with the stream's next call (this
  // chunk's process, take_decoded, force_final). A final still not decoded is held again.
  void decode_held(std::uint32_t stream);
  // Whole-utterance recognizers (the streams whose final may be decoded ahead) decode beside the
  // chunks: their interims and finals run on the stream's worker, one decode of a stream at a
  // time and in the order they came due, and each result comes with a later call for the stream
  // (process, take_decoded, force_final), in order. The utterance after a final is taken while
  // that final decodes; an interim of it that comes due meanwhile is skipped. Off: they decode on
  // the calling thread, and a result comes with the chunk that made it due.
  void set_decodes_beside(bool on) { beside_ = on; }
  bool decodes_beside() const noexcept { return beside_; }
  // The stream's results decoded beside the chunks that no call has brought yet, in order: those
  // ready and, with `wait`, the finals still being decoded (waited for).
  std::vector<StreamResult> take_decoded(std::uint32_t stream, bool wait);
  void reset_stream(std::uint32_t stream);
  // Empties the stream map, recycling states into the pools (at most kPoolSize each).
  void clear_stream_map();
  // What a flushed utterance brings: its audio (the delivery signal) and, when it has no text, an
  // empty final all the same (the empty-final signal).
  struct FlushDelivery {
    bool audio = false;
    bool empty_final = false;
  };
  using FlushCallback = std::function<FlushDelivery(std::uint32_t stream)>;
  // Switches the session profile: closes every session stream's open utterance
  // (the results come back in visiting order) and drops their states. `on_flush`
  // is asked before each stream is closed; its answer stands for that close in
  // place of the delivery and empty-final signals (attached or not), which are
  // left untouched.
  std::vector<std::pair<std::uint32_t, StreamResult>> set_profile(const stream::PipelineProfile& profile,
                                                                  const FlushCallback& on_flush = {});

  std::optional<StreamStatus> stream_status(std::uint32_t stream) const;
  // Why the stream hears nothing: its state could not be built (the detector's error) and no try
  // since has succeeded. None while it hears, and for a stream not seen yet.
  std::optional<std::string> cannot_hear(std::uint32_t stream) const;
  // Told, on the thread that calls process, at every try that fails to build a stream's state
  // (with the detector's error; `changed` at the first since the stream last had one) and when a
  // state is built after that (nullptr, `changed`): the stream cannot hear, or hears again.
  // Called with the pipeline busy: it must not call back into it.
  using HearingHook = std::function<void(std::uint32_t stream, const std::string* cannot, bool changed)>;
  void set_hearing_hook(HearingHook hook) { hearing_hook_ = std::move(hook); }
  // The detector name of the lowest-numbered stream pipeline; none without one.
  std::optional<std::string> first_vad_name() const;

  void set_decode_entry(std::uint32_t stream, StreamDecodeEntry entry);
  // Installs or replaces the stream's audio tap; an empty tap removes it.
  void set_audio_tap(std::uint32_t stream, AudioTap tap);
  bool has_audio_tap(std::uint32_t stream) const { return taps_.contains(stream); }
  // Pause segmenting: a pause inside the utterance makes an interim due, the interim interval is
  // 500 ms, and interim decodes run on a worker thread of the stream ("asr-interim-remote") while
  // the chunks go on. Turning it off drops the stream's running interim decode.
  void set_pause_segmenting(std::uint32_t stream, bool on);
  bool pause_segmenting(std::uint32_t stream) const { return pause_segmenting_.contains(stream); }
  bool interim_job_running(std::uint32_t stream) const { return jobs_.contains(stream); }
  // Whether the stream's final is being decoded ahead, at the pause that may end its utterance
  // (or has been, and waits for the end to be decided).
  bool final_ahead(std::uint32_t stream) const;
  // Whether that decode ahead has ended with its result in (what decides a clause's longer pause).
  bool final_ahead_decoded(std::uint32_t stream) const;
  // Waits for every interim decode thread and forgets their outcomes. The owner of the decode
  // callbacks calls it before the callbacks' targets go.
  void stop_interim_jobs();
  void set_backend_kind(std::uint32_t stream, std::uint8_t kind);
  static constexpr std::uint8_t kWhisperBackend = 3;
  void set_retention_signals(Signal collector, Signal attach, Signal option, Signal delivery);
  void set_empty_final_signal(Signal signal);

  const stream::PipelineProfile& session_profile() const noexcept { return session_profile_; }
  std::shared_ptr<std::mutex> stats_lock() const { return stats_lock_; }
  std::shared_ptr<PipelineStats> stats() const { return stats_; }
  std::optional<std::uint32_t> interim_interval() const noexcept { return interim_interval_; }

 private:
  struct StreamState;
  struct Outcome;
  struct InterimJob;

  StreamState* state_for(std::uint32_t stream, Clock::time_point now);
  std::unique_ptr<StreamState> build_state(std::uint32_t stream);
  // The stream has a state: one that could not hear says so.
  void note_hearing(std::uint32_t stream);
  const stream::PipelineProfile& profile_for(std::uint32_t stream) const;
  std::optional<StreamResult> decode_event(std::uint32_t stream, stream::AccumulatorEvent event, Clock::time_point t0);
  // Where a decode runs: inline, an interim on the stream's worker, the final on the worker
  // ahead of the end of the utterance (the utterance stays in the accumulator), or the final on
  // the worker once the utterance has ended (beside the chunks).
  enum class DecodeRun : std::uint8_t { inline_call, worker, ahead, beside };
  // Prepares the event's audio and decodes it inline, or hands it to a worker.
  std::optional<StreamResult> start_decode(std::uint32_t stream, stream::AccumulatorEvent event, DecodeRun run);
  // Streams whose final may be decoded ahead: whole-utterance recognizers (not streaming, not the
  // local Qwen3-ASR streams) outside pause segmenting.
  bool decodes_ahead(std::uint32_t stream) const;
  bool beside(std::uint32_t stream) const { return beside_ && decodes_ahead(stream); }
  // The utterance's final, beside the chunks: the decode ahead when one runs for it, else a new
  // one after the stream's decodes still running.
  void start_final_beside(std::uint32_t stream);
  // Moves the stream's finals decoded beside the chunks into its ready results, in order: those
  // finished, or (`wait`) all of them once finished.
  void collect_finals(std::uint32_t stream, bool wait);
  // A stream decoding beside its chunks lets its running interim finish before a flush decodes
  // (the recognizer hears the utterance in order); the flush's final supersedes its text.
  void settle_interim(std::uint32_t stream);
  // The stream's next result: the oldest of its ready results and `result` (the newest).
  std::optional<StreamResult> deliver(std::uint32_t stream, std::optional<StreamResult> result);
  std::optional<StreamResult> process_audio(std::uint32_t stream, std::span<const float> samples);
  // Speech came back: a final decoded ahead is no longer the utterance's.
  void discard_ahead(std::uint32_t stream);
  // Once the final decoded ahead at this pause is in, whether its text stops short of a sentence's
  // end (the accumulator's clause_open).
  void note_ahead_clause(std::uint32_t stream, stream::SpeechAccumulator& acc) const;
  // The outcome of the final decoded ahead (an error too), waited for when it still runs; none
  // when there is none or it was discarded (the final is then decoded as usual).
  std::optional<Outcome> take_ahead(std::uint32_t stream);
  // Takes a final's utterance out of the accumulator into its outcome.
  void take_utterance(StreamState& state, const stream::PipelineProfile& profile, Outcome& outcome);
  // The stream's interim job: its outcome once the worker has one, none meanwhile.
  std::optional<StreamResult> poll_job(std::uint32_t stream);
  // Forgets the stream's interim job; its thread is joined once it has finished.
  void drop_job(std::uint32_t stream);
  void reap_retired_jobs();
  std::optional<StreamResult> interpret(std::uint32_t stream, Outcome outcome);
  void update_cadence(std::uint32_t stream, double decode_ms);
  bool retaining() const;
  // Whether a final brings its audio / an empty final is made: the flush's own answer while a
  // profile switch closes a stream, else the attached signals.
  bool delivers_audio() const;
  bool makes_empty_finals() const;
  void set_timing(StreamResult& r, const StreamState& state, const Outcome& outcome);
  // Closes a final that brought no text with the utterance's last interim; without one the
  // utterance has no line, and the log says so with `why` (what the recognizer did).
  std::optional<StreamResult> close_with_last_interim(std::uint32_t stream, StreamState& state, Outcome& outcome,
                                                      std::string_view why);

  stream::PipelineProfile mic_profile_;
  stream::PipelineProfile session_profile_;
  VadFactory vad_factory_;
  std::map<std::uint32_t, std::unique_ptr<StreamState>> states_;
  std::vector<std::unique_ptr<StreamState>> mic_pool_, session_pool_;
  std::map<std::uint32_t, Clock::time_point> creation_failures_;
  // The streams whose state could not be built since they last had one, with the detector's error.
  std::map<std::uint32_t, std::string> deaf_;
  HearingHook hearing_hook_;
  std::vector<float> scratch_;
  std::uint64_t call_count_ = 0;
  std::shared_ptr<std::mutex> stats_lock_;
  std::shared_ptr<PipelineStats> stats_;
  std::map<std::uint32_t, StreamDecodeEntry> decode_entries_;
  std::map<std::uint32_t, std::uint8_t> backend_kinds_;
  std::map<std::uint32_t, AudioTap> taps_;
  std::set<std::uint32_t> pause_segmenting_;
  std::set<std::uint32_t> pause_fired_;  // the pause rule fired since the stream's last speech chunk
  std::map<std::uint32_t, std::unique_ptr<InterimJob>> jobs_;
  std::vector<std::unique_ptr<InterimJob>> retired_jobs_;  // dropped, their threads still running
  bool beside_ = false;
  // Each stream's finals decoded beside the chunks, oldest first, and the results decoded that no
  // call has brought yet.
  std::map<std::uint32_t, std::deque<std::unique_ptr<InterimJob>>> finals_;
  std::map<std::uint32_t, std::deque<StreamResult>> ready_;
  std::optional<double> decode_ms_avg_;
  std::map<std::uint32_t, Clock::time_point> recent_decoders_;
  std::optional<std::uint32_t> interim_interval_;
  Signal collector_signal_, attach_signal_, option_signal_, delivery_signal_, empty_final_signal_;
  // What the stream a profile switch is closing must bring; the signals are their owners' and are
  // never written here (the router arms its delivery signal on its own thread).
  std::optional<FlushDelivery> flushing_;
};

}  // namespace kavrel::asr::engine
