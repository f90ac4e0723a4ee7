#pragma once
// Playback of synthesized speech in the application (host voice output).
//
// The engine hands every synthesized chunk to the application through the host
// call "tts_host.audio"; `accept` answers it on the host-call thread: it refuses
// what may no longer play ({"stop": true}, so the engine stops synthesizing
// that request) and queues the rest on the playback thread's channel. `Shared`
// is the state the intake, the playback thread, the controller and the open
// output sinks share; `Shared::stop_now` silences everything at once.
//
// The playback thread ("voice-out-playback", started by `spawn`) owns the
// output sinks: the main sink on the virtual microphone, the sidetone on the
// player's own output and the preview sink. It groups chunks into clips (one
// per request id), opens and reopens outputs with back-offs, and tells the
// front end "voice-out-speaking", "voice-out-stopped" and "voice-out-no-cable".

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <variant>
#include <vector>

#include "client/voice_out/text_cache.h"
#include "core/contract/events.h"
#include "core/json/value_fwd.h"
#include "core/records/voice_out_device.h"
#include "core/runtime/channel.h"

namespace kavrel::platform::audio {
class Host;
}

namespace kavrel::client::voice_out {

class PassthroughBed;

// What stopping needs of a sink's sample queue: emptying it at once, from any thread.
class ClearableQueue {
 public:
  virtual ~ClearableQueue() = default;
  virtual void clear() noexcept = 0;
};

// Where the sidetone (what the player hears of their own translated speech) plays.
struct SidetoneTarget {
  enum class Kind : std::uint8_t { Off, FollowUserOutput, Device };
  Kind kind = Kind::Off;
  std::string device;  // for Device

  static SidetoneTarget off() { return {}; }
  static SidetoneTarget follow_user_output() { return {Kind::FollowUserOutput, {}}; }
  static SidetoneTarget on_device(std::string name) { return {Kind::Device, std::move(name)}; }
  friend bool operator==(const SidetoneTarget&, const SidetoneTarget&) = default;
};

namespace playback {

// A value behind its own short lock.
template <class T>
struct Locked {
  mutable std::mutex lock;
  T value{};
};

// How many stopped request ids are remembered.
inline constexpr std::size_t kStoppedKept = 64;
// The rate of a chunk that names none.
inline constexpr std::uint32_t kDefaultSampleRate = 24000;
inline constexpr std::string_view kPreviewPrefix = "preview-";

// The events the playback thread emits.
inline constexpr std::string_view kSpeakingEvent = ::kavrel::events::kVoiceOutSpeaking;
inline constexpr std::string_view kStoppedEvent = ::kavrel::events::kVoiceOutStopped;
inline constexpr std::string_view kNoCableEvent = ::kavrel::events::kVoiceOutNoCable;

struct Shared {
  Locked<std::optional<std::string>> user_output;
  Locked<std::vector<std::weak_ptr<ClearableQueue>>> sink_queues;
  Locked<std::optional<std::string>> last_open_error;
  TextCache texts;
  Locked<std::set<std::string, std::less<>>> previews;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> min_epoch{0};
  Locked<std::set<std::string, std::less<>>> active;
  Locked<std::deque<std::string>> stopped;
  Locked<std::set<std::string, std::less<>>> preset_voice_langs;
  Locked<std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>> unavailable_langs;
  std::atomic<std::uint64_t> finish_token{0};
  std::atomic<std::uint64_t> clips_played{0};
  std::atomic<std::uint64_t> requests_failed{0};
  std::atomic<std::uint64_t> chunks_refused{0};
  std::atomic<std::uint64_t> ms_played{0};
  std::atomic<std::uint32_t> stopping{0};
  std::atomic<bool> enabled{false};
  std::atomic<bool> passthrough{false};
  std::atomic<bool> enabled_pref{false};
  std::atomic<bool> desktop_capture_active{false};
  std::atomic<bool> no_cable_notified{false};
  std::atomic<bool> degraded_notified{false};

