/*
 * Uploads the growing audio of a stream to a cloud session as 16-bit samples, asks for its text,
 * and leaves the route when it must end. push_audio and decode_with meet in uploads_: under
 * uploads_lock_, append_locked converts new samples and send_locked ships them, while
 * prepare_request hands attempt a shared snapshot of the buffer. Decode outcomes feed the
 * connectivity record, which bridge_fallback_reason judges together with the environment's
 * answers. The watch thread and the decodes both ask that function, and whichever gets a reason
 * first starts hand_back, whose flag then stops further uploads.
 */
#include "engine/asr/qwen/cloud/audio_bridge.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "core/text/white_space.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/decode.h"
#include "engine/asr/qwen/cloud/messages.h"
#include "engine/asr/qwen/cloud_session.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/wire.h"

namespace kavrel::asr::qwen::cloud::cloud_audio {

namespace {

using namespace std::chrono_literals;
namespace ac = asr::cloud;

constexpr auto kWatchPeriod = 500ms;
// After the hook declines a hand-back, hand_back returns early for this long, so the 500 ms watch
// does not ask it again at once.
constexpr auto kRetryHold = 30s;
constexpr auto kConnectWait = 1500ms;
constexpr auto kOutageAfter = 1200ms;
// The least age of the first failure since a success, not a span after which failures expire:
// three failures count as an outage once the first is 5 s old.
constexpr auto kFailureWindow = 5s;
constexpr std::uint32_t kFailuresForOutage = 3;
constexpr auto kPoll = 50ms;
// A failed decode is not retried with less than this left of its time budget.
constexpr auto kLeastLeft = 200ms;

std::atomic<std::uint64_t> g_live_bridges{0};
std::atomic<std::uint64_t> g_hand_back_hold_s{60};
std::atomic<std::uint64_t> g_segment{1};
std::atomic<std::uint64_t> g_threads{0};

// The stream word packs the stream number in bits 0 to 31 and the final flag in bits 32 to 39:
// 0x1'0000'0007 is the final decode of stream 7.
std::uint32_t stream_of(std::uint64_t word) { return static_cast<std::uint32_t>(word & 0xFFFF'FFFFULL); }
bool final_of(std::uint64_t word) { return ((word >> 32) & 0xFFULL) != 0; }

bool connected(const SessionHandle& session) { return session.status().connected.load(); }

// Asks the session to connect when it is not connected and its retry time has come.
void connect_when_due(const SessionHandle& session) {
  if (!connected(session) && now_ms() >= session.status().retry_at_ms.load()) (void)session.send(command::Connect{});
}

// An utterance only grows, so audio shorter than what was seen, or with other first samples,
// belongs to a new one. With 5,000 samples seen, a push of 4,800 is a new utterance. The floats
// are compared exactly, so callers must pass the same start unchanged.
bool same_utterance(const UploadEntry& entry, std::span<const float> samples) {
  if (samples.size() < entry.seen) return false;
  if (entry.prefix.size() > samples.size()) return false;
  return std::equal(entry.prefix.begin(), entry.prefix.end(), samples.begin());
}

// A shared pcm buffer is copied before it changes, so a queued command keeps what it was sent.
std::vector<std::int16_t>& writable(std::shared_ptr<std::vector<std::int16_t>>& pcm) {
  // Call with uploads_lock_ held. New references to the buffer are taken from the entry under that
  // lock, so a use count of one cannot rise while the samples are being changed.
  if (!pcm) {
    pcm = std::make_shared<std::vector<std::int16_t>>();
  } else if (pcm.use_count() > 1) {
    pcm = std::make_shared<std::vector<std::int16_t>>(*pcm);
  }
  return *pcm;
}

// Counts a watch or hand-back thread while it runs.
struct ThreadCount {
  ThreadCount() { g_threads.fetch_add(1); }
  ~ThreadCount() { g_threads.fetch_sub(1); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;
};

// The thread holds just a weak pointer between checks, so it does not keep the bridge alive; it
// ends at the first wake-up after the last owner let go, at most about 500 ms later. The strong
// pointer lives for one check, and if it turns out to be the last one, the bridge is destroyed on
// this thread.
void watch_loop(std::weak_ptr<CloudAudioBridge> weak) {
  const ThreadCount count;
  kavrel::runtime::set_current_thread_name("qwen-cloud-audio-watch");
  for (;;) {
    std::this_thread::sleep_for(kWatchPeriod);
    auto bridge = weak.lock();
    if (!bridge) return;
    if (!bridge->handing_back()) {
      if (auto reason = bridge_fallback_reason(*bridge, SteadyClock::now())) bridge->hand_back(*reason);
    }
  }
}

// Nothing is cached here: each question reads the current setting, so a withdrawn consent shows at
// the next question.
class EngineEnvironment final : public CloudAudioEnvironment {
 public:
  bool session_active() override { return asr::tier_hook::query_state(); }
  bool cloud_usable() override { return ac::cloud_assist_enabled(); }
  bool forces_local() override { return ac::route_override_or_auto() == ac::RouteOverride::Local; }
  bool consented() override {
    // The developer override stands in for consent only when both conditions hold; otherwise the
    // stored choice decides.
    if (ac::audio::developer_override() && ac::audio::override_bypasses_consent()) return true;
    return ac::audio::consent_choice() == ac::audio::CloudAudioChoice::Cloud;
  }
};

}  // namespace

std::shared_ptr<CloudAudioEnvironment> engine_environment() {
  static const auto env = std::make_shared<EngineEnvironment>();
  return env;
}

// ---- building ----

CloudAudioBridge::CloudAudioBridge(SessionHandle session, std::string model, std::shared_ptr<CloudAudioEnvironment> env,
                                   std::shared_ptr<const HandBackHook> hook)
    : lang_names_(cloud_language_name()),
      created_at_(SteadyClock::now()),
      session_(std::move(session)),
      model_(std::move(model)),
      env_(std::move(env)),
      handing_back_(std::make_shared<std::atomic<bool>>(false)),
      retry_hold_(std::make_shared<RetryHold>()),
      hook_(std::move(hook)) {
  g_live_bridges.fetch_add(1);
}

CloudAudioBridge::~CloudAudioBridge() { g_live_bridges.fetch_sub(1); }

std::shared_ptr<CloudAudioBridge> spawn_audio_watch(std::string gateway_url, std::shared_ptr<CloudAudioEnvironment> env,
                                                    std::shared_ptr<const HandBackHook> hook) {
  const std::string model(model_for_gateway_url(gateway_url).id);
  SessionHandle session = session_for(gateway_url, false, kAudioProtocol);
  if (!env) env = engine_environment();
  // The constructor is private, so make_shared could not reach it; this friend calls new itself.
  std::shared_ptr<CloudAudioBridge> bridge(
      new CloudAudioBridge(std::move(session), model, std::move(env), std::move(hook)));
  // Must be set before the thread starts: hand_back passes the hook a bridge locked from self_,
  // which would be null until then.
  bridge->self_ = bridge;
  try {
    std::thread(watch_loop, std::weak_ptr<CloudAudioBridge>(bridge)).detach();
  } catch (const std::system_error& e) {
    // The bridge still works without the thread: decode_with checks the route itself, on entry and
    // after failures.
    log::warn("[ASR] cloud audio watch thread did not start: {}", e.what());
  }
  return bridge;
}

// ---- the backend interface ----

DecodeResult CloudAudioBridge::decode(std::span<const float>, std::uint32_t, std::optional<std::string_view>) {
  return QwenTranscript{};
}

DecodeResult CloudAudioBridge::decode_with_candidates(std::span<const float>, std::uint32_t,
                                                      std::optional<std::string_view>, std::span<const std::string>) {
  return QwenTranscript{};
}

DecodeResult CloudAudioBridge::decode_with_context(std::span<const float>, std::uint32_t,
                                                   std::optional<std::string_view>, std::span<const std::string>) {
  return QwenTranscript{};
}

bool CloudAudioBridge::set_language_candidates(std::span<const std::string> codes) {
  std::lock_guard lock(hints_lock_);
  default_hints_.assign(codes.begin(), codes.end());
  return true;
}

std::string CloudAudioBridge::engine_id() const { return std::string(kCloudAudioEngineId); }

// ---- the route's questions ----

std::optional<std::string> CloudAudioBridge::refusal() const {
  // The order decides which reason is reported when several hold, and bridge_fallback_reason uses
  // the same one. Whether a recognition session is active is not asked here.
  if (!env_->consented()) return "consent_withdrawn";
  if (!env_->cloud_usable()) return "cloud_disabled";
  if (env_->forces_local()) return "dev_force_local";
  return std::nullopt;
}

bool CloudAudioBridge::may_send() const {
  // The same questions as refusal, plus the hand-back flag, so uploads stop as soon as a hand-back
  // begins.
  return !handing_back_->load() && env_->consented() && env_->cloud_usable() && !env_->forces_local();
}

std::optional<std::string> bridge_fallback_reason(CloudAudioBridge& bridge, SteadyClock::time_point now) {
  CloudAudioEnvironment& env = *bridge.env_;
  // Without an active recognition session there is nothing to hand back, so even a withdrawn
  // consent gives no reason here.
  if (!env.session_active()) return std::nullopt;
  if (!env.consented()) return "consent_withdrawn";
  if (!env.cloud_usable()) return "cloud_disabled";
  if (env.forces_local()) return "dev_force_local";
  const bool up = connected(bridge.session_);
  if (!up) {
    if (const auto failure = bridge.session_.failure()) {
      // These refusals end the route at once. Other failures, such as "network", may pass, so they
      // must last long enough to meet the outage rules below.
      for (std::string_view held : {"unsupported", "capacity", "auth", "quota", "no_token"})
        if (failure->reason == held) return failure->reason;
    }
  }
  std::lock_guard lock(bridge.connectivity_lock_);
  auto& c = bridge.connectivity_;
  if (up) {
    // This query also changes state: seeing the session connected ends the disconnected period.
    // decode_with opens that period, so an idle bridge with a dropped session does not report an
    // outage by it. Opened at 0 s, it gives no reason at 1.0 s and "cloud_outage" at 1.5 s.
    c.disconnected_since.reset();
  } else if (c.disconnected_since && now - *c.disconnected_since >= kOutageAfter) {
    return "cloud_outage";
  }
  // Applies to a connected session too. With failures at 0, 2 and 4 s the window is still too
  // young at 4 s; the first check from 5 s on reports the outage without a further failure, unless
  // a success cleared the record.
  if (c.failures >= kFailuresForOutage && c.window_start && now - *c.window_start >= kFailureWindow)
    return "cloud_outage";
  return std::nullopt;
}

// ---- hand-back ----

void CloudAudioBridge::hand_back(std::string_view reason) {
  {
    std::lock_guard lock(retry_hold_->lock);
    if (retry_hold_->until && SteadyClock::now() < *retry_hold_->until) return;
  }
  // Both the pointer and the function it points to may be empty; without a hook the route has
  // nowhere to go and the flag must stay clear.
  if (!hook_ || !*hook_) return;
  // The watch thread and a decode may arrive together; the exchange lets one through. After an
  // accepted hand-back the flag is never cleared, so this bridge sends no more audio.
  if (handing_back_->exchange(true)) return;
  log::info("[ASR] cloud audio: handing recognition back ({})", reason);
  const auto failure = session_.failure();
  g_hand_back_hold_s.store(failure ? failure->hold_s : 60);
  try {
    // The hook may release the last owner of the bridge, so the thread captures shared copies of
    // the flag and the hold and does not touch this.
    std::thread([hook = hook_, word = std::string(reason), self = self_, hold = retry_hold_, flag = handing_back_] {
      const ThreadCount count;
      kavrel::runtime::set_current_thread_name("qwen-cloud-audio-fallback");
      bool accepted = false;
      {
        // The inner scope drops the strong pointer before the outcome is recorded, so this thread
        // does not prolong the bridge's life.
        auto bridge = self.lock();
        accepted = (*hook)(word, bridge);
      }
      if (!accepted) {
        {
          // The hold is set before the flag is cleared. In the other order a caller could slip in
          // between and start a second hand-back at once.
          std::lock_guard lock(hold->lock);
          hold->until = SteadyClock::now() + kRetryHold;
        }
        flag->store(false);
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("[ASR] cloud audio hand-back not started: {}", e.what());
    // No hold is set here, so the next check may try again.
    handing_back_->store(false);
  }
}

// ---- uploads ----

void CloudAudioBridge::append_locked(UploadEntry& entry, std::span<const float> samples) {
  const std::size_t count = samples.size();
  // A first push shorter than 64 samples leaves a short prefix, which later pushes extend: 40
  // samples give a prefix of 40, and a following push of 500 brings it to 64.
  if (entry.prefix.size() < kPrefixSamples && entry.prefix.size() < count) {
    const std::size_t n = std::min(count, kPrefixSamples);
    entry.prefix.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const std::size_t have = entry.pcm ? entry.pcm->size() : 0;
  // pcm[k] is always utterance sample upload_start + k, so conversion resumes where the buffer
  // ends. With upload_start 1,000, 2,560 samples held and 8,000 given, samples 3,560 to 7,999 are
  // added. The cap counts from upload_start, here ending at sample 321,000.
  const std::uint64_t from = entry.upload_start + have;
  const std::uint64_t to = std::min<std::uint64_t>(entry.upload_start + kMaxUploadSamples, count);
  if (to > from) {
    auto& pcm = writable(entry.pcm);
    pcm.reserve(static_cast<std::size_t>(to - entry.upload_start));
    for (std::uint64_t i = from; i < to; ++i) pcm.push_back(wire::to_s16(samples[static_cast<std::size_t>(i)]));
  } else if (!entry.pcm) {
    // Callers dereference pcm after this call, so it must exist even when nothing was added.
    entry.pcm = std::make_shared<std::vector<std::int16_t>>();
  }
  // Keeps counting beyond the upload cap, since same_utterance compares it with the full length.
  entry.seen = count;
}

void CloudAudioBridge::send_locked(std::uint32_t stream, UploadEntry& entry) {
  if (!may_send()) return;
  // While disconnected, restart and sent stay untouched, so the audio is still due and a later
  // push delivers the whole buffer.
  if (connected(session_)) {
    (void)session_.send(command::PushAudio{entry.pcm, stream, entry.segment, entry.restart});
    entry.restart = false;
    entry.sent = entry.pcm ? entry.pcm->size() : 0;
  } else {
    connect_when_due(session_);
  }
}

void CloudAudioBridge::push_audio(std::uint32_t stream, std::span<const float> samples, const PushInfo& info) {
  const std::uint64_t count = samples.size();
  // A start beyond the end is clamped, which gives an empty upload instead of a range past the
  // samples.
  const std::uint64_t start = std::min(info.upload_start, count);
  std::lock_guard lock(uploads_lock_);
  auto it = uploads_.find(stream);
  if (it != uploads_.end() && same_utterance(it->second, samples)) {
    UploadEntry& e = it->second;
    if (start != e.upload_start) {
      // A moved start shifts every buffer index, so the buffer is refilled from the new start
      // under the same segment number, and restart marks the next upload as a replacement.
      e.upload_start = start;
      e.seen = start;
      writable(e.pcm).clear();
      e.sent = 0;
      e.restart = true;
    } else if (!(count >= e.seen + kUploadStep || info.final || info.decode)) {
      // seen stays as it was, so small pushes add up: after 16,000 samples, pushes of 17,000 and
      // 18,000 end here and one of 18,560 goes on.
      return;
    }
  } else {
    UploadEntry e;
    e.segment = next_segment();
    e.prefix.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, kPrefixSamples)));
    e.upload_start = start;
    e.seen = start;
    e.pcm = std::make_shared<std::vector<std::int16_t>>();
    // Replaces the entry of an earlier utterance on this stream, along with its pending restart
    // and decode point.
    it = uploads_.insert_or_assign(stream, std::move(e)).first;
  }
  UploadEntry& e = it->second;
  append_locked(e, samples);
  // Measured in utterance samples, not buffer samples, because prepare_request compares it with
  // the length of the decode's audio.
  if (info.decode) e.decode_point = count;
  const std::size_t pcm = e.pcm->size();
  if (info.final) {
    e.final_length = count - start;
    e.final_tag = info.tag;
    // A final push normally sends nothing, as the decode request that follows carries the buffer;
    // a pending restart has to go out first.
    if (!(e.restart && pcm > 0)) return;
  } else {
    // The last term sends the remainder at the cap. With 319,000 samples sent and 320,000 held,
    // the growth of 1,000 is below a step, yet it goes out once; sent then equals the cap and the
    // term stays false.
    const bool due = (e.restart && pcm > 0) || pcm >= e.sent + kUploadStep ||
                     (pcm >= kMaxUploadSamples && e.sent < kMaxUploadSamples);
    if (!due) return;
  }
  send_locked(stream, e);
}

CloudAudioBridge::Prepared CloudAudioBridge::prepare_request(std::uint32_t stream, std::span<const float> samples) {
  // A decode carries the whole utterance so far: it is pushed like any other audio (final decodes
  // as a final push), then the request covers everything the entry holds.
  std::lock_guard lock(uploads_lock_);
  auto it = uploads_.find(stream);
  if (it != uploads_.end() && it->second.decode_point) {
    // The decode the stream pipeline announced: its audio is the upload prepared for recognition.
    UploadEntry& e = it->second;
    // The mark is taken out as it is read, so it serves one decode.
    const std::uint64_t point = *std::exchange(e.decode_point, std::nullopt);
    // With a decode point at 48,000, audio of 56,000 samples reuses the upload and its 8,000 extra
    // samples are not sent. Audio of 64,001 exceeds the slack by one and takes the general path
    // below.
    if (samples.size() >= point && samples.size() - point <= kDecodeSlack && e.pcm) {
      if (e.restart && !e.pcm->empty()) send_locked(stream, e);
      // The request shares the buffer as it is now. Later pushes see the extra reference and grow
      // a copy, so retries repeat the same audio.
      return Prepared{e.pcm, e.segment};
    }
  }
  if (it == uploads_.end() || !same_utterance(it->second, samples)) {
    // No push announced a start for this utterance, so upload_start stays 0 and the audio is
    // uploaded from its first sample.
    UploadEntry e;
    e.segment = next_segment();
    e.prefix.assign(samples.begin(),
                    samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(samples.size(), kPrefixSamples)));
    e.pcm = std::make_shared<std::vector<std::int16_t>>();
    it = uploads_.insert_or_assign(stream, std::move(e)).first;
  }
  UploadEntry& e = it->second;
  append_locked(e, samples);
  // A restarted upload goes out as a restart before the request brings the rest.
  if (e.restart && !e.pcm->empty()) send_locked(stream, e);
  return Prepared{e.pcm, e.segment};
}

std::optional<UploadEntry> CloudAudioBridge::upload(std::uint32_t stream) const {
  std::lock_guard lock(uploads_lock_);
  auto it = uploads_.find(stream);
  if (it == uploads_.end()) return std::nullopt;
  // The copied entry shares its pcm buffer with the stored one; the next append then writes to a
  // fresh copy.
  return it->second;
}

// ---- biasing and diagnostics ----

bool CloudAudioBridge::set_biasing_terms(std::string_view text) {
  const bool blank = text::trim_white_space(text).empty();
  const std::uint64_t hash = blank ? 0 : biasing_set_hash(text);
  {
    std::lock_guard lock(biasing_lock_);
    if (biasing_text_ && biasing_hash_ == hash) return true;
    // Zero is the hash of having no terms. Forgetting them sends no command; later requests simply
    // carry 0.
    if (hash == 0) {
      biasing_hash_ = 0;
      biasing_text_.reset();
      return true;
    }
    biasing_hash_ = hash;
    biasing_text_ = std::string(text);
  }
  (void)session_.send(command::SetBiasing{hash, std::string(text)});
  return true;
}

std::string CloudAudioBridge::diagnostics() const {
  const auto now = SteadyClock::now();
  const std::uint64_t for_s =
      now > created_at_ ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - created_at_).count())
                        : 0;
  return "route=cloud_audio cloud=" + std::to_string(cloud_.load()) + " fail=" + std::to_string(fail_.load()) +
         " retries=" + std::to_string(retries_.load()) + " for_s=" + std::to_string(for_s) + " model=" + model_;
}

// The three values are read one after another, so they may straddle a decode. fail counts final
// decodes alone, while retries includes interim ones.
CloudAudioBridge::Counters CloudAudioBridge::counters() const { return Counters{cloud_.load(), fail_.load(), retries_.load()}; }

// ---- connectivity ----

void CloudAudioBridge::note_disconnected(SteadyClock::time_point now) {
  std::lock_guard lock(connectivity_lock_);
  // Keeps the first time, so repeated reports do not restart the outage clock.
  if (!connectivity_.disconnected_since) connectivity_.disconnected_since = now;
}

void CloudAudioBridge::note_failure(SteadyClock::time_point now) {
  std::lock_guard lock(connectivity_lock_);
  if (!connectivity_.window_start) connectivity_.window_start = now;
  // Stops at the maximum, because wrapping to 0 would make a long outage look healthy.
  if (connectivity_.failures < std::numeric_limits<std::uint32_t>::max()) ++connectivity_.failures;
}

void CloudAudioBridge::note_success() {
  std::lock_guard lock(connectivity_lock_);
  connectivity_ = Connectivity{};
}

void CloudAudioBridge::check_fallback() {
  if (auto reason = bridge_fallback_reason(*this, SteadyClock::now())) hand_back(*reason);
}

// ---- the decode ----

std::vector<std::string> CloudAudioBridge::hint_codes(std::span<const std::string> candidates) const {
  // The decode's own candidates replace the stored hints; the two lists are not merged.
  if (!candidates.empty()) return {candidates.begin(), candidates.end()};
  std::lock_guard lock(hints_lock_);
  return default_hints_;
}

DecodeResult CloudAudioBridge::attempt(const Prepared& prepared, std::span<const std::string> candidates,
                                       std::uint32_t stream, bool is_final, std::chrono::milliseconds reply_wait,
                                       SteadyClock::time_point started) {
  if (!connected(session_)) return std::unexpected(QwenError::not_ready("cloud session not connected"));
  const auto codes = hint_codes(candidates);
  const auto hints = language_hint(lang_names_, codes);
  std::uint64_t hash = 0;
  {
    // Read anew for each attempt, so a retry names the terms set in the meantime.
    std::lock_guard lock(biasing_lock_);
    hash = biasing_hash_;
  }
  wire::CloudAudioRequest request;
  request.languages.assign(hints.begin(), hints.end());
  request.request_number = next_request_id();
  request.stream_id = stream;
  request.attempt = next_seq_no(stream);
  request.biasing_hash = hash;
  request.audio_id = prepared.segment;
  // At most 320,000 because of the upload cap, so the narrowing loses nothing.
  request.sample_count = static_cast<std::uint32_t>(prepared.pcm ? prepared.pcm->size() : 0);
  request.final = is_final ? wire::kFlagFinal : 0;
  auto frame = wire::encode_cloud_audio_frame(request);
  auto [tx, rx] = runtime::oneshot<SessionReply>();
  command::DecodeAudio decode{std::move(tx), prepared.pcm, stream, prepared.segment, request.request_number, is_final,
                              std::move(frame)};
  if (!session_.send(std::move(decode))) return std::unexpected(QwenError::runtime("cloud session gone"));
  // Blocks the decoding thread. The wait is not shortened by the decode's budget, which decides
  // only whether another attempt starts. A final that times out at 5,000 ms has about 3,000 ms
  // left, retries after 100 ms, and may end near 10,100 ms.
  auto reply = rx.recv_blocking(reply_wait);
  if (!reply) {
    (void)session_.send(command::Cancel{request.request_number});
    return std::unexpected(
        QwenError::runtime("cloud decode timed out after " + std::to_string(reply_wait.count()) + " ms"));
  }
  return read_decode_reply(*reply, is_final, 0, started);
}

DecodeResult CloudAudioBridge::decode_with(std::span<const float> samples, std::uint32_t,
                                           std::optional<std::string_view>, std::span<const std::string> candidates,
                                           std::uint64_t stream_word) {
  const auto started = SteadyClock::now();
  const std::uint32_t stream = stream_of(stream_word);
  const bool is_final = final_of(stream_word);
  const auto budget = is_final ? std::chrono::milliseconds(8000) : std::chrono::milliseconds(1500);
  const std::uint32_t max_retries = is_final ? 3 : 1;
  // For an interim decode the wait equals the whole budget, so a timed-out one is not retried; a
  // quick failure can be.
  const auto reply_wait = is_final ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(1500);
  auto remaining = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
    // Clamped at zero, so the sleeps and waits derived from it are never negative.
    return spent >= budget ? std::chrono::milliseconds(0) : budget - spent;
  };
  auto count_failure = [&](const QwenError& error) {
    note_failure(SteadyClock::now());
    if (is_final) {
      fail_.fetch_add(1);
      log::warn("[ASR] cloud audio decode failed after retries: {}", error.fmt());
    }
  };
  auto off = [&]() -> std::optional<DecodeResult> {
    if (auto reason = refusal()) {
      hand_back(*reason);
      return DecodeResult(std::unexpected(QwenError::not_ready("cloud audio is off")));
    }
    return std::nullopt;
  };
  // A final leaves nothing of its utterance behind: the next audio of the stream starts anew.
  struct ForgetFinal {
    CloudAudioBridge& bridge;
    std::uint32_t stream;
    bool is_final;
    // Runs on every return after its declaration and takes uploads_lock_, so decode_with must not
    // hold that lock when it returns.
    ~ForgetFinal() {
      if (!is_final) return;
      std::lock_guard lock(bridge.uploads_lock_);
      bridge.uploads_.erase(stream);
    }
  };

