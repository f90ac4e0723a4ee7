/*
 * Keeps at most one session record behind a mutex, adds counts and timings to it as events arrive,
 * and turns it into a summary for the queue. A session runs from begin() through the record_*
 * calls to close(), which fixes the end time but leaves the record in place for late events;
 * finish_closed() or finish_any() then takes it out. The free functions lower down reach one
 * process-wide collector through an atomic pointer, and the recording and session calls among them
 * do nothing while the switch is off. Records are moved out under the lock and summarised after it
 * is released.
 */
#include "client/telemetry/sessions/collector.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "client/telemetry/sessions/game_tracker.h"
#include "client/telemetry/sessions/queue.h"
#include "core/log/log.h"
#include "core/text/white_space.h"
#include "core/text/utc_time.h"
#include "core/text/uuid.h"

namespace kavrel::client::sessions {

namespace {

// The test subtracts first because a + b would already have wrapped by the time it could be
// compared. With a at the maximum minus 1 and b = 3, a is above the maximum minus 3, so the result
// is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint32_t saturate32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// " Domain: Chess " becomes "domain: chess", then " chess" after the colon, then "chess".
// "domain:" leaves nothing and gives none.
std::optional<std::string> profile_key(std::string_view profile) {
  std::string lowered(text::trim_white_space(profile));
  // Only the bytes A to Z change, so the result does not depend on the locale and multi-byte UTF-8
  // characters stay intact.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view tail(lowered);
  if (const auto colon = tail.rfind(':'); colon != std::string_view::npos) tail.remove_prefix(colon + 1);
  tail = text::trim_white_space(tail);
  if (tail.empty()) return std::nullopt;
  return std::string(tail);
}

SessionTelemetryCollector::SessionTelemetryCollector(Now now, WallNow wall)
    : now_(now ? std::move(now) : Now([] { return Clock::now(); })),
      wall_(wall ? std::move(wall) : WallNow([] { return std::chrono::system_clock::now(); })) {}

// A previous record that was never closed is dropped without a summary. If no id can be drawn, the
// old record is still removed, and the record_* calls do nothing until a later begin() succeeds.
std::optional<SessionSummary> SessionTelemetryCollector::begin(const std::string& client_version) {
  std::optional<SessionRecord> previous;
  auto id = text::random_uuid_v4();
  {
    std::lock_guard lock(mutex_);
    previous = std::move(record_);
    // A moved-from optional still holds a value, so without this reset has_record() would stay
    // true and events would land in an emptied record.
    record_.reset();
    if (id) {
      SessionRecord r;
      r.session_id = std::move(*id);
      r.started_at = text::rfc3339_utc(wall_());
      r.start = now_();
      record_ = std::move(r);
    }
  }
  if (!id) log::warn("session telemetry: no secure random source for a session id; session not recorded");
  if (previous && previous->closing) return finalize(std::move(*previous), client_version);
  return std::nullopt;
}

std::optional<std::string> SessionTelemetryCollector::close() {
  std::lock_guard lock(mutex_);
  if (!record_) return std::nullopt;
  // A repeated close keeps the first end time, so the duration does not grow while late events are
  // still being counted.
  if (!record_->closing) record_->closing = now_();
  return record_->session_id;
}

// The id ties a delayed finish to its own session: if begin() has replaced the record meanwhile,
// the ids differ and the newer session is left alone.
std::optional<SessionSummary> SessionTelemetryCollector::finish_closed(const std::string& session_id,
                                                                       const std::string& client_version) {
  std::optional<SessionRecord> taken;
  {
    std::lock_guard lock(mutex_);
    if (!record_ || record_->session_id != session_id) return std::nullopt;
    taken = std::move(record_);
    record_.reset();
  }
  return finalize(std::move(*taken), client_version);
}

// Takes the record whether or not it was closed; finalize() ends an unclosed one at the current
// time.
std::optional<SessionSummary> SessionTelemetryCollector::finish_any(const std::string& client_version) {
  std::optional<SessionRecord> taken;
  {
    std::lock_guard lock(mutex_);
    if (!record_) return std::nullopt;
    taken = std::move(record_);
    record_.reset();
  }
  return finalize(std::move(*taken), client_version);
}

void SessionTelemetryCollector::abandon() {
  std::lock_guard lock(mutex_);
  record_.reset();
}

bool SessionTelemetryCollector::has_record() const {
  std::lock_guard lock(mutex_);
  return record_.has_value();
}

void SessionTelemetryCollector::record_translation(bool inbound, std::optional<std::string_view> processing_mode,
                                                   std::optional<std::string_view> profile) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (!record_) return;
  SessionRecord& r = *record_;
  std::optional<Clock::time_point> other;
  if (inbound) {
    r.inbound += 1;
    r.last_inbound = now;
    other = r.last_outbound;
  } else {
    r.outbound += 1;
    r.last_outbound = now;
    other = r.last_inbound;
  }
  if (other) {
    // The clock is read before the lock is taken, so another thread may have stored a later time;
    // such a negative gap counts as zero. Outbound at 10 s and inbound at 70 s gives a gap of 60
    // s, which still sets the flag; inbound at 71 s does not. Once set, the flag stays.
    const auto gap = now > *other ? now - *other : Clock::duration::zero();
    if (gap <= kBidirectionalWindow) r.bidirectional = true;
  }
  if (processing_mode) {
    // Any mode that contains "local" counts as local and any other text as cloud. Both flags can
    // be set in one session, which finalize() reports as "mixed".
    if (processing_mode->find("local") != std::string_view::npos)
      r.local = true;
    else
      r.cloud = true;
  }
  if (profile) {
    if (auto key = profile_key(*profile)) r.profile_counts[*key] += 1;
  }
}

// Totals stay in milliseconds until finalize() divides them, so short pieces are not lost: three
// of 400 ms give 1 second, where dividing each one would give 0.
void SessionTelemetryCollector::record_speech(bool desktop, std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  if (!record_) return;
  auto& total = desktop ? record_->speech_ms_desktop : record_->speech_ms_mic;
  total = saturating_add(total, ms);
}

void SessionTelemetryCollector::record_cloud_assist(std::uint32_t speech_ms, std::uint32_t decode_ms) {
  std::lock_guard lock(mutex_);
  if (!record_) return;
  record_->cloud_assist_ms = saturating_add(record_->cloud_assist_ms, speech_ms);
  record_->latency.push(Stage::AsrCloud, decode_ms);
}

void SessionTelemetryCollector::record_voice_out(std::uint32_t synth_ms) {
  std::lock_guard lock(mutex_);
  if (record_) record_->latency.push(Stage::VoiceOut, synth_ms);
}

void SessionTelemetryCollector::record_trigger_to_mt(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  if (record_) record_->latency.push(Stage::TriggerToMt, ms);
}

// The time is taken before waiting for the lock, so contention does not shift it. The
// final-emitted and rendered calls do the same and also pass an utterance id.
void SessionTelemetryCollector::record_asr_final(std::string_view utterance_id, std::uint32_t asr_ms,
                                                 std::uint32_t endpoint_ms) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (record_) record_->latency.record_asr_final(utterance_id, asr_ms, endpoint_ms, now);
}

