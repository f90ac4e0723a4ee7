/*
 * Keeps training samples in one sealed file inside a private directory. There is no list in
 * memory: each operation loads the file, and those that change something write the whole list
 * back, all under m_ so that no update is lost between load and save. The owner callback has its
 * own mutex, owner_m_, and is run with neither lock held. The shared flag decides whether push()
 * stores anything.
 */
#include "client/training_sample/queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>

namespace kavrel::client::training_sample {

namespace {

std::uint64_t system_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

QueueError io_error(std::string detail) { return {QueueError::Kind::Io, std::move(detail)}; }

std::expected<void, QueueError> saved(QueueFile& file, const std::vector<QueuedSample>& samples) {
  auto done = file.save(samples);
  if (!done) return std::unexpected(io_error(done.error()));
  return {};
}

}  // namespace

std::string QueueError::message() const {
  return (kind == Kind::Io ? "training-sample queue io error: " : "training-sample queue encoding error: ") + detail;
}

// The file path is built from dir_ because the `dir` parameter has been moved from by then, so
// dir_ must be declared before file_.
TrainingSampleQueue::TrainingSampleQueue(std::filesystem::path dir, std::shared_ptr<std::atomic<bool>> enabled,
                                         FileSeal seal, WallSecs wall)
    : dir_(std::move(dir)),
      enabled_(std::move(enabled)),
      wall_(wall ? std::move(wall) : WallSecs(system_secs)),
      file_(dir_ / kQueueFileName, std::move(seal)) {}

std::expected<std::shared_ptr<TrainingSampleQueue>, QueueError> TrainingSampleQueue::create(
    std::filesystem::path dir, std::shared_ptr<std::atomic<bool>> collection_enabled, FileSeal seal,
    WallSecs wall_secs) {
  if (!seal) return std::unexpected(io_error("no seal for the queue file"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(dir.string() + ": " + ec.message()));
  ::chmod(dir.c_str(), 0700);  // the queue holds transcripts
  // Without a flag the queue gets its own, set to false, and push() then stores nothing.
  if (!collection_enabled) collection_enabled = std::make_shared<std::atomic<bool>>(false);
  return std::shared_ptr<TrainingSampleQueue>(
      new TrainingSampleQueue(std::move(dir), std::move(collection_enabled), std::move(seal), std::move(wall_secs)));
}

void TrainingSampleQueue::set_owner_fn(OwnerFn fn) {
  std::lock_guard lock(owner_m_);
  owner_fn_ = std::move(fn);
}

std::optional<std::string> TrainingSampleQueue::owner_of(const PendingSample& sample) {
  OwnerFn fn;
  {
    std::lock_guard lock(owner_m_);
    // Copied under the lock and called after it is released, so a slow callback does not block
    // set_owner_fn() and may even call it.
    fn = owner_fn_;
  }
  return fn ? fn(sample) : std::nullopt;
}

std::expected<void, QueueError> TrainingSampleQueue::push(PendingSample sample) {
  if (sample.queued_at == 0) sample.queued_at = wall_();
  auto owner = owner_of(sample);
  // A sample without an owner is dropped, yet success is returned; the same holds when collection
  // is off. Callers cannot tell either case from a stored sample.
  if (!owner) return {};
  std::lock_guard lock(m_);
  // Read under m_ so that it orders with purge_all(): if the flag is cleared before the purge, a
  // push that still saw true has finished writing by then, and later ones stop here.
  if (!enabled_->load()) return {};
  auto list = file_.load();
  // A sample pushed again under the same id replaces the old one and moves to the end as the
  // newest. This has to precede the move below, which empties `sample`.
  std::erase_if(list, [&](const QueuedSample& s) { return s.sample_id == sample.sample_id; });
  QueuedSample record;
  static_cast<PendingSample&>(record) = std::move(sample);
  record.owner = std::move(owner);
  list.push_back(std::move(record));
  // New samples go to the back, so the excess cut from the front is the oldest.
  if (list.size() > kQueueCapacity) list.erase(list.begin(), list.begin() + (list.size() - kQueueCapacity));
  return saved(file_, list);
}

std::vector<QueuedSample> TrainingSampleQueue::pending_with_owner() {
  std::lock_guard lock(m_);
  return file_.load();
}

std::vector<PendingSample> TrainingSampleQueue::pending() {
  auto list = pending_with_owner();
  std::vector<PendingSample> out;
  out.reserve(list.size());
  for (auto& s : list) out.push_back(std::move(static_cast<PendingSample&>(s)));
  return out;
}

std::size_t TrainingSampleQueue::len() { return pending_with_owner().size(); }

std::expected<void, QueueError> TrainingSampleQueue::remove_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  const std::set<std::string, std::less<>> gone(ids.begin(), ids.end());
  std::lock_guard lock(m_);
  auto list = file_.load();
  const auto removed = std::erase_if(list, [&](const QueuedSample& s) { return gone.contains(s.sample_id); });
  // When no id matched, the file is not rewritten.
  if (removed == 0) return {};
  return saved(file_, list);
}

std::expected<void, QueueError> TrainingSampleQueue::bump_attempts(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  const std::set<std::string, std::less<>> hit(ids.begin(), ids.end());
  std::lock_guard lock(m_);
  auto list = file_.load();
  bool matched = false;
  for (auto& s : list) {
    if (!hit.contains(s.sample_id)) continue;
    matched = true;
    // Stops at the maximum, since wrapping to 0 would make a much-tried sample look new.
    if (s.attempts < std::numeric_limits<std::uint32_t>::max()) ++s.attempts;
  }
  if (!matched) return {};
  return saved(file_, list);
}

std::expected<void, QueueError> TrainingSampleQueue::purge_all() {
  std::lock_guard lock(m_);
  if (auto gone = file_.remove_all(); !gone) return std::unexpected(io_error(gone.error()));
  return {};
}


}  // namespace kavrel::client::training_sample