  if (auto refused = off()) return std::move(*refused);
  if (!connected(session_)) {
    // Only a final is worth the 1.5 s wait; an interim decode fails at once and just asks for a
    // reconnect.
    if (is_final) (void)wait_session_connected(*this, kConnectWait);
    if (!connected(session_)) {
      connect_when_due(session_);
      const auto now = SteadyClock::now();
      note_disconnected(now);
      note_failure(now);
      if (is_final) fail_.fetch_add(1);
      check_fallback();
      if (is_final) {
        std::lock_guard lock(uploads_lock_);
        // ForgetFinal is not declared yet on this path, so the final's entry is removed by hand.
        uploads_.erase(stream);
      }
      return std::unexpected(QwenError::not_ready("cloud session not connected"));
    }
  }
  if (samples.empty()) return QwenTranscript{};
  const ForgetFinal forget{*this, stream, is_final};
  const Prepared prepared = prepare_request(stream, samples);

  std::uint32_t retries = 0;
  for (;;) {
    // Compared with the state after the attempt, this reveals a connection lost during it.
    const bool was_connected = connected(session_);
    auto result = attempt(prepared, candidates, stream, is_final, reply_wait, started);
    if (result) {
      cloud_.fetch_add(1);
      note_success();
      // The exchange clears the shown notice first, so of several successful decodes one announces
      // the recovery. It is cleared even when no recognition session is active.
      if (ac::notice::shown_notice().exchange(0) != 0 && env_->session_active())
        ac::notice::emit_cloud_notice(ac::CloudNoticeKind::Restored);
      return result;
    }
    if (was_connected && !connected(session_)) {
      note_disconnected(SteadyClock::now());
      check_fallback();
    }
    if (retries >= max_retries || remaining() < kLeastLeft || handing_back_->load()) {
      count_failure(result.error());
      check_fallback();
      return result;
    }
    // Consent or settings may have changed while the attempt waited, so they are asked again
    // before more is sent.
    if (auto refused = off()) return std::move(*refused);
    ++retries;
    retries_.fetch_add(1);
    // The pause grows by 100 ms per retry, giving 100, 200 and 300 ms for a final, and is cut to
    // what the budget leaves.
    std::this_thread::sleep_for(std::min(remaining(), std::chrono::milliseconds(100) * retries));
    if (!connected(session_)) {
      (void)wait_session_connected(*this, std::min(remaining(), std::chrono::milliseconds(kConnectWait)));
      // Noted even when the wait succeeded: check_fallback sees the live connection and clears the
      // mark again.
      note_disconnected(SteadyClock::now());
      check_fallback();
    }
  }
}

// ---- waits ----

bool wait_session_connected(const CloudAudioBridge& bridge, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  const SessionHandle& session = bridge.session();
  connect_when_due(session);
  for (;;) {
    // Checked before the deadline, so a zero time-out still reports a session that is already
    // connected.
    if (connected(session)) return true;
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kPoll, deadline - now));
  }
}

