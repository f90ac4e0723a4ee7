#pragma once
// The audio router: every 32 ms tick it drains the microphone ring into
// recognition stream 0 and the rings of the sources the lane dispatcher picks
// into streams 1 and 2, gates each result by its confidence and sends it to
// the result loop over a bounded channel. It finalizes a stream whose
// recognizer froze in the middle of an utterance, keeps the app's own
// synthesized voice out of recognition while voice out holds the microphone or
// the desktop, and its mute switches close what was said before the mute.
// With the device capture's handle attached it forwards device switches to
// the capture thread and every 2 s checks that capture still delivers (the
// capture-health check), sending the check's commands to that thread.
//
// Result channel overflow policy: the channel holds at most
// kResultChannelCapacity messages and the tick never waits on it. When it is
// full the new message is dropped (interims are superseded by the next one;
// a dropped final is counted), and a warning is logged at most once per 10 s.
//
// Locking: the router's own mutex is held by the tick loop for a whole tick
// and by the caller of every control operation (lock()); the recognizer and
// the rings have their own locks, always taken after it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/channel.h"
#include "engine/audio/audio_sources.h"
#include "engine/audio/capture/capture.h"
#include "engine/audio/capture_ring.h"
#include "engine/pipeline/intake/analysis_audio.h"
#include "engine/audio/devices/capture_health.h"
#include "engine/pipeline/intake/lane_dispatcher.h"
#include "engine/pipeline/intake/speech_gate.h"
#include "engine/pipeline/collect/dev_recorder.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::pipeline {
class GamingModeView;
}
namespace kavrel::pipeline::collect {
class SampleCollector;
}