  // Whether a chunk of request `id` at `epoch` may still play.
  bool admits(std::string_view id, std::uint64_t epoch) const;
  // The request ended (its last chunk, or the engine reported it done).
  void request_over(std::string_view id);
  // The speak test is about to synthesize a preview: its chunks are admitted
  // while a stop is unacknowledged, and its text is shown when it plays.
  void note_preview(std::string_view id, std::string text, std::string lang);
  void forget_preview(std::string_view id);
  bool is_preview(std::string_view id) const;
  void register_queue(std::weak_ptr<ClearableQueue> queue);
  // Silences everything now: active requests become stopped, queued chunks
  // go stale, previews are forgotten and every open sink's queue is emptied.
  void stop_now();
  // The engine acknowledged a stop (its cancel returned): `stopping` − 1, not below 0.
  void stop_acknowledged();
  // Raises `min_epoch` to `epoch` (never lowers it).
  void raise_min_epoch(std::uint64_t epoch);
  // `finish_token` + 1; answers the new value and wakes the pending notices it silences.
  std::uint64_t advance_finish_token();
  // Waits until `finish_token` differs from `token` or `until` passes; true when it moved.
  bool wait_finish_moved(std::uint64_t token, std::chrono::steady_clock::time_point until);

 private:
  std::mutex finish_lock_;
  std::condition_variable finish_moved_;
};

// One admitted chunk of synthesized speech.
struct Chunk {
  std::string id;
  std::vector<float> samples;
  std::uint64_t generation = 0;
  std::uint32_t sample_rate = kDefaultSampleRate;
  bool last = false;
  bool preview = false;
};
// The engine reported the request done ("tts-done").
struct Done {
  std::string id;
  bool ok = false;
  bool stopped_by_host = false;
};
struct Stop {};
// The main output choice; none means the product's own cable.
using ::kavrel::records::SetDevice;
struct SetSidetone {
  SidetoneTarget target;
};
// Re-run the player's housekeeping now.
struct Wake {};

using PlayerMsg = std::variant<Chunk, Done, Stop, SetDevice, SetSidetone, Wake>;
using Sender = runtime::UnboundedSender<PlayerMsg>;

// The answer to the host call "tts_host.audio": {} when the chunk was queued,
// {"stop": true} when the engine is to stop synthesizing the request. `sender`
// is none while the playback thread has not started.
json::Value accept(Shared& shared, const Sender* sender, const json::Value& payload,
                   std::span<const std::uint8_t> bytes);

// Emits one front-end event; must not block for long.
using Emitter = std::function<void(std::string_view name, const json::Value& payload)>;
// Runs the engine operation "audio.suppress_input" with these arguments.
using SuppressFn = std::function<void(const json::Value& args)>;

// Signalled by the playback thread as its very last step, after its sinks are closed.
class ThreadEnd {
 public:
  void signal();
  // Waits until the thread has ended; false when `timeout` passed first.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
};

// What a test or a second host may change about the playback thread.
struct SpawnOptions {
  // The audio device layer; none: the process's default host.
  std::shared_ptr<platform::audio::Host> host;
  // The bed whose gate the echo guard raises; none: the process's bed.
  PassthroughBed* bed = nullptr;
  // Signalled when the thread has ended.
  std::shared_ptr<ThreadEnd> ended;
};

// Starts the "voice-out-playback" thread with the main output choice `device`
// (none: the product's own cable) and the sidetone choice. It runs until every
// sender is gone; then it drops its sinks, signals `ended` and ends (the
// thread is detached). Answers the channel's sending end, or why the thread
// could not start.
std::expected<Sender, std::string> spawn(std::shared_ptr<Shared> shared, Emitter emitter, SuppressFn suppress,
                                         std::optional<std::string> device, SidetoneTarget sidetone,
                                         SpawnOptions options = {});

}  // namespace playback
}  // namespace kavrel::client::voice_out
