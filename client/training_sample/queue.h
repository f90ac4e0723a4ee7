#pragma once
// The training-sample queue: at most 2000 samples of the signed-in account in
// "queue.json" (sealed, private to the user), oldest first, each with its owner and its
// count of failed submissions. Nothing is kept in memory: every operation reads
// the file afresh under the queue's lock, so pushes, removals and attempt counts
// of several threads never lose each other's changes.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/training_sample/queue_file.h"

namespace kavrel::client::training_sample {

using ops::records::PendingSample;

inline constexpr std::size_t kQueueCapacity = 2000;
// The queue's folder in the application's data folder.
inline constexpr char kQueueDirName[] = "training_samples";

struct QueueError {
  enum class Kind : std::uint8_t { Io, Encoding };
  Kind kind = Kind::Io;
  std::string detail;
  // "training-sample queue io error: {}" / "training-sample queue encoding error: {}"
  std::string message() const;
};

class TrainingSampleQueue {
 public:
  using OwnerFn = std::function<std::optional<std::string>(const PendingSample&)>;
  using WallSecs = std::function<std::uint64_t()>;

  // Creates `dir` (mode 0700) when missing; the file is sealed with `seal`
  // (required). The owner function answers none until set_owner_fn() names
  // the signed-in account.
  static std::expected<std::shared_ptr<TrainingSampleQueue>, QueueError> create(
      std::filesystem::path dir, std::shared_ptr<std::atomic<bool>> collection_enabled, FileSeal seal,
      WallSecs wall_secs = {});

  void set_owner_fn(OwnerFn fn);

  // Queues `sample` (its queued_at set to now when 0), replacing any record of
  // the same id and dropping the oldest beyond the capacity. A sample without
  // owner, or pushed while collection is off, is not stored (still success).
  std::expected<void, QueueError> push(PendingSample sample);
  std::vector<PendingSample> pending();
  std::vector<QueuedSample> pending_with_owner();
  std::size_t len();
  // Exact, case-sensitive ids; the file is written only when something matched.
  std::expected<void, QueueError> remove_ids(const std::vector<std::string>& ids);
  // One more failed attempt for each matching sample (saturating).
  std::expected<void, QueueError> bump_attempts(const std::vector<std::string>& ids);
  // Deletes the queue file and any unreadable copy kept aside; success when
  // there is none.
  std::expected<void, QueueError> purge_all();

  const std::filesystem::path& dir() const noexcept { return dir_; }
  const std::shared_ptr<std::atomic<bool>>& collection_enabled() const noexcept { return enabled_; }

 private:
  TrainingSampleQueue(std::filesystem::path dir, std::shared_ptr<std::atomic<bool>> enabled, FileSeal seal,
                      WallSecs wall);
  std::optional<std::string> owner_of(const PendingSample& sample);

  const std::filesystem::path dir_;
  const std::shared_ptr<std::atomic<bool>> enabled_;
  const WallSecs wall_;
  std::mutex owner_m_;
  OwnerFn owner_fn_;
  std::mutex m_;  // held from each read of the file to its write
  QueueFile file_;
};


}  // namespace kavrel::client::training_sample
