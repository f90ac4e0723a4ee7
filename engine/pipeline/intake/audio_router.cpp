/*
 * Feeds captured audio to a speech recognizer as three streams, the microphone on 0 and
 * dispatcher-assigned sources on 1 and 2, and sends the results over a bounded channel. Each tick
 * serves the microphone, updates the speech gates, lets the dispatcher assign or release lanes,
 * trims waiting sources and then processes the lanes. Chunks pass through process_stream and
 * handle_final to the recognizer, and its results through deliver to send. force_final closes an
 * utterance early on mute, release, stall or stop. The router methods do not take the router's
 * lock themselves; tick_loop holds it around each tick.
 */
#include "engine/pipeline/intake/audio_router.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <ranges>
#include <sstream>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/runtime/runtime.h"
#include "engine/pipeline/collect/sample_collector.h"
#include "engine/pipeline/gaming_view.h"

namespace kavrel::pipeline::intake {

// The intake reads the audio domain's rings, sources and devices throughout.
using namespace kavrel::audio;
namespace {

using std::chrono::milliseconds;

// Compared with the largest absolute sample of a chunk: a peak of 0.00005 is silent, one of
// exactly 0.0001 is not.
constexpr float kSilencePeak = 0.0001F;
constexpr std::uint64_t kWaitingKeep = 9'600;        // 0.6 s
// More unread audio than this marks an idle lane as busy: 4800 samples do not, 4801 do.
constexpr std::uint64_t kBusyUnread = 4'800;         // 0.3 s
// The warning needs more ticks than this in a row, so it first comes on the 16th tick that used
// its whole budget.
constexpr std::uint32_t kBehindTicks = 15;
constexpr auto kRepeatLogEvery = std::chrono::seconds(10);
constexpr auto kStallAfter = milliseconds(1'200);
constexpr float kShortForcedConfidence = 0.7F;

// An empty chunk counts as silent, so callers need no size check of their own.
bool router_chunk_silent(std::span<const float> chunk) {
  float peak = 0.0F;
  for (float s : chunk) peak = std::max(peak, std::fabs(s));
  return chunk.empty() || peak < kSilencePeak;
}

// Words are whatever whitespace separates: "oh no" gives 2, "no." gives 1 and an empty or blank
// text gives 0.
std::size_t router_word_count(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// A random version-4 UUID in lower-case hexadecimal with hyphens.
std::string router_clip_id() {
  // One generator for each thread, seeded once, so concurrent callers need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t r = gen();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  // Byte 6 takes the version nibble and byte 8 the variant bits, as the UUID layout requires: 0xAB
  // becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  // 32 hexadecimal digits and 4 hyphens.
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// The recorder's track of a stream: the microphone's and lane 1's; lane 2 is not recorded.
std::optional<std::string_view> recorder_track(std::uint32_t stream) {
  if (stream == 0) return "mic";
  if (stream == 1) return "desktop";
  return std::nullopt;
}

bool source_is_game(const AudioSource& source) { return source.flag_b == 1; }
// Compares object identity, not ids: the source must be the very object that desktop() returns
// now.
bool source_is_device(const AudioSource& source, const AudioSources& all) {
  return &source == all.desktop().get();
}

// The capture states the health check reads; the capture side raises them.
// flag_d: the desktop capture follows a signal source (its silence then also
// counts the game lane and needs the capture label); flag_e: the capture has a
// game lane; flag_f: the last game-lane probe succeeded.
bool flag_set(const capture::SharedFlag& flag) { return flag && flag->load(std::memory_order_acquire); }
std::optional<std::string> text_of(const std::shared_ptr<capture::SharedText>& text) {
  return text ? text->get() : std::nullopt;
}

// Moves the stamp forward only, so an older signal time read from a ring cannot undo a newer one
// already recorded.
void advance(std::optional<RouterClock::time_point>& last, RouterClock::time_point at) {
  if (!last || *last < at) last = at;
}

// Only the rebuild command uses game_lane_silent. ProbeMic leaves the switch and shares the final
// return, which also gives the function a result for a value outside the enumeration.
capture::AudioCommand health_command(devices::HealthCommand command, bool game_lane_silent) {
  switch (command) {
    case devices::HealthCommand::RebuildDesktop: return capture::RebuildDesktopCapture{game_lane_silent};
    case devices::HealthCommand::FallBackToLoopback: return capture::FallBackToDeviceLoopback{};
    case devices::HealthCommand::DiagnoseSilentMic: return capture::DiagnoseSilentMicrophone{};
    case devices::HealthCommand::ProbeMic: break;
  }
  return capture::DiagnoseMicrophone{};
}

}  // namespace

std::string_view model_kind_label(ModelKind kind) noexcept {
  switch (kind) {
    case ModelKind::AutoregressiveLm: return "autoregressive_lm";
    case ModelKind::Ctc: return "ctc";
    case ModelKind::Whisper: return "whisper";
    case ModelKind::Transducer: break;
  }
  return "transducer";
}

// A lane kind is 0, 1 or 2 as lane_kind() gives it; at() throws std::out_of_range for anything
// larger.
std::string_view lane_kind_label(std::uint8_t lane_kind) {
  static constexpr std::array<std::string_view, 3> kLabels{"mic", "desktop", "game"};
  return kLabels.at(lane_kind);
}

std::pair<ResultSender, ResultReceiver> result_channel(std::size_t capacity) {
  return runtime::bounded_channel<AsrStreamMessage>(capacity);
}

std::string RouterError::display() const {
  return kind == RouterErrorKind::NotInitialized ? std::string("Router not initialized")
                                                 : "Audio capture error: " + text;
}

// A threshold that came with the result wins over the table. In the table only AutoregressiveLm
// tells finals from partials: a confidence of 0.50 passes for its final (0.48) but not for its
// partial (0.53).
std::optional<float> confidence_threshold(ModelKind model, bool is_final, std::optional<float> model_threshold) {
  if (model_threshold) return model_threshold;
  // Fixed for the build; built once and then only read.
  static const std::array<std::optional<float>, 5> kTable{0.2F, 0.48F, std::max(0.48F, 0.53F), 0.2F, 0.2F};
  switch (model) {
    case ModelKind::Transducer: return kTable[0];
    case ModelKind::AutoregressiveLm: return is_final ? kTable[1] : kTable[2];
    case ModelKind::Ctc: return kTable[3];
    case ModelKind::Whisper: return kTable[4];
  }
  return std::nullopt;
}

// Returns an owned copy. A segment of exactly kFinalSegmentCeiling samples is kept whole; a longer
// one loses its beginning and keeps the newest samples.
std::vector<float> cap_final_segment(std::span<const float> samples) {
  if (samples.size() <= kFinalSegmentCeiling) return {samples.begin(), samples.end()};
  KLOG_WARN("[GAMING] final NPC segment exceeds its ceiling — tail-capped; span/token alignment may degrade");
  return {samples.end() - static_cast<std::ptrdiff_t>(kFinalSegmentCeiling), samples.end()};
}

// dispatcher_, health_ and last_health_check_ call now_ while they are being built. Members are
// initialised in the order of their declaration, so the class must declare now_ ahead of them.
PipelineAudioRouter::PipelineAudioRouter(std::shared_ptr<RouterRecognizer> recognizer,
                                         std::shared_ptr<CaptureRing> mic, std::shared_ptr<AudioSources> sources,
                                         Now now)
    : recognizer_(std::move(recognizer)),
      mic_(std::move(mic)),
      sources_(std::move(sources)),
      now_(std::move(now)),
      dispatcher_(2, now_()),
      health_(now_()),
      last_health_check_(now_()) {
  // The router and the recognizer share this flag from here on; arm_audio_delivery rewrites it
  // before the recognizer calls that can yield results.
  if (recognizer_) recognizer_->set_audio_delivery(audio_delivery_);
  for (auto& lane : lanes_) {
    lane.serve_start = now_();
    lane.stall_since = lane.serve_start;
  }
}

PipelineAudioRouter::~PipelineAudioRouter() = default;

// A hold ends at its time point exactly: until equal to now is no longer held, and an absent time
// means no hold.
bool PipelineAudioRouter::held_by(std::optional<RouterClock::time_point> until) const {
  return until && *until > now_();
}

// Returns true when the caller should stay quiet. Only a permitted call moves the stamp, so calls
// at 0 s, 4 s and 10 s log, skip and log again; a steady stream of calls cannot silence the log
// for good.
bool PipelineAudioRouter::rate_limited(std::optional<RouterClock::time_point>& last) {
  const auto now = now_();
  if (last && now - *last < kRepeatLogEvery) return true;
  last = now;
  return false;
}

// A second start while running still reports success, but the sender passed in is discarded and
// the first one stays in use.
std::expected<void, RouterError> PipelineAudioRouter::start(ResultSender sender) {
  if (running_) {
    KLOG_WARN("[ROUTER] Already running");
    return {};
  }
  sender_.reset();
  sender_.emplace(std::move(sender));
  running_ = true;
  KLOG_INFO("[ROUTER] Started");
  return {};
}

void PipelineAudioRouter::stop() {
  if (!running_) return;
  // The finals must go out while sender_ is still set, and while the lanes still have their
  // sources, from which the messages take their kind and label.
  for (std::uint32_t s = 0; s < 3; ++s) force_final(s);
  running_ = false;
  sender_.reset();
  for (std::uint32_t s = 0; s < 3; ++s) {
    reset_lane(s);
    lanes_[s].source.reset();
  }
  (void)dispatcher_.release_all(now_());
  gates_.clear();
  KLOG_INFO("[ROUTER] Stopped");
}

// Clears the timing, the stall state and the audio kept for the filter. It leaves the lane's
// source and the recognizer's stream alone, so callers change or reset those themselves.
void PipelineAudioRouter::reset_lane(std::uint32_t stream) {
  LaneState& lane = lanes_.at(stream);
  lane.serve_start = now_();
  lane.stall_status.reset();
  lane.stall_since = lane.serve_start;
  lane.full_budget_ticks = 0;
  lane.analysis.clear();
}

// Uses try_send, so a slow receiver costs messages and never stalls the tick. Without a sender the
// message is silently discarded.
void PipelineAudioRouter::send(AsrStreamMessage message) {
  if (!sender_) return;
  auto sent = sender_->try_send(std::move(message));
  if (sent) return;
  if (sent.error().kind == runtime::SendErrorKind::Full) {
    // Counted before the rate limit is asked, so the number in the next warning includes the drops
    // that were not logged.
    ++dropped_results_;
    if (!rate_limited(overflow_logged_))
      KLOG_WARN("[ROUTER] Result channel full: message dropped ({} dropped so far)", dropped_results_);
    return;
  }
  KLOG_ERROR("[ROUTER] Failed to send ASR result: the result loop has ended");
}

// An empty final that closes the utterance on the receiving side when there is no recognizer
// result to do it. The trigger text tells it from an ordinary final.
void PipelineAudioRouter::send_finalize_marker(std::uint32_t stream) {
  AsrStreamMessage marker;
  marker.result.is_final = true;
  marker.kind = kMessageResult;
  marker.stream = stream;
  marker.lane_kind = lane_kind(stream);
  marker.at = now_();
  marker.trigger = std::string(kFinalizeTrigger);
  send(std::move(marker));
}

// The kind follows the source and not the stream number: either of streams 1 and 2 can be a game
// lane (2). A lane without a source reports 1.
std::uint8_t PipelineAudioRouter::lane_kind(std::uint32_t stream) const {
  if (stream == 0) return 0;
  const auto& source = lanes_.at(stream).source;
  return source && source_is_game(*source) ? 2 : 1;
}

// The pointer is borrowed and may be null. For streams 1 and 2 it stays good only while the lane
// keeps its source, so it must not be held past a release.
CaptureRing* PipelineAudioRouter::ring_of(std::uint32_t stream) const {
  if (stream == 0) return mic_.get();
  const auto& source = lanes_.at(stream).source;
  return source ? source->ring.get() : nullptr;
}

// A pending decode counts as busy even when no speech is heard, since its result is still to come.
// A stream without a status is idle.
bool PipelineAudioRouter::stream_busy(std::uint32_t stream) const {
  const auto status = recognizer_->stream_status(stream);
  return status && (status->speaking || status->buffered_samples > 0 || status->decoding);
}

std::expected<void, std::string> PipelineAudioRouter::tick() {
  // Before start and after stop a tick does nothing and reports success.
  if (!running_ || !sender_) return {};
  // An error in any stream ends the tick here, so the streams after it and the health check wait
  // for the next tick.
  if (auto r = tick_streams(); !r) return r;
  check_capture_health();
  return {};
}

std::expected<void, std::string> PipelineAudioRouter::tick_streams() {
  if (!mic_muted_) {
    const auto status = recognizer_->stream_status(0);
    const bool in_utterance = status && (status->speaking || status->buffered_samples > 0);
    if (!held_by(voice_out_ ? voice_out_->mic_hold_until() : std::nullopt) || in_utterance) {
      // Not held, or an utterance in progress when the hold began: it ends normally.
      mic_held_ = false;
      if (auto r = process_stream(0); !r) return r;
    } else {
      mic_held_ = true;
      // Drops at most what process_stream could have taken in one tick, so held audio is discarded
      // instead of being recognised when the hold ends.
      if (mic_) (void)mic_->lock().take_unread(kRouterChunk * kCatchUpChunks);
      // The final of an utterance that ended before the hold still comes.
      deliver_decoded(0, false);
    }
  }
  if (desktop_muted_) return {};
  if (!sources_) {
    record_silence("desktop");  // lane 1 serves nothing: the desktop track stays in step
    return {};
  }

  const auto now = now_();
  const bool desktop_held = held_by(voice_out_ ? voice_out_->desktop_hold_until() : std::nullopt);
  const auto snapshot = sources_->all();
  // The device's unread audio is thrown away for as long as the playback holds the desktop;
  // otherwise the app's own voice would be recognised afterwards.
  if (desktop_held) {
    auto held = sources_->desktop()->ring->lock();
    (void)held.take_unread(held.len() - held.cursor());
  }
  // Gates live only as long as their source is in the snapshot. A source that leaves and returns
  // under the same id starts with a new detector and no remembered speech.
  std::erase_if(gates_, [&](const auto& item) {
    return std::ranges::none_of(snapshot, [&](const auto& s) { return s->id == item.first; });
  });
  std::vector<SourceDemand> demands;
  demands.reserve(snapshot.size());
  auto& health = health_.record();
  for (const auto& source : snapshot) {
    // The signal time is read for every source, also for those no lane serves, so the health
    // record does not take a waiting source for a silent one.
    if (const auto signal = source->ring->lock().last_signal()) {
      const auto kind = source_is_game(*source) ? devices::SourceKind::Game : devices::SourceKind::Desktop;
      advance(health.lane(kind).last_non_silent, *signal);
    }
    auto [it, fresh] = gates_.try_emplace(source->id);
    // The detector is made once, on the first tick that sees the source; later ticks continue with
    // its state.
    if (fresh) it->second.detector = speech_gate::signal_detector();
    SpeechGateEntry& entry = it->second;
    if (desktop_held && source_is_device(*source, *sources_)) {
      // Playback on the desktop: its audio is the app's own voice.
      {
        auto held = source->ring->lock();
        // The gate's position jumps to the ring's end, so the playback is not examined later. The
        // generation is stored with it because a position has meaning only within one generation
        // of the ring.
        entry.position = held.total();
        entry.ring_epoch = held.generation();
      }
      if (entry.detector) entry.detector->reset();
      // Forgetting the speech state keeps the device from asking for a lane on account of the
      // playback.
      entry.speaking = false;
      entry.voiced = false;
      entry.speech_start_at.reset();
    } else {
      speech_gate::check_lag(entry, source->name, *source->ring, now);
    }
    SourceDemand d;
    // Set only while the gate hears speech. If the start time is unknown, the wait counts from
    // this tick.
    if (entry.speaking) d.waiting_since = entry.speech_start_at.value_or(now);
    // A default time point means that no voice was heard yet, and last_activity then stays unset
    // instead of naming the clock's epoch.
    if (entry.last_voice_at != RouterClock::time_point{}) d.last_activity = entry.last_voice_at;
    d.source_id = source->id;
    d.holds_utterance = entry.voiced ? 1 : 0;
    d.priority = source->priority;
    demands.push_back(d);
  }
  // The dispatcher counts lanes from 0 and the recognizer counts streams from 0 with the
  // microphone first, so lane 0 is stream 1 and lane 1 is stream 2.
  std::array<bool, 2> busy{};
  for (std::uint32_t lane = 0; lane < 2; ++lane) {
    const std::uint32_t stream = lane + 1;
    const auto& source = lanes_[stream].source;
    if (stream_busy(stream)) {
      busy[lane] = true;
    } else if (source) {
      const auto held = source->ring->lock();
      // Reached only when the recognizer is idle. A lane on the desktop device counts as busy at
      // all times; another source does so only with a backlog over kBusyUnread, so a lane is not
      // taken away with much audio still unread.
      busy[lane] = source_is_device(*source, *sources_) || held.len() - held.cursor() > kBusyUnread;
    }
  }
  // Assignment comes before trimming: trim_waiting passes over served sources, so a source
  // assigned now keeps the audio it gathered while waiting, and the loop below starts on it in
  // this same tick.
  apply_lane_events(dispatcher_.dispatch(now, demands, busy));
  trim_waiting(snapshot);
  if (!lanes_[1].source) record_silence("desktop");  // keeps the desktop track in step
  for (std::uint32_t stream = 1; stream < 3; ++stream) {
    const auto& source = lanes_[stream].source;
    if (!source) continue;
    if (desktop_held && source_is_device(*source, *sources_)) {
      deliver_decoded(stream, false);  // what the device said before the playback still comes
      continue;
    }
    if (auto r = process_stream(stream); !r) return r;
  }
  return {};
}

void PipelineAudioRouter::apply_lane_events(const std::vector<LaneEvent>& events) {
  for (const LaneEvent& event : events) {
    const auto stream = static_cast<std::uint32_t>(event.lane + 1);
    // Only streams 1 and 2 can be assigned; an event for any other lane is ignored.
    if (stream > 2) continue;
    LaneState& lane = lanes_[stream];
    if (event.kind == LaneEvent::kAssigned) {
      auto source = sources_->get(event.source_id);
      if (!source) continue;
      // The recognizer must forget the previous source first, or its leftover state would run into
      // the new source's audio.
      recognizer_->reset_stream(stream);
      auto gate = gates_.find(source->id);
      if (source_is_game(*source) && gate != gates_.end() && gate->second.speaking) {
        // Recognition begins at the speech itself, not at older audio.
        auto held = source->ring->lock();
        // Converts the ring's relative cursor to an absolute sample position. With total 50000,
        // len 48000 and cursor 8000 the oldest sample is 2000 and the cursor stands at 10000;
        // speech starting at 30000 then skips 20000 samples.
        const std::uint64_t cursor_abs = held.total() - held.len() + held.cursor();
        // The clamp keeps the skip from reaching past the audio written so far.
        const std::uint64_t start = std::min(gate->second.speech_start, held.total());
        if (cursor_abs < start) (void)held.take_unread(static_cast<std::size_t>(start - cursor_abs));
      }
      KLOG_INFO("[DISPATCH] stream {} serves {} ({}, priority {})", stream, source->name,
                source_is_game(*source) ? "Game" : (source_is_device(*source, *sources_) ? "Device" : "App"),
                source->priority);
      lane.source = std::move(source);
      reset_lane(stream);
    } else {
      // Has to run while lane.source is still set, because the forced final takes its kind, label
      // and analysis audio from it.
      if (event.was_busy != 0) force_final(stream);
      const std::string label = lane.source ? lane.source->name : std::string("?");
      lane.source.reset();
      reset_lane(stream);
      send_finalize_marker(stream);
      KLOG_INFO("[DISPATCH] stream {} released {} (source {}, finalize={})", stream, label, event.source_id,
                event.was_busy != 0);
    }
  }
}

// Bounds the unread audio of sources that wait for a lane, so that a later assignment does not
// begin with a long stale stretch. Speech in progress, or audio near the last voice, is kept.
void PipelineAudioRouter::trim_waiting(const std::vector<std::shared_ptr<const AudioSource>>& sources) {
  for (const auto& source : sources) {
    if (lanes_[1].source == source || lanes_[2].source == source) continue;
    const auto gate = gates_.find(source->id);
    auto held = source->ring->lock();
    const std::uint64_t oldest = held.total() - held.len();
    const std::uint64_t cursor = oldest + held.cursor();
    // The default when nothing was heard: keep the newest 9600 samples. A total of 50000 gives
    // 40400; a ring that has seen no more than 9600 keeps everything from 0.
    std::uint64_t keep_from = held.total() > kWaitingKeep ? held.total() - kWaitingKeep : 0;
    if (gate != gates_.end() && gate->second.speaking) {
      const std::uint64_t start = gate->second.speech_start;
      // The ring has already overwritten the speech's beginning. Nothing more is trimmed, so what
      // remains of the speech stays available.
      if (start < oldest) {
        if (!rate_limited(dropped_speech_logged_))
          KLOG_WARN("[DISPATCH] {}: {} ms of speech dropped, it waited longer than its ring holds", source->name,
                    (oldest - start) * 1000 / kCaptureRate);
        continue;
      }
      keep_from = start;
    } else if (gate != gates_.end() && gate->second.last_voice_position > 0) {
      // Keeps the same 0.6 s before the last voice: a position of 20000 gives 10400. The test
      // avoids an unsigned wrap for positions near the start.
      const std::uint64_t pos = gate->second.last_voice_position;
      keep_from = pos > kWaitingKeep ? pos - kWaitingKeep : 0;
    }
    // The gate examines a bounded stretch a tick: after a late tick (a busy machine, the session's
    // first tick) audio it has not reached yet is still unread, and may hold the speech's start.
    // It stays, with the gate's pre-roll before it, until the gate has judged it.
    if (gate != gates_.end() && !gate->second.speaking && gate->second.position &&
        gate->second.ring_epoch == held.generation() && held.total() - *gate->second.position >= kGateWindow) {
      const std::uint64_t examined = *gate->second.position;
      // The minimum can only keep more. With total 50000 and the gate at 30000, the default 40400
      // falls to 20400, provided that the unexamined 20000 samples reach kGateWindow.
      keep_from = std::min(keep_from, examined > kWaitingKeep ? examined - kWaitingKeep : 0);
    }
    // The cursor moves forward only; a source already read past keep_from is left as it is.
    if (cursor < keep_from) (void)held.take_unread(static_cast<std::size_t>(keep_from - cursor));
  }
}

std::expected<void, std::string> PipelineAudioRouter::process_stream(std::uint32_t stream) {
  CaptureRing* ring = ring_of(stream);
  if (ring == nullptr) return {};
  LaneState& lane = lanes_.at(stream);
  std::size_t taken = 0;
  bool dry = false;
  // The cap bounds the work of one tick, so a lane with a long backlog cannot keep the others
  // waiting. What is left is taken on later ticks.
  for (; taken < kCatchUpChunks; ++taken) {
    // The ring is locked for this statement only, not during recognition, so the capture side can
    // go on writing meanwhile.
    auto chunk = ring->lock().take_unread(kRouterChunk);
    if (chunk.empty()) {
      dry = true;
      break;
    }
    // The chunk has already left the ring, so after an error it is not tried again.
    if (auto r = handle_final(stream, chunk); !r) return r;
  }
  // Only a tick without any audio writes silence. If some chunks came, they were recorded in
  // handle_final, and adding silence would make the track too long.
  if (dry && taken == 0) {
    if (const auto track = recorder_track(stream)) record_silence(*track);
  }
  // A result decoded off this thread comes with a later chunk; a lane whose audio ran dry gets it now.
  if (dry) deliver_decoded(stream, false);
  if (dry) {
    // A single tick that empties the ring ends the run, so the count measures consecutive ticks
    // only.
    lane.full_budget_ticks = 0;
  } else if (++lane.full_budget_ticks > kBehindTicks && !rate_limited(behind_logged_)) {
    KLOG_WARN("[ROUTER] stream {} ({}) behind real time: consecutive ticks drained the full catch-up budget", stream,
              lane_kind_label(lane_kind(stream)));
  }
  const auto status = recognizer_->stream_status(stream);
  if (!status) return {};
  const auto now = now_();
  // Any change in the status counts as progress and restarts the timer. A status unchanged since 0
  // s is forced on the first tick at or after 1.2 s, if speech or buffered samples are pending.
  if (status != lane.stall_status) {
    lane.stall_status = status;
    lane.stall_since = now;
    lane.stall_logged = false;
    return {};
  }
  // A lane whose result is being decoded is not frozen.
  if ((status->speaking || status->buffered_samples > 0) && !status->decoding &&
      now - lane.stall_since >= kStallAfter) {
    lane.stall_since = now;
    // A lane that stays frozen (one without a model never moves) is forced again every period;
    // the warning is written once for each frozen status.
    if (!lane.stall_logged) {
      lane.stall_logged = true;
      KLOG_WARN("[STALL-GUARD] stream {} ({}) frozen with pending utterance (speaking={}, buffered={} samples), "
                "forcing finalize",
                stream, lane_kind_label(lane_kind(stream)), status->speaking, status->buffered_samples);
    }
    force_final(stream);
  }
  return {};
}

// Passes one chunk to the recorder, the filter's audio store and the recognizer, in that order.
// Despite the name, it handles every chunk, and most of the work is needed whether or not a result
// comes back.
std::expected<void, std::string> PipelineAudioRouter::handle_final(std::uint32_t stream,
                                                                   std::span<const float> chunk) {
  const std::uint8_t kind = lane_kind(stream);
  const auto track = recorder_track(stream);
  // Recorded ahead of recognition, so the track has the chunk even if the recognizer fails on it.
  if (recorder_ && track) recorder_->write_audio(*track, chunk);
  // Whether the utterance filter wants this stream's results judged, and the lane's audio for it.
  const bool judged = filter_ && (kind != 0 || filter_microphone_) && filter_->wants(stream, kind);
  // Stored before the recognizer runs, so a result from this very chunk can be judged on audio
  // that includes it.
  if (filter_) lanes_.at(stream).analysis.append(chunk);
  const bool silent = router_chunk_silent(chunk);
  arm_audio_delivery(stream);
  auto outcome = recognizer_->process_chunk(stream, chunk);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const auto status = recognizer_->stream_status(stream);
  count_activity(kind, chunk.size(), silent, status && status->speaking);
  LaneState& lane = lanes_.at(stream);
  // Acts on changes only: one event for each start or end of speech, and the voice output is told
  // once when the user begins to speak.
  if (status && status->speaking != lane.speaking) {
    lane.speaking = status->speaking;
    record_event(DevEvent::speech_transition(std::string(track.value_or(lane_kind_label(kind))), status->speaking,
                                             status->vad_probability));
    if (stream == 0 && lane.speaking && voice_out_) voice_out_->user_started_speaking();
  }
  if (!outcome->has_value()) return {};
  deliver(stream, std::move(**outcome), status, judged);
  return {};
}

void PipelineAudioRouter::deliver_decoded(std::uint32_t stream, bool wait) {
  // Leaves at once unless a decode is pending, which makes it cheap to call on every tick. The
  // tick's own calls pass wait as false; force_final passes true.
  if (const auto before = recognizer_->stream_status(stream); !before || !before->decoding) return;
  arm_audio_delivery(stream);
  auto decoded = recognizer_->take_decoded(stream, wait);
  if (decoded.empty()) return;
  // Read again after the results were taken, so the messages carry the state that follows the
  // decoding.
  const auto status = recognizer_->stream_status(stream);
  const std::uint8_t kind = lane_kind(stream);
  const bool judged = filter_ && (kind != 0 || filter_microphone_) && filter_->wants(stream, kind);
  for (RecognizerResult& result : decoded) deliver(stream, std::move(result), status, judged);
}

// Applies the confidence gate, drops doubtful short segments, gathers what the filter and the
// collector need, and sends the message. Both immediate and later decoded results come through
// here; forced finals do not.
void PipelineAudioRouter::deliver(std::uint32_t stream, RecognizerResult result,
                                  const std::optional<RecognizerStatus>& status, bool judged) {
  const std::uint8_t kind = lane_kind(stream);
  LaneState& lane = lanes_.at(stream);
  if (result.result_kind == 1) return;  // not for display; no collector takes it yet
  if (result.is_final && filter_) filter_->observe(stream);
  if (result.text.empty()) {
    if (!result.is_final && !result.waits_for_recognizer) return;
    // An empty final still closes the utterance; a held one's line says that it waits.
  }
  AsrStreamMessage message;
  const auto threshold = confidence_threshold(result.model, result.is_final, result.confidence_threshold);
  // A result without text, confidence or threshold is never gated, and one exactly at its
  // threshold passes.
  const bool gated = !result.text.empty() && threshold && result.confidence && *result.confidence < *threshold;
  const std::string_view label = kind == 0 ? "mic" : "desktop";
  if (gated) {
    if (result.is_final)
      KLOG_INFO("[CONF-GATE] Gated final \"{}\" (model={}, stream={}); forwarding a finalize marker so the "
                "utterance closes",
                log::Redacted(result.text), model_kind_label(result.model), label);
    if (result.is_final) record_event(DevEvent::asr_gated(std::string(label), "low_confidence"));
    // The text moves to gated_text and the result goes on with an empty one. A gated final
    // therefore still closes its utterance, while the receiver can tell what was withheld.
    message.gated_text = std::exchange(result.text, std::string());
    // The audio moves too, so result.audio is empty from here on; collect_mic_final reads the clip
    // from message.clip_audio in this case.
    if (result.is_final) message.clip_audio = std::exchange(result.audio, std::nullopt);
  } else if (result.end == EndReason::ForcedSegment && result.confidence &&
             *result.confidence < kShortForcedConfidence && router_word_count(result.text) < 2) {
    // A short forced segment of doubtful text is not shown.
    record_event(DevEvent::short_segment_dropped(std::string(label), result.text, result.confidence));
    if (filter_) filter_->observe(stream);
    return;
  }
  const bool mic_final = kind == 0 && result.is_final;
  // Gated finals do not count towards the voiceprint. Without audio only the length of the speech
  // is added, converted to seconds: 1500 ms gives 1.5.
  if (mic_final && !gated && playback_ && playback_->voiceprint_capture_active()) {
    if (result.audio) {
      playback_->add_voiceprint_audio(*result.audio, kCaptureRate);
    } else {
      playback_->add_voiceprint_length(static_cast<float>(result.speech_ms) / 1000.0F);
    }
  }
  std::optional<AnalysisAudio> analysis;
  if (judged && !result.waits_for_recognizer)
    analysis = lane.analysis.take_for(result.is_final, result.audio, filter_->min_analysis_interval(), now_());
  KLOG_DEBUG("[ROUTER] ASR result emitted: stream={} ({}), text=\"{}\", final={}, conf_held={}, npc_check={}, "
             "analysis_audio={}",
             stream, lane_kind_label(kind), log::Redacted(result.text), result.is_final,
             message.gated_text.has_value(), judged, analysis ? std::string_view(analysis->label) : "none");
  message.npc_check = judged && !result.waits_for_recognizer;
  if (analysis) message.analysis_audio = std::move(analysis->samples);
  // A copy, since the result keeps its own audio for collect_mic_final; it must be made before the
  // result is moved into the message.
  if (mic_final && collector_ && !gated && result.audio) message.clip_audio = result.audio;
  message.result = std::move(result);
  if (mic_final && collector_) collect_mic_final(message, gated);
  message.stream = stream;
  message.lane_kind = kind;
  message.kind = kMessageResult;
  message.status = status;
  message.at = now_();
  if (lane.source) message.source_label = lane.source->name;
  send(std::move(message));
}

// Ends the stream's current utterance now. Without a sender the recognizer is still finalised, but
// its final is not sent.
void PipelineAudioRouter::force_final(std::uint32_t stream) {
  // The results still being decoded come first, each as it would have come with a chunk.
  deliver_decoded(stream, true);
  arm_audio_delivery(stream);
  auto final = recognizer_->finalize_stream(stream);
  if (!final || !sender_) return;
  AsrStreamMessage message;
  // Set here so that the receiver closes the utterance whatever the recognizer put in the flag.
  final->is_final = true;
  message.result = std::move(*final);
  message.stream = stream;
  message.lane_kind = lane_kind(stream);
  message.status = recognizer_->stream_status(stream);
  message.at = now_();
  LaneState& lane = lanes_.at(stream);
  if (lane.source && source_is_game(*lane.source) && filter_) {
    // A game lane's forced final is judged on its own audio, else on the lane's recent audio.
    if (auto analysis = lane.analysis.take_for(true, message.result.audio, milliseconds(0), message.at))
      message.analysis_audio = std::move(analysis->samples);
    message.npc_check = true;
  }
  if (lane.source) message.source_label = lane.source->name;
  send(std::move(message));
}

// Muting closes the utterance in progress. Unmuting skips what gathered in the ring meanwhile,
// since no tick read it, and resets the recognizer so that new speech does not join the old.
void PipelineAudioRouter::set_mic_muted(bool muted) {
  if (muted == mic_muted_) return;
  mic_muted_ = muted;
  KLOG_INFO("[ROUTER] Mic muted: {}", muted);
  if (muted) {
    force_final(0);
  } else {
    if (capture_) {
      (void)capture_->skip_mic_backlog();
    } else if (mic_) {
      auto held = mic_->lock();
      const std::uint64_t unread = held.len() - held.cursor();
      (void)held.take_unread(static_cast<std::size_t>(unread));
      KLOG_INFO("Mic read position reset to buffer end ({} backlog samples skipped)", unread);
    }
    recognizer_->reset_stream(0);
  }
  reset_lane(0);
}

void PipelineAudioRouter::set_desktop_muted(bool muted) {
  if (muted == desktop_muted_) return;
  desktop_muted_ = muted;
  KLOG_INFO("[ROUTER] Desktop muted: {}", muted);
  if (muted) {
    // Both finals are forced before the lanes are released, and the markers below go out before
    // the sources are cleared, because lane_kind reads the source.
    force_final(1);
    force_final(2);
    for (const LaneEvent& event : dispatcher_.release_all(now_())) {
      if (event.kind == LaneEvent::kReleased && event.lane < 2)
        send_finalize_marker(static_cast<std::uint32_t>(event.lane + 1));
    }
    lanes_[1].source.reset();
    lanes_[2].source.reset();
  } else {
    std::uint64_t skipped = 0;
    if (capture_) {
      (void)capture_->skip_desktop_backlog();
    } else if (sources_) {
      for (const auto& source : sources_->all()) {
        auto held = source->ring->lock();
        const std::uint64_t unread = held.len() - held.cursor();
        (void)held.take_unread(static_cast<std::size_t>(unread));
        skipped += unread;
      }
      KLOG_INFO("Desktop read positions reset to buffer end ({} backlog samples skipped)", skipped);
    }
    // The gates' positions and speech state belong to the audio just skipped, so every source
    // starts with a new gate.
    gates_.clear();
    recognizer_->reset_stream(1);
    recognizer_->reset_stream(2);
  }
  reset_lane(1);
  reset_lane(2);
}

void PipelineAudioRouter::set_dev_recorder(std::shared_ptr<DevRecorder> recorder) {
  KLOG_INFO("[DEV] Dev recorder on router: {}", recorder ? "ENABLED" : "DISABLED");
  recorder_ = std::move(recorder);
}

void PipelineAudioRouter::set_utterance_filter(std::shared_ptr<UtteranceFilter> filter) {
  filter_ = std::move(filter);
  KLOG_INFO("[ROUTER] Utterance filter connected");
}

void PipelineAudioRouter::set_gaming_mode_manager(std::shared_ptr<pipeline::GamingModeView> manager) {
  gaming_ = std::move(manager);
  KLOG_INFO("[ROUTER] Gaming mode manager connected");
}

void PipelineAudioRouter::set_sample_collector(std::shared_ptr<pipeline::collect::SampleCollector> collector) {
  // The recognition engine keeps no clip sink of its own yet; the router
  // offers the microphone's finals itself.
  collector_ = std::move(collector);
}

void PipelineAudioRouter::set_utterance_audio_wanted(std::function<bool(std::uint32_t)> wanted) {
  audio_wanted_ = std::move(wanted);
}

void PipelineAudioRouter::arm_audio_delivery(std::uint32_t stream) {
  // A final brings its audio when the records ask for it, and a microphone final also while the
  // sample collector may keep its clip (the user consents to clips).
  const bool for_clips = stream == 0 && collector_ && collector_->consented();
  audio_delivery_->store(for_clips || (audio_wanted_ && audio_wanted_(stream)), std::memory_order_relaxed);
}

void PipelineAudioRouter::set_voice_out_playback(std::shared_ptr<VoiceOutPlayback> playback) {
  // Copied first and moved second: the two members refer to the same object, and the other order
  // would leave voice_out_ empty.
  voice_out_ = playback;
  playback_ = std::move(playback);
}

void PipelineAudioRouter::record_event(DevEvent event) const {
  if (recorder_) recorder_->send_event(std::move(event));
}

// Writes one chunk of zeros, the length of one regular chunk, and nothing without a recorder. The
// buffer is built once and shared by all calls.
void PipelineAudioRouter::record_silence(std::string_view track) const {
  static const std::vector<float> kSilentChunk(kRouterChunk, 0.0F);
  if (recorder_) recorder_->write_audio(track, kSilentChunk);
}

void PipelineAudioRouter::collect_mic_final(AsrStreamMessage& message, bool gated) {
  const RecognizerResult& result = message.result;
  // A gated final has its audio in clip_audio and any other has it in the result.
  const auto& own = gated ? message.clip_audio : result.audio;
  bool captured = false;
  std::string_view reason = "-";
  if (own && !own->empty()) {
    namespace collect = pipeline::collect;
    auto id = router_clip_id();
    const float confidence = result.confidence.value_or(0.0F);
    // A gated final is offered with ConfGated as its reason; for others verdict picks the reason.
    // ClipReason::None from either leads to the rolling capture below.
    const auto kept = gated ? collector_->keep(*own, message.gated_text.value_or(""), id,
                                               collect::ClipReason::ConfGated, confidence)
                            : collector_->verdict(*own, result.confidence.has_value(), model_kind_label(result.model),
                                                  result.text, true, confidence, id);
    if (kept != collect::ClipReason::None) {
      captured = true;
      reason = collect::clip_reason_name(kept);
      message.clip_reason = std::string(reason);
      message.clip_id = std::move(id);
    } else {
      captured = collector_->capture_rolling(*own, gated ? message.gated_text.value_or("") : result.text, true, id,
                                             confidence);
      // The id reaches the message only when a clip was kept, so an unset clip_id means there is
      // no clip to look for.
      if (captured) message.clip_id = std::move(id);
    }
  }
  KLOG_INFO("[AUDIO-CAP] mic final: consent={} has_segment={} measured={} model={} captured={} reason={}",
            collector_->consented(), own.has_value(), result.confidence.has_value(), model_kind_label(result.model),
            captured, reason);
}

// Silence outside speech counts as nothing. A silent chunk within speech adds to the speech time
// only, and a loud one outside speech to the non-silent time only.
void PipelineAudioRouter::count_activity(std::uint8_t lane_kind, std::size_t samples, bool silent, bool speaking) {
  if (silent && !speaking) return;
  // The cast relies on SourceKind having the same numbering as lane_kind(): microphone 0, desktop
  // 1, game 2.
  auto& lane = health_.record().lane(static_cast<devices::SourceKind>(lane_kind));
  // Whole milliseconds, rounded down: 9600 samples add 600.
  const std::uint64_t ms = samples * 1000 / kCaptureRate;
  const auto now = now_();
  if (!silent) {
    lane.non_silent_ms += ms;
    lane.last_non_silent = now;
  }
  if (speaking) {
    lane.speech_ms += ms;
    lane.last_speech = now;
  }
}

void PipelineAudioRouter::check_capture_health() {
  if (!capture_) return;
  const auto now = now_();
  // The router paces the check from its own construction; the check runs only from here.
  if (now - last_health_check_ < devices::kHealthCheckInterval) return;
  // Stamped before the check runs, so the next one is a full interval away whatever this one
  // finds.
  last_health_check_ = now;
  const capture::AudioCaptureHandle& handle = *capture_;
  // All readings are gathered up front, so the whole check works on one set of values even if the
  // capture side changes its flags meanwhile.
  devices::HealthReadings readings;
  readings.mic_muted = mic_muted_;
  readings.desktop_muted = desktop_muted_;
  readings.signal_source = flag_set(handle.flag_d);
  readings.game_lane = flag_set(handle.flag_e);
  readings.probe_success = flag_set(handle.flag_f);
  readings.has_capture_label = text_of(handle.capture_label).has_value();
  readings.mic_on_monitor = flag_set(handle.mic_is_monitor);
  // A detected game whose own audio is captured: its lane's silence is watched.
  if (gaming_)
    if (const auto game = gaming_->current_game()) readings.game = (game->flags & pipeline::kGameAudioCaptured) != 0;
  readings.mic_device = text_of(handle.mic_device_name);
  readings.desktop_device = text_of(handle.output_device_name);
  (void)health_.run(now, readings, [&](devices::HealthCommand command) {
    // A rebuild for the silent game lane is the one that did not just stamp the desktop rebuild.
    const bool game_lane_silent = health_.record().last_desktop_rebuild != now;
    return handle.send_command(health_command(command, game_lane_silent));
  });
}

void PipelineAudioRouter::set_capture_handle(std::optional<capture::AudioCaptureHandle> handle) {
  capture_ = std::move(handle);
}

std::pair<std::optional<std::string>, std::optional<std::string>> PipelineAudioRouter::capture_device_names() const {
  if (!capture_) return {};
  return {text_of(capture_->mic_device_name), text_of(capture_->output_device_name)};
}

// Without a capture handle nothing is requested and the caller gets an error; otherwise the
// capture side's own answer is passed on.
std::expected<void, std::string> PipelineAudioRouter::switch_mic_device(const std::optional<std::string>& name) {
  if (!capture_) return std::unexpected(std::string("Audio capture not initialized"));
  return capture_->request_mic_switch(name);
}

std::expected<void, std::string> PipelineAudioRouter::switch_desktop_device(const std::optional<std::string>& name) {
  if (!capture_) return std::unexpected(std::string("Audio capture not initialized"));
  return capture_->request_desktop_switch(name);
}

namespace router {

// Runs on the calling thread until the router stops. The lock is released before sleeping, so
// other threads can reach the router between ticks, and running() is read under it. A failed tick
// is logged and the loop goes on.
void tick_loop(PipelineAudioRouter& router, std::chrono::milliseconds interval, const PipelineAudioRouter::Now& now,
               const SleepUntil& sleep_until) {
  auto deadline = now();
  for (;;) {
    {
      auto held = router.lock();
      if (!router.running()) return;
      if (auto r = router.tick(); !r) KLOG_ERROR("[ROUTER] Processing error: {}", r.error());
    }
    // The deadline moves by the interval from the last deadline, not from the end of the tick, so
    // tick time does not add up. At 100 ms, a tick of 30 ms sleeps until 100; one of 250 ms is
    // followed at once by another, and the next deadline is 350.
    deadline += interval;
    const auto current = now();
    if (current >= deadline) {
      deadline = current;  // late: tick once at once and restart the schedule
      continue;
    }
    sleep_until(deadline);
  }
}

boost::asio::awaitable<void> run_tick_task(runtime::Runtime& rt, std::shared_ptr<PipelineAudioRouter> router,
                                           std::chrono::milliseconds interval, PipelineAudioRouter::Now now,
                                           SleepUntil sleep_until) {
  if (!sleep_until) sleep_until = [](RouterClock::time_point t) { std::this_thread::sleep_until(t); };
  // The loop blocks its thread, so it runs as a blocking job and not in the coroutine. The job
  // holds its own shared_ptr, which keeps the router alive until the loop has ended.
  auto job = rt.spawn_blocking([router, interval, now = std::move(now), sleep_until = std::move(sleep_until)] {
    tick_loop(*router, interval, now, sleep_until);
  });
  auto joined = co_await job.async_join();
  if (!joined) KLOG_ERROR("[ROUTER] Tick loop terminated abnormally: {}", joined.error().message);
  KLOG_INFO("[ROUTER] Task stopped");
}

}  // namespace router
}  // namespace kavrel::pipeline::intake