void SessionTelemetryCollector::record_mt(bool local, std::uint32_t rtt_ms, bool has_server,
                                          std::uint32_t server_ms) {
  std::lock_guard lock(mutex_);
  if (record_) record_->latency.record_mt(local, rtt_ms, has_server, server_ms);
}

void SessionTelemetryCollector::record_final_emitted(std::string_view utterance_id) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (record_) record_->latency.record_final_emitted(utterance_id, now);
}

void SessionTelemetryCollector::record_rendered(std::string_view utterance_id) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  if (record_) record_->latency.record_rendered(utterance_id, now);
}

// Works on its own copy of the record, so it needs no lock and may move the strings out.
SessionSummary SessionTelemetryCollector::finalize(SessionRecord r, const std::string& client_version) const {
  SessionSummary s;
  const std::pair<const std::string, std::uint32_t>* best = nullptr;
  for (const auto& entry : r.profile_counts) {
    if (entry.first == "generic_game" || entry.first == "general") continue;
    // The map is walked in key order and only a strictly higher count wins, so a tie goes to the
    // key that sorts first: "chess" 3 and "poker" 3 give "chess". The two general keys are skipped
    // even when they have the highest count.
    if (!best || entry.second > best->second) best = &entry;
  }
  if (best) s.game_profile = best->first;
  if (r.local && r.cloud)
    s.engine = "mixed";
  else if (r.local)
    s.engine = "local";
  else if (r.cloud)
    s.engine = "cloud";
  const Clock::time_point end = r.closing ? *r.closing : now_();
  // Part seconds are cut off, so 59.9 s gives 59; an end that is not after the start gives 0
  // instead of a huge unsigned number.
  s.duration_seconds =
      end > r.start ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(end - r.start).count())
                    : 0;
  s.latency = r.latency.finish();
  s.schema_version = kSessionSummarySchema;
  s.session_id = std::move(r.session_id);
  s.started_at = std::move(r.started_at);
  s.speech_seconds_mic = r.speech_ms_mic / 1000;
  s.speech_seconds_desktop = r.speech_ms_desktop / 1000;
  s.cloud_assist_seconds = r.cloud_assist_ms / 1000;
  s.translations_outbound = r.outbound;
  s.translations_inbound = r.inbound;
  s.bidirectional = r.bidirectional;
  s.client_version = client_version;
  return s;
}

