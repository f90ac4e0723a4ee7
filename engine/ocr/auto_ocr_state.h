#pragma once
// The shared state of the automatic screen OCR: the status record the host
// sees in "auto-ocr-update", the current run's cancellation token, the
// recently read entries, and the sink slot through which the capture loop and
// the automatic-OCR operations notify the host.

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
#include "core/runtime/cancellation.h"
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

  // The "auto-ocr-update" payload of a status.
  static json::Value update_payload(const Status& status);

 private:
  mutable std::mutex status_m_;
  Status status_;
  std::optional<runtime::CancellationToken> run_token_;
  mutable std::mutex recent_m_;
  std::vector<RecentEntry> recent_;
  host::SharedSinkSlot sink_;
  std::string id_;
};

// The game id the registry holds for a name, when it is a valid game id: at most 64
// characters, each "a" to "z", a digit or "_".
std::optional<std::string> mapped_id(std::string_view name,
                                     const std::function<std::optional<std::string>(std::string_view)>& registry);

}  // namespace kavrel::auto_ocr
