#pragma once
// The shared state of the automatic screen OCR: the status record the host
// sees in "auto-ocr-update", the current run's cancellation token, the
// recently read entries, and the sink slot through which the capture loop and
// the automatic-OCR operations notify the host.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/auto_ocr.h"
#include "core/json/value_fwd.h"
#include "core/records/screen_rect.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/notify.h"
#include "engine/host/event_sink.h"

namespace kavrel::auto_ocr {

// One translated frame kept in the status, already in its written form.
struct Batch {
  std::uint64_t id = 0;
  std::uint64_t timestamp = 0;
  json::Value result;
};

struct Status {
  std::uint64_t version = 0;  // raised by 1 at every run start
  std::optional<std::string> session_id;
  bool running = false;
  std::string phase = "idle";
  std::optional<ops::AutoOcrConfig> config;
  std::optional<json::Value> result;  // the latest translated frame
  std::uint64_t result_version = 0;
  std::vector<Batch> batches;
  std::uint64_t translation_attempts = 0;
  std::optional<std::string> error;
};

// Why a session ended, kept until its session task takes it.
struct StopRecord {
  std::string session_id;
  std::string_view reason;  // one of the static stop reason words
};

// At most this many stop reasons are kept; the oldest goes first.
inline constexpr std::size_t kStopReasons = 8;

// The configuration of a run the pause operation ended, and the status version then.
struct PausedRecord {
  std::optional<ops::AutoOcrConfig> config;
  std::uint64_t version = 0;
};

// A line area read recently, and when (uptime clock).
struct RecentEntry {
  records::ScreenRect area;
  std::chrono::steady_clock::time_point read_at;
  std::string text;
};

// Entries older than this are never offered again.
inline constexpr std::chrono::seconds kRecentEntryAge{600};

// A version-4 UUID from the system's random source, as 36 lower-case hex characters and
// hyphens. Ends the process when the random source fails.
std::string new_uuid();

class AutoOcrState {
 public:
  AutoOcrState();

  // Starts a run: cancels the earlier run's token, draws a new session id and token and
  // resets the status to "preparing". Returns the id and the run's token.
  std::pair<std::string, runtime::CancellationToken> start_run(ops::AutoOcrConfig config);

  // Ends the current session for `reason` (a static word such as "stopped"): its token is
  // cancelled and the reason kept for its session task. Also without a session the status goes
  // to "idle", not running, no result, error or batches, and its version grows by one; the
  // session id and configuration stay. Returns the status after the stop.
  Status stop(std::string_view reason);
  // A copy of the status.
  Status snapshot() const;
  // Whether a session token is held (a session was started and not stopped since).
  bool has_session() const;
  // Removes and returns the reason kept for `session_id`.
  std::optional<std::string_view> take_stop_reason(std::string_view session_id);

  // The paused record: stored by a pause, taken by a resume, put back by a resume that fails
  // (remember_paused returns `error` unchanged for the resume to fail with).
  void store_paused(PausedRecord record);
  std::optional<PausedRecord> take_paused();
  bool has_paused() const;
  std::string remember_paused(std::optional<ops::AutoOcrConfig> config, std::uint64_t version, std::string error);

  // The run identifier that the sessions of one run share (empty before the first start).
  std::string run_id() const;
  void set_run_id(std::string id);

  // The count of session tasks that have not ended. enter_run counts one more; leave_run one
  // less (never below zero) and wakes the waiters once none is left.
  void enter_run();
  void leave_run();
  std::uint64_t active_runs() const;
  // Completes when no session task is left (true) or at `deadline` (false).
  boost::asio::awaitable<bool> wait_idle(std::chrono::steady_clock::time_point deadline);

  // Serialises the operations that change the session; held across waits.
  runtime::AsyncMutex<bool>& operation_lock() { return operation_lock_; }
  // Held by the capture in progress: at most one capture runs at a time.
  runtime::AsyncMutex<bool>& capture_lock() { return capture_lock_; }

  // Counts one translated frame result (translated, failed or timed out); every 50th of the
  // engine wakes the usage refresh, and then answers true.
  bool count_translated_frame();
  // The usage refresh's wake-up: one waiter, and one wake-up kept while nobody waits.
  const runtime::Notify& usage_refresh_wake() const { return usage_refresh_wake_; }

  // Runs `f` on the status under its lock.
  template <class F>
  decltype(auto) with_status(F&& f) {
    std::lock_guard lock(status_m_);
    return f(status_);
  }

  void remember(RecentEntry entry);
  // The most recent entry read at most kRecentEntryAge before `now` whose area overlaps `area`.
  std::optional<RecentEntry> recent_entry_over(const records::ScreenRect& area,
                                               std::chrono::steady_clock::time_point now) const;

  host::SharedSinkSlot& sink() { return sink_; }
  const std::string& id() const { return id_; }

  // Emits "auto-ocr-update" with the whole status; builds nothing when no sink is installed.
  void emit_update();
  // Emits "auto-ocr-update" with a snapshot taken earlier.
  void emit_update(const Status& snapshot);
  // Emits `name` through the sink; nothing when no sink is installed.
  void emit(std::string_view name, const json::Value& payload);

  // The "auto-ocr-update" payload of a status.
  static json::Value update_payload(const Status& status);

 private:
  mutable std::mutex status_m_;
  Status status_;
  std::optional<runtime::CancellationToken> run_token_;
  std::vector<StopRecord> stop_reasons_;
  mutable std::mutex paused_m_;
  std::optional<PausedRecord> paused_;
  mutable std::mutex run_id_m_;
  std::string run_id_;
  mutable std::mutex runs_m_;
  std::uint64_t active_runs_ = 0;
  std::vector<runtime::Notify> idle_waiters_;
  runtime::AsyncMutex<bool> operation_lock_{false};
  runtime::AsyncMutex<bool> capture_lock_{false};
  mutable std::mutex recent_m_;
  std::vector<RecentEntry> recent_;
  host::SharedSinkSlot sink_;
  std::string id_;
  std::atomic<std::uint32_t> translated_frames_{0};  // 0 to 49
  runtime::Notify usage_refresh_wake_;
};

// Translated frame results between two wake-ups of the usage refresh.
inline constexpr std::uint32_t kFramesPerUsageRefresh = 50;

// The game id the registry holds for a name, when it is a valid game id: at most 64
// characters, each "a" to "z", a digit or "_".
std::optional<std::string> mapped_id(std::string_view name,
                                     const std::function<std::optional<std::string>(std::string_view)>& registry);

}  // namespace kavrel::auto_ocr