// ---- the process-wide state ----

namespace {

// The configuration is not changed after init() publishes the pointer, so it is read without a
// lock; the collector locks itself and the switch is atomic.
struct State {
  Config config;
  SessionTelemetryCollector collector;
  std::atomic<bool> enabled{false};
};

std::once_flag init_once;
// Set once and never freed: engine events and the delayed end of a session may
// still arrive while the process is ending.
std::atomic<State*> g_view{nullptr};

// Pairs with the release store in init(): a thread that sees the pointer also sees the finished
// State behind it.
State* state() noexcept { return g_view.load(std::memory_order_acquire); }

State* active() noexcept {
  State* s = state();
  return s && s->enabled.load(std::memory_order_acquire) ? s : nullptr;
}

void queue_summary(const State& s, const std::optional<SessionSummary>& summary) {
  if (summary) queue::enqueue(s.config.dir, *summary);
}

}  // namespace

bool init(Config config) {
  bool taken = false;
  // Callers arriving at the same time wait for the first to finish; later ones get false and their
  // configuration is dropped.
  std::call_once(init_once, [&] {
    auto* state = new State{std::move(config), SessionTelemetryCollector(), {}};
    state->enabled.store(state->config.enabled, std::memory_order_release);
    g_view.store(state, std::memory_order_release);
    taken = true;
  });
  return taken;
}

bool is_active() noexcept { return active() != nullptr; }

void set_enabled(bool on) {
  State* s = state();
  if (!s) return;
  // The switch goes off before the record is dropped, so a session start arriving between the two
  // steps is ignored. Switching on opens no record; counting resumes with the next session start.
  s->enabled.store(on, std::memory_order_release);
  if (!on) s->collector.abandon();
}

SessionTelemetryCollector* collector() noexcept {
  State* s = state();
  return s ? &s->collector : nullptr;
}

const Config* config() noexcept {
  State* s = state();
  return s ? &s->config : nullptr;
}

void on_session_started() {
  State* s = active();
  if (!s) return;
  queue_summary(*s, s->collector.begin(s->config.client_version));
}

void on_session_ended() {
  State* s = active();
  if (!s) return;
  auto id = s->collector.close();
  if (!id) return;
  if (s->config.schedule) {
    // The job may hold the bare pointer because State is never freed. If a new session starts
    // within the delay, begin() hands out the closed record's summary, and this job then finds
    // another id and queues nothing twice.
    s->config.schedule(kFinishDelay, [s, id = std::move(*id)] {
      // Checked again because the setting may have been switched off during the delay.
      if (!s->enabled.load(std::memory_order_acquire)) return;
      queue_summary(*s, s->collector.finish_closed(id, s->config.client_version));
    });
    return;
  }
  queue_summary(*s, s->collector.finish_closed(*id, s->config.client_version));
}

// Removes the record as it finishes it, so a delayed job that still runs afterwards finds nothing
// to queue.
void finish_at_exit() {
  State* s = active();
  if (!s) return;
  queue_summary(*s, s->collector.finish_any(s->config.client_version));
}

void record_asr_final(std::string_view utterance_id, std::uint64_t asr_ms, std::uint32_t endpoint_ms) {
  if (State* s = active()) s->collector.record_asr_final(utterance_id, saturate32(asr_ms), endpoint_ms);
}

void record_mt(bool local, std::uint64_t rtt_ms, bool has_server, std::uint32_t server_ms) {
  if (State* s = active()) s->collector.record_mt(local, saturate32(rtt_ms), has_server, server_ms);
}

void record_translation(std::uint32_t stream_id, std::optional<std::string_view> processing_mode,
                        std::optional<std::string_view> domain) {
  State* s = active();
  if (!s) return;
  std::optional<std::string> profile;
  if (domain && !text::trim_white_space(*domain).empty())
    profile = std::string(text::trim_white_space(*domain));
  else
    profile = game_tracker().current();
  // A non-zero stream counts as inbound. The view points into the local `profile`, which has to
  // outlive this call.
  s->collector.record_translation(stream_id != 0, processing_mode,
                                  profile ? std::optional<std::string_view>(*profile) : std::nullopt);
}

void record_rendered(std::string_view utterance_id) {
  if (State* s = active()) s->collector.record_rendered(utterance_id);
}

}  // namespace kavrel::client::sessions