namespace kavrel::pipeline::intake {

using RouterClock = std::chrono::steady_clock;

inline constexpr std::size_t kRouterChunk = 512;           // 32 ms at 16 kHz
inline constexpr std::size_t kCatchUpChunks = 8;           // 256 ms per stream per tick
inline constexpr std::size_t kResultChannelCapacity = 1'024;
inline constexpr std::size_t kFinalSegmentCeiling = 480'000;  // 30 s
inline constexpr std::uint32_t kTickMs = 32;

enum class ModelKind : std::uint8_t { Transducer = 0, AutoregressiveLm = 1, Ctc = 2, Whisper = 3 };
enum class EndReason : std::uint8_t { None, InterimResult, SentenceEnd, ForcedSegment, StreamEnd };
std::string_view model_kind_label(ModelKind kind) noexcept;
// "mic", "desktop", "game" for lane kinds 0, 1, 2.
std::string_view lane_kind_label(std::uint8_t lane_kind);

// The recognizer's word pieces (a word begins with U+2581) and their times in
// seconds from the start of the result's analysis audio.
struct TokenTimes {
  std::vector<std::string> tokens;
  std::vector<float> times;
};

// What the recognizer returns for one chunk or one finalize.
struct RecognizerResult {
  std::string text;
  std::optional<std::vector<float>> audio;  // the utterance's own audio
  std::optional<float> confidence;          // none: not measured
  bool is_final = false;
  ModelKind model = ModelKind::Transducer;
  // The gate's threshold of the model that heard it (each Whisper model's own, from the model
  // family table); none: its kind's.
  std::optional<float> confidence_threshold;
  EndReason end = EndReason::None;
  std::uint8_t result_kind = 0;  // 1: not for display
  // The language the recognizer or its language identification gave the text; none without one.
  std::optional<std::string> language;
  // Without `language`: the language the recognizer was built for or told, if any.
  std::optional<std::string> recognizer_language;
  std::uint64_t latency_ms = 0;  // from the utterance's first audio
  std::uint64_t decode_ms = 0;
  std::uint32_t speech_ms = 0;   // the utterance's speech, without its ending silence
  std::uint32_t silence_ms = 0;  // the silence that ended it; 0 while speaking
  std::optional<TokenTimes> token_times;  // none: the recognizer gives no timing
  bool one_breath = false;       // its speech lasted one breath at most (StreamResult::one_breath)
  // A blank interim: the utterance has ended and waits for the recognizer of `recognizer_language`
  // to be loaded (StreamResult::waits_for_recognizer).
  bool waits_for_recognizer = false;
};

struct RecognizerStatus {
  std::uint64_t buffered_samples = 0;
  float vad_probability = 0.0F;
  bool speaking = false;
  // A result of the stream is being decoded off the router's thread, or waits to be taken: the
  // lane holds an utterance, and is not frozen.
  bool decoding = false;
  bool operator==(const RecognizerStatus&) const = default;
};

// The part of the recognition engine the router calls; each call takes the
// engine's own lock.
class RouterRecognizer {
 public:
  virtual ~RouterRecognizer() = default;
  virtual std::expected<std::optional<RecognizerResult>, std::string> process_chunk(std::uint32_t stream,
                                                                                    std::span<const float> chunk) = 0;
  virtual std::optional<RecognizerResult> finalize_stream(std::uint32_t stream) = 0;
  virtual void reset_stream(std::uint32_t stream) = 0;
  virtual std::optional<RecognizerStatus> stream_status(std::uint32_t stream) const = 0;
  // A recognizer that decodes off the router's thread gives a result with a later chunk of its
  // stream; these are the stream's results that no chunk has brought yet, in order (with `wait`,
  // also those still being decoded, waited for). The router takes them when a lane's audio runs
  // dry and before it closes a stream. A recognizer that decodes on the router's thread has none.
  virtual std::vector<RecognizerResult> take_decoded(std::uint32_t stream, bool wait) {
    (void)stream;
    (void)wait;
    return {};
  }
  // While `signal` is on, a final carries its utterance's whole audio
  // (RecognizerResult::audio). A recognizer that keeps no audio ignores it.
  virtual void set_audio_delivery(std::shared_ptr<std::atomic<bool>> signal) { (void)signal; }
};

// What the router needs of voice out (synthesized speech playback): until when
// playback holds the microphone or the desktop, so that the router does not
// recognise the app's own voice, and the notice that the user began to speak.
class VoiceOutLink {
 public:
  virtual ~VoiceOutLink() = default;
  virtual std::optional<RouterClock::time_point> mic_hold_until() const = 0;
  virtual std::optional<RouterClock::time_point> desktop_hold_until() const = 0;
  virtual void user_started_speaking() = 0;
  // The session's audio starts to reach the router: what voice out needs for its first line can
  // be readied now.
  virtual void session_started() {}
};

// Voice-out playback as the router uses it besides the holds: whether the
// voiceprint capture is gathering the user's voice, and the feed of a
// microphone final's audio (or, without it, its length) to it.
class VoiceOutPlayback : public VoiceOutLink {
 public:
  virtual bool voiceprint_capture_active() const = 0;
  virtual void add_voiceprint_audio(std::span<const float> samples, std::uint32_t sample_rate) = 0;
  // A microphone final that came without its own audio (the recogniser keeps it only while
  // something asks for it): its speech time, in seconds, stands for its length.
  virtual void add_voiceprint_length(float length_s) = 0;
};

// The filter that tells players' speech from game characters' (NPC) speech.
// Called on the tick thread; must not block. Without one every result passes.
class UtteranceFilter {
 public:
  virtual ~UtteranceFilter() = default;
  virtual bool wants(std::uint32_t stream, std::uint8_t lane_kind) const = 0;
  // The least time between two rolling analyses of an interim's stream.
  virtual std::chrono::milliseconds min_analysis_interval() const = 0;
  // Sees every final and every short final the router drops.
  virtual void observe(std::uint32_t stream) = 0;
};

inline constexpr std::uint8_t kMessageResult = 3;
inline constexpr std::uint8_t kMessageCollectOnly = 1;
inline constexpr std::string_view kFinalizeTrigger = "profile_switch_finalize";

struct AsrStreamMessage {
  RecognizerResult result;
  std::optional<std::string> gated_text;  // what the confidence gate held back
  std::optional<std::vector<float>> clip_audio;
  std::optional<std::string> clip_id;      // a kept microphone clip's id
  std::optional<std::string> clip_reason;  // why it was kept ("low_asr", "conf_gated", ...)
  std::optional<std::string> source_label;
  std::optional<RecognizerStatus> status;
  // What the NPC check judges: the result's own audio (a final) or the lane's
  // recent audio; `npc_check` is set when the filter wants the stream judged,
  // also on an interim that comes without audio between two analyses.
  std::optional<std::vector<float>> analysis_audio;
  bool npc_check = false;
  std::string trigger;  // kFinalizeTrigger for a finalize marker
  RouterClock::time_point at{};
  std::uint32_t stream = 0;
  std::uint8_t kind = kMessageResult;
  std::uint8_t lane_kind = 0;
};

using ResultSender = runtime::BoundedSender<AsrStreamMessage>;
using ResultReceiver = runtime::Receiver<AsrStreamMessage>;
std::pair<ResultSender, ResultReceiver> result_channel(std::size_t capacity = kResultChannelCapacity);

enum class RouterErrorKind : std::uint8_t { NotInitialized, AudioCapture };
struct RouterError {
  RouterErrorKind kind = RouterErrorKind::NotInitialized;
  std::string text;
  std::string display() const;
};

// The confidence under which a result of `model` is held back; none: no gate. The model's own
// threshold (`model_threshold`, a Whisper model's) stands where it has one.
std::optional<float> confidence_threshold(ModelKind model, bool is_final,
                                          std::optional<float> model_threshold = std::nullopt);
// A copy of at most the last kFinalSegmentCeiling samples (a longer segment is logged).
std::vector<float> cap_final_segment(std::span<const float> samples);

// A lane: stream 0 is the microphone, streams 1 and 2 serve a source each.
struct LaneState {
  std::shared_ptr<const audio::AudioSource> source;
  RouterClock::time_point serve_start{};
  std::optional<RecognizerStatus> stall_status;
  RouterClock::time_point stall_since{};
  bool stall_logged = false;  // the warning for this frozen status is written (once per status)
  std::uint32_t full_budget_ticks = 0;
  bool speaking = false;
  AnalysisRing analysis;  // kept while an utterance filter is attached
};

class PipelineAudioRouter {
 public:
  using Now = std::function<RouterClock::time_point()>;

