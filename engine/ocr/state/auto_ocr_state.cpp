/*
 * Keeps the state of the automatic screen OCR and reports it to the host as JSON events. A run
 * starts by replacing the held cancellation token and resetting the status; stopping cancels that
 * token and leaves a reason for the session task to collect by its session id. Session tasks
 * bracket their life with enter_run and leave_run, which is what wait_idle watches. Status, paused
 * record, run id, run count and recent entries each have their own mutex, so a reader of one does
 * not wait on another.
 */
#include "engine/ocr/state/auto_ocr_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/text/uuid.h"

namespace kavrel::auto_ocr {
namespace {

using json::Value;

// Edges are summed in 64 bits so that x plus width cannot overflow. The comparison is strict: an
// area from x 0 with width 10 and one starting at x 10 give left 10 and right 10, which is no
// overlap, and neither is an area of zero width.
bool overlaps(const records::ScreenRect& a, const records::ScreenRect& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  return right > left && bottom > top;
}

}  // namespace

std::string new_uuid() {
  auto id = text::random_uuid_v4();
  if (!id) {
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
    std::abort();
  }
  return std::move(*id);
}

AutoOcrState::AutoOcrState() : id_(new_uuid()) {}

std::pair<std::string, runtime::CancellationToken> AutoOcrState::start_run(ops::AutoOcrConfig config) {
  std::lock_guard lock(status_m_);
  // A run replaced here gets its token cancelled but no stop record, so take_stop_reason finds
  // nothing for its session unless stop ran first.
  if (run_token_) {
    run_token_->cancel();
    run_token_.reset();
  }
  std::string id = new_uuid();
  runtime::CancellationToken token;
  // The held copy and the returned one stand for the same cancellation: stop cancels the held copy
  // to end the task that has the other.
  run_token_ = token;
  status_.phase = "preparing";
  status_.batches.clear();
  status_.session_id = id;
  status_.config = std::move(config);
  status_.result.reset();
  status_.error.reset();
  // The version keeps growing across runs, while the result version and the attempt count start
  // again from 0.
  status_.version += 1;
  status_.result_version = 0;
  status_.translation_attempts = 0;
  status_.running = true;
  return {std::move(id), std::move(token)};
}

Status AutoOcrState::stop(std::string_view reason) {
  std::lock_guard lock(status_m_);
  // The reason is recorded only while a token is held, so a repeated stop adds no second record
  // for the same session and the first reason stands.
  if (run_token_) {
    run_token_->cancel();
    run_token_.reset();
    if (status_.session_id) {
      if (stop_reasons_.size() >= kStopReasons) stop_reasons_.erase(stop_reasons_.begin());
      stop_reasons_.push_back(StopRecord{*status_.session_id, reason});
    }
  }
  status_.version += 1;
  status_.running = false;
  status_.phase = "idle";
  status_.result.reset();
  status_.error.reset();
  status_.batches.clear();
  return status_;
}

Status AutoOcrState::snapshot() const {
  std::lock_guard lock(status_m_);
  return status_;
}

bool AutoOcrState::has_session() const {
  std::lock_guard lock(status_m_);
  return run_token_.has_value();
}

std::optional<std::string_view> AutoOcrState::take_stop_reason(std::string_view session_id) {
  std::lock_guard lock(status_m_);
  const auto it = std::ranges::find(stop_reasons_, session_id, &StopRecord::session_id);
  if (it == stop_reasons_.end()) return std::nullopt;
  // Copied out before the erase destroys the record; the view stays valid because it points to a
  // static word, not into the record.
  const std::string_view reason = it->reason;
  stop_reasons_.erase(it);
  return reason;
}

void AutoOcrState::store_paused(PausedRecord record) {
  std::lock_guard lock(paused_m_);
  paused_ = std::move(record);
}

std::optional<PausedRecord> AutoOcrState::take_paused() {
  std::lock_guard lock(paused_m_);
  // Reading and emptying are one step under the lock, so of two concurrent resumes only one gets
  // the record.
  return std::exchange(paused_, std::nullopt);
}

bool AutoOcrState::has_paused() const {
  std::lock_guard lock(paused_m_);
  return paused_.has_value();
}

std::string AutoOcrState::remember_paused(std::optional<ops::AutoOcrConfig> config, std::uint64_t version,
                                          std::string error) {
  store_paused(PausedRecord{std::move(config), version});
  return error;
}

std::string AutoOcrState::run_id() const {
  std::lock_guard lock(run_id_m_);
  return run_id_;
}

void AutoOcrState::set_run_id(std::string id) {
  std::lock_guard lock(run_id_m_);
  run_id_ = std::move(id);
}

void AutoOcrState::enter_run() {
  std::lock_guard lock(runs_m_);
  ++active_runs_;
}

bool AutoOcrState::count_translated_frame() {
  std::uint32_t held = translated_frames_.load();
  // A failed exchange reloads the count and computes the next value again, so concurrent frames
  // are each counted once. From 48 the count goes to 49 and the answer is false; from 49 it wraps
  // to 0, and that one caller wakes the refresh.
  while (!translated_frames_.compare_exchange_weak(held, held + 1 >= kFramesPerUsageRefresh ? 0 : held + 1)) {
  }
  if (held + 1 < kFramesPerUsageRefresh) return false;
  usage_refresh_wake_.notify_one();
  return true;
}

void AutoOcrState::leave_run() {
  std::vector<runtime::Notify> woken;
  {
    std::lock_guard lock(runs_m_);
    if (active_runs_ > 0) --active_runs_;
    // Taking the whole list under the lock wakes each waiter once, and the notifying then happens
    // without holding the lock.
    if (active_runs_ == 0) woken.swap(idle_waiters_);
  }
  for (const auto& n : woken) n.notify_one();
}

std::uint64_t AutoOcrState::active_runs() const {
  std::lock_guard lock(runs_m_);
  return active_runs_;
}

boost::asio::awaitable<bool> AutoOcrState::wait_idle(std::chrono::steady_clock::time_point deadline) {
  runtime::Notify idle;
  {
    std::lock_guard lock(runs_m_);
    // The count check and the registration share one lock with leave_run; otherwise the last run
    // could end between them and the waiter would sleep until the deadline.
    if (active_runs_ == 0) co_return true;
    idle_waiters_.push_back(idle);
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > std::chrono::steady_clock::duration::zero()) {
    // notify_one keeps its permit for a wait that starts after it, so no wake-up is lost.
    (void)co_await idle.notified(runtime::CancellationToken::timeout_after(left));
  }
  // The count is read again because a new run may have entered after the wake-up, and because a
  // timeout ends the wait in the same way.
  co_return active_runs() == 0;
}

void AutoOcrState::remember(RecentEntry entry) {
  std::lock_guard lock(recent_m_);
  recent_.push_back(std::move(entry));
}

std::optional<RecentEntry> AutoOcrState::recent_entry_over(const records::ScreenRect& area,
                                                           std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(recent_m_);
  const RecentEntry* best = nullptr;
  for (const auto& e : recent_) {
    // An entry exactly 600 seconds old still qualifies.
    if (now - e.read_at > kRecentEntryAge || !overlaps(e.area, area)) continue;
    if (!best || e.read_at > best->read_at) best = &e;
  }
  if (!best) return std::nullopt;
  return *best;
}

// Unset optional fields are written as null rather than left out, so the host finds the same keys
// in every update.
Value AutoOcrState::update_payload(const Status& s) {
  Value batches = Value::array();
  for (const auto& b : s.batches) batches.push_back(Value{{"id", b.id}, {"timestamp", b.timestamp}, {"result", b.result}});
  return Value{
      {"version", s.version},
      {"sessionId", s.session_id ? Value(*s.session_id) : Value(nullptr)},
      {"running", s.running},
      {"phase", s.phase},
      {"config", s.config ? json::to_value(*s.config) : Value(nullptr)},
      {"result", s.result ? *s.result : Value(nullptr)},
      {"resultVersion", s.result_version},
      {"batches", std::move(batches)},
      {"translationAttempts", s.translation_attempts},
      {"error", s.error ? Value(*s.error) : Value(nullptr)},
  };
}

void AutoOcrState::emit_update() {
  // The slot's read lock is held while building and emitting, so a sink replacement waits.
  sink_.with_sink([&](host::EventSink& sink) {
    // The status lock is held only while the payload is built and is released before the sink is
    // called.
    Value payload = with_status([](const Status& s) { return update_payload(s); });
    host::emit(sink, events::kAutoOcrUpdate, payload);
  });
}

void AutoOcrState::emit_update(const Status& snapshot) {
  sink_.with_sink([&](host::EventSink& sink) { host::emit(sink, events::kAutoOcrUpdate, update_payload(snapshot)); });
}

void AutoOcrState::emit(std::string_view name, const json::Value& payload) { host::emit_shared(sink_, name, payload); }

// Nothing is normalised: an id with a capital letter, a hyphen or more than 64 bytes is refused,
// just like a name the registry does not know.
std::optional<std::string> mapped_id(std::string_view name,
                                     const std::function<std::optional<std::string>(std::string_view)>& registry) {
  std::optional<std::string> id = registry(name);
  if (!id || id->size() > 64) return std::nullopt;
  for (char c : *id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  return id;
}

}  // namespace kavrel::auto_ocr
