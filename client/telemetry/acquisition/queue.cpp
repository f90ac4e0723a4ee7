/*
 * Stores acquisition events on disk by lending this queue's folders and limits to the file
 * routines of the update-event queue. An event is made into text before any file is written, and
 * the bounds are applied only after a successful write.
 */
#include "client/telemetry/acquisition/queue.h"

#include "core/fs/private_dir.h"

namespace kavrel::client::acquisition::queue {

namespace {

namespace stdfs = std::filesystem;
namespace ueq = update_events::queue;

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number that would sort last.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::expected<void, QueueError> enqueue(const stdfs::path& queue_dir, const Event& event) {
  return enqueue_at(queue_dir, event, std::chrono::system_clock::now());
}

std::expected<void, QueueError> enqueue_at(const stdfs::path& queue_dir, const Event& event,
                                           std::chrono::system_clock::time_point now) {
  const stdfs::path pending = queue_dir / "pending";
  if (auto made = fs::create_dirs_private(pending); !made)
    return std::unexpected(QueueError{"creating " + pending.string(), made.error().message()});
  auto text = json::to_text(event);
  if (!text) return std::unexpected(QueueError{"serialising event " + event.event_id, text.error().message});
  if (auto written = ueq::write_atomic(pending / ueq::file_name(unix_ms(now), event.event_id), *text); !written)
    return std::unexpected(written.error());
  enforce_bounds(queue_dir);
  return {};
}

void enforce_bounds(const stdfs::path& queue_dir) { ueq::enforce_bounds(queue_dir, kBounds); }

void mark_failed(const stdfs::path& queue_dir, const stdfs::path& file) {
  ueq::mark_failed(queue_dir, file, kBounds.max_failed);
}

void purge(const stdfs::path& queue_dir) {
  // With an empty path the names below would be relative and would delete folders under the
  // working directory.
  if (queue_dir.empty()) return;
  // The error is dropped, so a failure on "pending" does not keep "failed" from being tried.
  std::error_code ec;
  stdfs::remove_all(queue_dir / "pending", ec);
  stdfs::remove_all(queue_dir / "failed", ec);
}

}  // namespace kavrel::client::acquisition::queue