std::optional<std::string> wait_session_ready(const CloudAudioBridge& bridge, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  const SessionHandle& session = bridge.session();
  connect_when_due(session);
  for (;;) {
    if (connected(session)) return std::nullopt;
    const auto failure = session.failure();
    // While the retry time lies ahead, a refusal ends the wait early, but a "network" failure is
    // waited out. Once the time has come, each 50 ms poll asks for a connection again.
    if (now_ms() < session.status().retry_at_ms.load()) {
      if (failure && !failure->reason.empty() && failure->reason != "network") return failure->reason;
    } else {
      (void)session.send(command::Connect{});
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      if (failure && !failure->reason.empty()) return failure->reason;
      return std::string("timeout");
    }
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kPoll, deadline - now));
  }
}

// ---- process-wide values ----

std::uint64_t live_bridges() { return g_live_bridges.load(); }
// Changes when a hand-back gets past the checks in hand_back, even if its hook then declines.
std::uint64_t hand_back_hold_s() { return g_hand_back_hold_s.load(); }
std::uint64_t live_bridge_threads() { return g_threads.load(); }
// One atomic counter serves all bridges and streams, so two utterances never share a segment
// number.
std::uint64_t next_segment() { return g_segment.fetch_add(1); }

}  // namespace kavrel::asr::qwen::cloud::cloud_audio
