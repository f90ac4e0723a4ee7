/*
 * Connects OCR session summaries to the shared summary queue, both for writing pending files and
 * for reading them back at upload. The settings are published once by configure and don't change
 * afterwards, so the other functions read them through an atomic pointer without a lock. Until
 * then enqueue drops its summary and recording answers false.
 */
#include "client/telemetry/ocr_session_queue.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/telemetry/sessions/collector.h"
#include "core/log/log.h"

namespace kavrel::client::telemetry::ocr_sessions {

namespace {

std::once_flag configure_once;
std::unique_ptr<const QueueSettings> configured;
// Points at the object owned by configured; null means not yet set up.
std::atomic<const QueueSettings*> configured_view{nullptr};

}  // namespace

bool configure(QueueSettings settings) {
  bool taken = false;
  std::call_once(configure_once, [&] {
    configured = std::make_unique<const QueueSettings>(std::move(settings));
    // The release store pairs with the acquire loads elsewhere: a thread that sees the pointer
    // also sees the fully built settings.
    configured_view.store(configured.get(), std::memory_order_release);
    // Runs only in the call whose settings were stored, so later callers get false.
    taken = true;
  });
  return taken;
}

std::optional<QueueSettings> settings() {
  const QueueSettings* s = configured_view.load(std::memory_order_acquire);
  if (!s) return std::nullopt;
  return *s;
}

bool recording() noexcept {
  return configured_view.load(std::memory_order_acquire) != nullptr && sessions::is_active();
}

std::expected<sessions::queue::Queued, std::string> enqueue_into(const std::filesystem::path& dir,
                                                                 const OcrSessionSummary& summary,
                                                                 std::string_view today,
                                                                 sessions::queue::StillAllowed still_allowed) {
  // The summary is serialized first, so a failure here returns before the queue is called.
  auto text = json::to_text(summary);
  if (!text) return std::unexpected(text.error().text());
  return sessions::queue::enqueue_text(dir, summary.session_id, *text, today, still_allowed);
}

void enqueue(const OcrSessionSummary& summary) {
  const QueueSettings* s = configured_view.load(std::memory_order_acquire);
  if (!s || !sessions::is_active()) return;
  // Checked again under the queue's lock: a switch turned off meanwhile purges the queue.
  auto queued = enqueue_into(s->dir, summary, sessions::queue::utc_today(), &sessions::is_active);
  if (!queued)
    log::warn("ocr session telemetry enqueue failed err={}", queued.error());
  else if (*queued == sessions::queue::Queued::CapReached)
    log::debug("session telemetry daily cap reached; dropping summary");
  else if (*queued == sessions::queue::Queued::Withdrawn)
    log::debug("session statistics switched off; dropping summary");
}

// Parsing into a summary and serializing again, instead of passing the text on, keeps a file that
// isn't a readable summary from being uploaded.
std::expected<json::Value, std::string> upload_item(std::string_view file_text) {
  auto summary = OcrSessionSummary::deserialize(file_text);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return summary->serialize();
}

sessions::uploader::UploaderConfig uploader_config(const std::filesystem::path& data_dir, std::string api_base,
                                                   std::string client_version) {
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  sessions::uploader::UploaderConfig c;
  c.dir = data_dir / kQueueFolder;
  // The path begins with a slash, so trailing slashes were stripped from the base to keep the join
  // to a single one.
  c.endpoint = api_base + std::string(kEndpointPath);
  c.client_version = std::move(client_version);
  c.read_item = upload_item;
  return c;
}

}  // namespace kavrel::client::telemetry::ocr_sessions
