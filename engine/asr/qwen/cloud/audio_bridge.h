#pragma once
// The cloud-audio bridge ("qwen3-asr-cloud-audio"): the recognition backend of the cloud-audio
// route. Nothing is encoded or decoded on this machine: the raw audio of each stream's utterance
// goes to the speech gateway's audio stream ("/v1/audio", sub-protocol "kasr-audio/1") as 16-bit
// samples while it grows, and each decode asks the node for the text of the audio it already has.
//
// The bridge watches its route every 500 ms ("qwen-cloud-audio-watch") and, when the route must
// end (consent withdrawn, cloud assist off, local forced, the account or the service refusing, an
// outage), hands recognition back through its hook on "qwen-cloud-audio-fallback". No audio is
// sent once the route's questions say no, and none while a hand-back runs.
//
// Logs lines prefixed "[ASR] "; never audio, transcripts or biasing text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/qwen/backend.h"
#include "engine/asr/qwen/cloud/session.h"

namespace kavrel::asr::qwen::cloud::cloud_audio {

using SteadyClock = std::chrono::steady_clock;

// Uploads of one utterance stop at 20 s of 16 kHz audio; a non-final push sends at most once per
// 2,560 new samples (160 ms).
inline constexpr std::size_t kMaxUploadSamples = 320'000;
inline constexpr std::size_t kUploadStep = 2'560;
inline constexpr std::size_t kPrefixSamples = 64;

// The four questions the route asks before it sends anything, in the order it asks them.
class CloudAudioEnvironment {
 public:
  virtual ~CloudAudioEnvironment() = default;
  // A recognition session runs.
  virtual bool session_active() = 0;
  // Cloud assist is switched on.
  virtual bool cloud_usable() = 0;
  // The route override forces local recognition (an override never set becomes automatic).
  virtual bool forces_local() = 0;
  // The player consented to sending audio (or, in a development build, the developer override is on).
  virtual bool consented() = 0;
};
// The engine's answers: the tier hooks' session state, the cloud-assist switch, the route override,
// and the stored choice (or the override where it may stand in for consent).
std::shared_ptr<CloudAudioEnvironment> engine_environment();

class CloudAudioBridge;

// How recognition leaves the bridge: called with the reason and the bridge (none when it is
// already gone); answers whether the hand-back was accepted.
using HandBackHook = std::function<bool(std::string_view reason, const std::shared_ptr<CloudAudioBridge>& bridge)>;

struct PushInfo {
  bool final = false;
  std::uint8_t tag = 0;
  // The index of the first sample to upload.
  std::uint64_t upload_start = 0;
  // A decode of the utterance starts now: the decode that follows covers this upload.
  bool decode = false;
};

// A decode's audio is the pushed utterance prepared for recognition (the final one padded with
// silence): it reuses the upload of the decode point when it is at most this much longer.
inline constexpr std::size_t kDecodeSlack = 16'000;

// What the bridge uploaded of one stream's utterance.
struct UploadEntry {
  std::vector<float> prefix;  // the utterance's first samples (at most 64), to recognise it again
  std::uint64_t final_length = 0;
  std::uint8_t final_tag = 2;
  std::shared_ptr<std::vector<std::int16_t>> pcm;  // from the upload start, at most 320,000 samples
  std::uint64_t segment = 0;
  std::uint64_t upload_start = 0;
  std::uint64_t seen = 0;  // samples of the utterance seen so far
  std::uint64_t sent = 0;  // pcm length at the last upload
  bool restart = false;    // the next upload starts the segment anew
  // The utterance's length at the last decode point; the decode then reuses this upload.
  std::optional<std::uint64_t> decode_point;
};

class CloudAudioBridge final : public QwenBackend {
 public:
  struct Counters {
    std::uint64_t cloud = 0;
    std::uint64_t fail = 0;
    std::uint64_t retries = 0;
  };

  ~CloudAudioBridge() override;
  CloudAudioBridge(const CloudAudioBridge&) = delete;
  CloudAudioBridge& operator=(const CloudAudioBridge&) = delete;

