/*
 * Keeps a process-wide ring of recent breadcrumbs and turns panics and reported errors into crash
 * reports for the queue. init publishes one ReporterState through an atomic pointer and then
 * chains a panic hook; the hook, drop_breadcrumb and record load that pointer and do nothing while
 * it is null. With a state present, they work under its mutex, taken through Held, from the
 * breadcrumb snapshot to the finished enqueue. enqueue_report differs: without a state it still
 * queues, just without the lock. The state is never freed, so a loaded pointer stays valid.
 */
#include "client/telemetry/crash/reporter.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "client/config/settings_manager.h"
#include "client/telemetry/crash/fatal_signal.h"
#include "client/telemetry/crash/queue.h"
#include "client/telemetry/panic/panic.h"
#include "core/log/log.h"
#include "core/text/utf8.h"

namespace kavrel::client::crash {

namespace {

// The mutex guards the ring and serialises the queue writes made here. config is filled in before
// the state is published and only read afterwards, so init can log from it without the lock.
struct ReporterState {
  CrashConfig config;
  BreadcrumbRing breadcrumbs;
  std::mutex m;
};

// Set once, never cleared (the state lives to the end of the process).
std::atomic<ReporterState*> g_state{nullptr};
// This thread holds the reporter's lock: a panic raised inside the reporter's
// own work skips its report instead of waiting on itself.
thread_local bool t_in_reporter = false;

// Takes the lock first and sets the flag second; on the way out the destructor body clears the
// flag before lock_ is released. The flag is therefore true only while this thread owns the mutex.
// The mutex is not recursive: a second Held on the same thread must not be made.
class Held {
 public:
  explicit Held(ReporterState& s) : lock_(s.m) { t_in_reporter = true; }
  ~Held() { t_in_reporter = false; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
};

std::optional<std::string> backtrace_if_asked() {
  const char* flag = std::getenv(kBacktraceEnv);
  // Any valid UTF-8 value other than "0" turns the backtrace on, so "1" and "false" both do.
  if (!flag || !text::is_valid_utf8(flag) || std::string_view(flag) == "0") return std::nullopt;
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols gives null when it cannot allocate; each frame then becomes a "?" line.
    out += names ? names[i] : "?";
    out += '\n';
  }
  // The names live in one allocated block, so a single free releases them all.
  std::free(names);
  return out;
}

void on_panic(const panic::PanicInfo& info) {
  ReporterState* state = g_state.load(std::memory_order_acquire);
  if (!state || t_in_reporter) return;
  std::expected<void, std::string> queued;
  {
    Held held(*state);
    // The location goes on its own line because the stack hash takes its title from the first line
    // alone: a one-line payload keeps its title when the panic's line number moves.
    const std::string message = info.payload_text() + "\n  at " + info.location();
    const auto stack = backtrace_if_asked();
    auto report = CrashReport::build(ReportType::Panic, message,
                                     stack ? std::optional<std::string_view>(*stack) : std::nullopt, state->config,
                                     state->breadcrumbs.snapshot());
    queued = queue::enqueue(state->config.dir, report);
  }
  if (!queued) KLOG_WARN("[CRASH] failed to record panic report err={}", queued.error());
}

}  // namespace

void BreadcrumbRing::push(Breadcrumb crumb) {
  if (crumbs_.size() >= kBreadcrumbCapacity) crumbs_.pop_front();
  crumbs_.push_back(std::move(crumb));
}

std::vector<Breadcrumb> BreadcrumbRing::snapshot() const { return {crumbs_.begin(), crumbs_.end()}; }

namespace monitor {

bool crash_reporting_enabled(const std::filesystem::path& settings_file) {
  auto saved = config::SettingsManager(settings_file).load();
  return saved ? saved->privacy.crash_reporting_enabled : false;
}

bool crash_reporting_enabled() {
  auto saved = config::SettingsManager().load();
  return saved ? saved->privacy.crash_reporting_enabled : false;
}

std::string_view status_text(bool crash_reporting) noexcept { return crash_reporting ? "Unsupported" : "Disabled"; }

}  // namespace monitor

std::expected<void, std::string> init(CrashConfig config) {
  if (!config.enabled) {
    KLOG_INFO("[CRASH] crash reporter disabled by config");
    return {};
  }
  if (g_state.load(std::memory_order_acquire)) return {};
  auto fresh = std::make_unique<ReporterState>();
  fresh->config = std::move(config);
  ReporterState* expected = nullptr;
  // Two threads can both pass the check above; the exchange lets one win. The loser's unique_ptr
  // frees its unused state and it returns before touching the hook, so the hook is chained once.
  if (!g_state.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return {};
  ReporterState* state = fresh.release();  // lives to the end of the process
  // The earlier hook (the default, or the panic log) runs first, then the report is made.
  panic::Hook previous = panic::take_hook();
  panic::set_hook([previous = std::move(previous)](const panic::PanicInfo& info) {
    previous(info);
    on_panic(info);
  });
  KLOG_INFO("[CRASH] crash reporter initialised: channel={} version={}", state->config.channel,
            state->config.app_version);
  return {};
}

void drop_breadcrumb(Breadcrumb crumb) {
  ReporterState* state = g_state.load(std::memory_order_acquire);
  if (!state) return;
  // Push and publish share one lock, so a slower thread cannot publish an older snapshot over a
  // newer one.
  Held held(*state);
  state->breadcrumbs.push(std::move(crumb));
  // A fatal signal's record carries them too.
  fatal_signal::publish_breadcrumbs(state->breadcrumbs.snapshot());
}

std::expected<void, std::string> record(ReportType type, std::string_view message,
                                        std::optional<std::string_view> stack) {
  ReporterState* state = g_state.load(std::memory_order_acquire);
  if (!state) return {};
  Held held(*state);
  auto report = CrashReport::build(type, message, stack, state->config, state->breadcrumbs.snapshot());
  return queue::enqueue(state->config.dir, report);
}

std::expected<void, std::string> enqueue_report(const std::filesystem::path& dir, const CrashReport& report) {
  ReporterState* state = g_state.load(std::memory_order_acquire);
  if (!state) return queue::enqueue(dir, report);
  Held held(*state);
  return queue::enqueue(dir, report);
}

}  // namespace kavrel::client::crash