  // `mic`: the microphone ring (none: stream 0 gets nothing); `sources`: the
  // sources lanes 1 and 2 serve (none: they serve nothing).
  PipelineAudioRouter(std::shared_ptr<RouterRecognizer> recognizer, std::shared_ptr<audio::CaptureRing> mic,
                      std::shared_ptr<audio::AudioSources> sources, Now now = RouterClock::now);
  ~PipelineAudioRouter();

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // --- lifecycle; the caller holds lock() ---
  // Stores the sender and starts running; a second start keeps the first sender.
  std::expected<void, RouterError> start(ResultSender sender);
  // Finalizes the three streams, stops, drops the sender and resets the lanes.
  void stop();
  bool running() const noexcept { return running_; }

  // --- the tick; the caller holds lock() ---
  std::expected<void, std::string> tick();
  std::expected<void, std::string> process_stream(std::uint32_t stream);
  std::expected<void, std::string> handle_final(std::uint32_t stream, std::span<const float> chunk);
  void force_final(std::uint32_t stream);
  bool stream_busy(std::uint32_t stream) const;

  // --- control; the caller holds lock() ---
  void set_mic_muted(bool muted);
  void set_desktop_muted(bool muted);
  // Replaces the voice-out link (none: nothing is ever held).
  void set_voice_out(std::shared_ptr<VoiceOutLink> link) {
    playback_.reset();
    voice_out_ = std::move(link);
  }
  // The attachments below replace the previous object (none detaches); a
  // missing one skips what the router would do with it.
  // Audio of streams 0 and 1 and the router's events go to the recorder.
  void set_dev_recorder(std::shared_ptr<audio::DevRecorder> recorder);
  void set_utterance_filter(std::shared_ptr<UtteranceFilter> filter);
  // The filter also judges the microphone's results (off: only the desktop's and the game's).
  void set_filter_microphone(bool on) noexcept { filter_microphone_ = on; }
  void set_gaming_mode_manager(std::shared_ptr<pipeline::GamingModeView> manager);
  // Microphone finals are offered to the collector, which checks consent.
  void set_sample_collector(std::shared_ptr<pipeline::collect::SampleCollector> collector);
  // Which streams' finals are to bring their utterance's audio (the utterance
  // records' clips); the router asks before each recognizer call and the
  // audio rides on the final's message. None: no final brings audio for it.
  void set_utterance_audio_wanted(std::function<bool(std::uint32_t stream)> wanted);
  // Also becomes the voice-out link.
  void set_voice_out_playback(std::shared_ptr<VoiceOutPlayback> playback);
  const std::shared_ptr<audio::DevRecorder>& dev_recorder() const noexcept { return recorder_; }
  const std::shared_ptr<UtteranceFilter>& utterance_filter() const noexcept { return filter_; }
  const std::shared_ptr<pipeline::GamingModeView>& gaming_mode_manager() const noexcept { return gaming_; }
  const std::shared_ptr<pipeline::collect::SampleCollector>& sample_collector() const noexcept { return collector_; }
  bool mic_muted() const noexcept { return mic_muted_; }
  bool mic_held() const noexcept { return mic_held_; }
  bool desktop_muted() const noexcept { return desktop_muted_; }
  // The device capture's handle (none detaches). With one the mute switches
  // skip its rings' backlogs, device switches reach its thread and the tick
  // runs the capture-health check.
  void set_capture_handle(std::optional<audio::capture::AudioCaptureHandle> handle);
  const std::optional<audio::capture::AudioCaptureHandle>& capture_handle() const noexcept { return capture_; }
  // The capture's microphone and desktop device names; both none without a handle.
  std::pair<std::optional<std::string>, std::optional<std::string>> capture_device_names() const;
  // Ask the capture thread to switch device (none: the default). Without a
  // handle "Audio capture not initialized"; a channel error is returned as is.
  std::expected<void, std::string> switch_mic_device(const std::optional<std::string>& name);
  std::expected<void, std::string> switch_desktop_device(const std::optional<std::string>& name);