  // ---- the backend interface ----
  bool is_cloud_audio() const override { return true; }
  bool supports_interim() const override { return true; }
  // The short decode forms: the empty transcript (only stream decodes reach the cloud).
  DecodeResult decode(std::span<const float> samples, std::uint32_t sample_rate,
                      std::optional<std::string_view> context) override;
  DecodeResult decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::optional<std::string_view> context,
                                      std::span<const std::string> candidates) override;
  DecodeResult decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                   std::optional<std::string_view> context,
                                   std::span<const std::string> candidates) override;
  // The decode of a stream's utterance so far (interim) or whole (final): its audio is uploaded,
  // then the node is asked for its text.
  DecodeResult decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                           std::optional<std::string_view> context, std::span<const std::string> candidates,
                           std::uint64_t stream_word) override;
  std::optional<std::string> status_text() const override { return diagnostics(); }
  bool set_biasing(std::string_view biasing_text) override { return set_biasing_terms(biasing_text); }
  // The growing utterance is pushed (uploaded every 2,560 new samples); a decode point is a push of
  // its finality, the decode itself then asks for the text.
  void observe_stream(std::uint32_t stream, std::span<const float> utterance, const StreamFeed& feed) override {
    const bool final = feed.decode && feed.final;
    push_audio(stream, utterance, PushInfo{final, static_cast<std::uint8_t>(final ? 1 : 0), feed.committed, feed.decode});
  }
  // Kept as the language hints of decodes that bring none.
  bool set_language_candidates(std::span<const std::string> codes) override;
  std::string engine_id() const override;
  // The model the route serves ("qwen3-asr-1.7b" on "/v1/audio-17b", else "qwen3-asr-0.6b").
  std::string model_id() const override { return model_; }
  std::optional<std::string> model_name() const override { return model_; }

  // ---- the bridge ----

  // Uploads the stream's utterance so far (the whole utterance on every push).
  void push_audio(std::uint32_t stream, std::span<const float> samples, const PushInfo& info);
  // Stores the text and sends it to the session when it changed; blank text forgets it. True.
  bool set_biasing_terms(std::string_view text);
  // "route=cloud_audio cloud=N fail=N retries=N for_s=N model=NAME".
  std::string diagnostics() const;
  // Starts a hand-back for `reason` unless one runs, none is possible, or the retry hold stands.
  void hand_back(std::string_view reason);

  const SessionHandle& session() const { return session_; }
  CloudAudioEnvironment& environment() const { return *env_; }
  bool handing_back() const { return handing_back_->load(); }
  Counters counters() const;
  // A copy of the stream's upload entry (tests and diagnostics).
  std::optional<UploadEntry> upload(std::uint32_t stream) const;
  // A decode noted the session disconnected / failed / succeeded (the connectivity record).
  void note_disconnected(SteadyClock::time_point now);
  void note_failure(SteadyClock::time_point now);
  void note_success();

 private:
  friend std::shared_ptr<CloudAudioBridge> spawn_audio_watch(std::string gateway_url,
                                                             std::shared_ptr<CloudAudioEnvironment> env,
                                                             std::shared_ptr<const HandBackHook> hook);
  friend std::optional<std::string> bridge_fallback_reason(CloudAudioBridge& bridge, SteadyClock::time_point now);

  struct RetryHold {
    std::mutex lock;
    std::optional<SteadyClock::time_point> until;
  };
  struct Connectivity {
    std::optional<SteadyClock::time_point> window_start;
    std::optional<SteadyClock::time_point> disconnected_since;
    std::uint32_t failures = 0;
  };
  struct Prepared {
    std::shared_ptr<const std::vector<std::int16_t>> pcm;
    std::uint64_t segment = 0;
  };

  CloudAudioBridge(SessionHandle session, std::string model, std::shared_ptr<CloudAudioEnvironment> env,
                   std::shared_ptr<const HandBackHook> hook);

  // The route's questions: the reason to leave when one says no ("consent_withdrawn",
  // "cloud_disabled", "dev_force_local"), none while all hold.
  std::optional<std::string> refusal() const;
  bool may_send() const;
  // Brings the stream's upload up to `samples` (sending it when the session is connected) and
  // answers the audio and segment a request covers.
  Prepared prepare_request(std::uint32_t stream, std::span<const float> samples);
  // Under the uploads lock: the push's append and send steps.
  void append_locked(UploadEntry& entry, std::span<const float> samples);
  void send_locked(std::uint32_t stream, UploadEntry& entry);
  DecodeResult attempt(const Prepared& prepared, std::span<const std::string> candidates, std::uint32_t stream,
                       bool is_final, std::chrono::milliseconds reply_wait, SteadyClock::time_point started);
  std::vector<std::string> hint_codes(std::span<const std::string> candidates) const;
  // After a failed decode: the fall-back reason, and the hand-back it starts.
  void check_fallback();

  const std::vector<std::string> lang_names_;
  const SteadyClock::time_point created_at_;
  const SessionHandle session_;
  const std::string model_;
  const std::shared_ptr<CloudAudioEnvironment> env_;
  const std::shared_ptr<std::atomic<bool>> handing_back_;
  const std::shared_ptr<RetryHold> retry_hold_;
  std::weak_ptr<CloudAudioBridge> self_;
  const std::shared_ptr<const HandBackHook> hook_;

  mutable std::mutex biasing_lock_;
  std::uint64_t biasing_hash_ = 0;
  std::optional<std::string> biasing_text_;
  mutable std::mutex hints_lock_;
  std::vector<std::string> default_hints_;
  mutable std::mutex uploads_lock_;
  std::map<std::uint32_t, UploadEntry> uploads_;
  mutable std::mutex connectivity_lock_;
  Connectivity connectivity_;
  std::atomic<std::uint64_t> cloud_{0};
  std::atomic<std::uint64_t> fail_{0};
  std::atomic<std::uint64_t> retries_{0};
};

// Builds the bridge over the gateway URL's audio session (started, or shared with a live one) and
// starts its watch thread. The hook is how recognition leaves it.
std::shared_ptr<CloudAudioBridge> spawn_audio_watch(std::string gateway_url, std::shared_ptr<CloudAudioEnvironment> env,
                                                    std::shared_ptr<const HandBackHook> hook);

// The reason the route must end now, or none.
std::optional<std::string> bridge_fallback_reason(CloudAudioBridge& bridge, SteadyClock::time_point now);

// True once the session is connected, false at the time-out (a due reconnect is asked first).
bool wait_session_connected(const CloudAudioBridge& bridge, std::chrono::milliseconds timeout);
// None once connected; the session's refusal while it holds (not "network"); at the time-out the
// failure's reason, or "timeout" without one.
std::optional<std::string> wait_session_ready(const CloudAudioBridge& bridge, std::chrono::milliseconds timeout);

// Bridges alive in this process (speech synthesis counts a live one as tight GPU memory).
std::uint64_t live_bridges();
// The hold of the last hand-back in seconds: the session's failure hold, 60 without one.
std::uint64_t hand_back_hold_s();
// Watch and hand-back threads still running (tests wait for 0).
std::uint64_t live_bridge_threads();
// The process-wide utterance numbering of uploads and requests, from 1.
std::uint64_t next_segment();

}  // namespace kavrel::asr::qwen::cloud::cloud_audio
