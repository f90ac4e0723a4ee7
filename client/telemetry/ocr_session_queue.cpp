#include "client/telemetry/ocr_session_queue.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/telemetry/queue_budget.h"
#include "core/fs/atomic_write.h"
#include "core/log/log.h"

namespace kavrel::client::telemetry::ocr_sessions {

namespace {

std::once_flag configure_once;
std::unique_ptr<const QueueSettings> configured;
std::atomic<const QueueSettings*> configured_view{nullptr};

// 0: not set up, 1: off, 2: on.
std::atomic<int> switch_state{0};

// The engine names sessions; a name that could leave the folder is not used as a file name.
bool safe_stem(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string utc_today() {
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day ymd{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return text;
}

}  // namespace

bool configure(QueueSettings settings) {
  bool taken = false;
  std::call_once(configure_once, [&] {
    configured = std::make_unique<const QueueSettings>(std::move(settings));
    configured_view.store(configured.get(), std::memory_order_release);
    taken = true;
  });
  return taken;
}

std::optional<QueueSettings> settings() {
  const QueueSettings* s = configured_view.load(std::memory_order_acquire);
  if (!s) return std::nullopt;
  return *s;
}

std::optional<bool> telemetry_switch() {
  const int s = switch_state.load(std::memory_order_acquire);
  if (s == 0) return std::nullopt;
  return s == 2;
}

void set_telemetry_switch(bool on) { switch_state.store(on ? 2 : 1, std::memory_order_release); }

std::expected<Queued, std::string> enqueue_into(const std::filesystem::path& dir, const OcrSessionSummary& summary,
                                                std::string_view today) {
  if (!safe_stem(summary.session_id))
    return std::unexpected(std::string("the session id is not usable as a file name"));
  DailyBudget budget = read_budget(dir);
  if (budget.today_date != today) budget = DailyBudget{std::string(today), 0};
  if (budget.today_count >= kDailyCap) return Queued::CapReached;
  budget.today_count += 1;
  auto text = json::to_text(summary);
  if (!text) return std::unexpected(text.error().text());
  const auto path = dir / "pending" / (summary.session_id + ".json");
  if (auto written = fs::write_json_atomic(path, *text); !written)
    return std::unexpected("writing " + path.string() + ": " + written.error().message());
  // A budget that is not written back only lets the day's count lag.
  (void)write_budget(dir, budget);
  return Queued::Written;
}

std::expected<json::Value, std::string> upload_item(std::string_view file_text) {
  auto summary = OcrSessionSummary::deserialize(file_text);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return summary->serialize();
}

void enqueue(const OcrSessionSummary& summary) {
  const QueueSettings* s = configured_view.load(std::memory_order_acquire);
  if (!s || telemetry_switch() != true) return;
  auto queued = enqueue_into(s->dir, summary, utc_today());
  if (!queued)
    log::warn("ocr session telemetry enqueue failed err={}", queued.error());
  else if (*queued == Queued::CapReached)
    log::debug("session telemetry daily cap reached; dropping summary");
}

}  // namespace kavrel::client::telemetry::ocr_sessions