  const LaneState& lane(std::uint32_t stream) const { return lanes_.at(stream); }
  std::uint64_t dropped_results() const noexcept { return dropped_results_; }

 private:
  // Steps of the tick before the capture-health check.
  std::expected<void, std::string> tick_streams();
  void send(AsrStreamMessage message);
  // Gates a result of the stream's recognizer and sends it on; `judged`: the utterance filter
  // wants the stream's results judged.
  void deliver(std::uint32_t stream, RecognizerResult result, const std::optional<RecognizerStatus>& status,
               bool judged);
  // Sends on the stream's results that its recognizer decoded off this thread and no chunk brought.
  void deliver_decoded(std::uint32_t stream, bool wait);
  void send_finalize_marker(std::uint32_t stream);
  void apply_lane_events(const std::vector<LaneEvent>& events);
  void trim_waiting(const std::vector<std::shared_ptr<const audio::AudioSource>>& sources);
  std::uint8_t lane_kind(std::uint32_t stream) const;
  audio::CaptureRing* ring_of(std::uint32_t stream) const;
  void reset_lane(std::uint32_t stream);
  bool held_by(std::optional<RouterClock::time_point> until) const;
  bool rate_limited(std::optional<RouterClock::time_point>& last);
  void record_event(audio::DevEvent event) const;
  void record_silence(std::string_view track) const;
  // Offers a microphone final to the collector; what it kept goes on the message.
  void collect_mic_final(AsrStreamMessage& message, bool gated);
  // Turns the recognizer's audio delivery on for this stream's next result when its audio is wanted.
  void arm_audio_delivery(std::uint32_t stream);
  // Counts a chunk of a lane kind in the capture-health activity.
  void count_activity(std::uint8_t lane_kind, std::size_t samples, bool silent, bool speaking);
  // The capture-health check, when a handle is attached and 2 s have passed.
  void check_capture_health();

  std::mutex mutex_;
  std::shared_ptr<RouterRecognizer> recognizer_;
  std::shared_ptr<audio::CaptureRing> mic_;
  std::shared_ptr<audio::AudioSources> sources_;
  Now now_;
  std::optional<ResultSender> sender_;
  std::array<LaneState, 3> lanes_;
  LaneDispatcher dispatcher_;
  std::unordered_map<std::uint32_t, SpeechGateEntry> gates_;
  std::shared_ptr<VoiceOutLink> voice_out_;
  std::shared_ptr<VoiceOutPlayback> playback_;
  std::shared_ptr<audio::DevRecorder> recorder_;
  std::shared_ptr<UtteranceFilter> filter_;
  std::shared_ptr<pipeline::GamingModeView> gaming_;
  std::shared_ptr<pipeline::collect::SampleCollector> collector_;
  std::function<bool(std::uint32_t)> audio_wanted_;
  std::shared_ptr<std::atomic<bool>> audio_delivery_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<audio::capture::AudioCaptureHandle> capture_;
  audio::devices::CaptureHealthCheck health_;
  RouterClock::time_point last_health_check_;
  bool running_ = false;
  bool mic_held_ = false;
  bool mic_muted_ = false;
  bool desktop_muted_ = false;
  bool filter_microphone_ = false;
  std::uint64_t dropped_results_ = 0;
  std::optional<RouterClock::time_point> behind_logged_, dropped_speech_logged_, overflow_logged_;
};

namespace router {

// Sleeps until the instant; the real one is std::this_thread::sleep_until.
using SleepUntil = std::function<void(RouterClock::time_point)>;

// Ticks every `interval` while the router runs: an error is logged and the
// next tick follows; a late loop ticks once at once and restarts its schedule.
void tick_loop(PipelineAudioRouter& router, std::chrono::milliseconds interval, const PipelineAudioRouter::Now& now,
               const SleepUntil& sleep_until);

// Runs tick_loop on the runtime's blocking pool and waits for it; a loop that
// threw is logged, and "[ROUTER] Task stopped" ends the task in every case.
// `sleep_until` none: the thread sleeps.
boost::asio::awaitable<void> run_tick_task(runtime::Runtime& rt, std::shared_ptr<PipelineAudioRouter> router,
                                           std::chrono::milliseconds interval = std::chrono::milliseconds(kTickMs),
                                           PipelineAudioRouter::Now now = RouterClock::now,
                                           SleepUntil sleep_until = {});

}  // namespace router
}  // namespace kavrel::pipeline::intake
