#pragma once
// The crash reporter: panics (through the panic hook), errors the web front
// end reports and the previous launch's start-up failure become queued crash
// reports carrying the last 20 breadcrumbs. Initialised once with a
// CrashConfig; before that, and for the whole run when crash reporting is
// off, every call does nothing.

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/telemetry/crash/report.h"

namespace kavrel::client::crash {

inline constexpr std::size_t kBreadcrumbCapacity = 20;

// At most 20 breadcrumbs, oldest first; a push beyond drops the oldest.
class BreadcrumbRing {
 public:
  void push(Breadcrumb crumb);
  std::vector<Breadcrumb> snapshot() const;

 private:
  std::deque<Breadcrumb> crumbs_;
};

namespace monitor {

// The crash-reporting switch of the settings. A settings file that cannot be
// read answers false: an unreadable file never turns reporting on. A missing
// file is the default document (on).
bool crash_reporting_enabled();
bool crash_reporting_enabled(const std::filesystem::path& settings_file);

// No monitor process exists on this platform: "Unsupported" with reporting
// on, "Disabled" with it off.
std::string_view status_text(bool crash_reporting) noexcept;

}  // namespace monitor

// Sets up the reporter and installs its panic hook (on top of the current
// one); with `enabled` false only logs "crash reporter disabled by config".
// Later calls change nothing. Always succeeds.
std::expected<void, std::string> init(CrashConfig config);
// Appends a breadcrumb (dropped before init).
void drop_breadcrumb(Breadcrumb crumb);
// Records a report that is not a panic; the queue's error comes back (a
// report the queue's rules dropped is a success).
std::expected<void, std::string> record(ReportType type, std::string_view message,
                                        std::optional<std::string_view> stack = std::nullopt);

// Queues a report built elsewhere (a fatal signal's, at the next start) into
// `dir`: under the reporter's lock while the reporter runs, so that it never
// races another report for the queue's state.
std::expected<void, std::string> enqueue_report(const std::filesystem::path& dir, const CrashReport& report);

// The environment switch that puts a backtrace into panic reports: set, not
// "0".
inline constexpr const char* kBacktraceEnv = "KAVREL_BACKTRACE";

}  // namespace kavrel::client::crash
