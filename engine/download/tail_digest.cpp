/*
 * Hashes a file on its own thread while a writer is still extending it, so that little is left to
 * read when the last byte arrives. The writer reports lengths through advance, asks for a flush
 * through request_checkpoint and collects the digest with finish. These calls and the thread share
 * their state under one mutex and one condition variable; reading, hashing and flushing happen
 * with the mutex released.
 */
#include "engine/download/tail_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "engine/download/verification.h"

namespace kavrel::download {

namespace {

constexpr std::size_t kReadSize = std::size_t{1} << 20;
// Write-back of hashed bytes is started in steps of this size.
constexpr std::uint64_t kWriteBackStep = std::uint64_t{8} << 20;

}  // namespace

TailDigest::TailDigest(const std::filesystem::path& path, std::uint64_t length, Checkpoint checkpoint)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), checkpoint_(std::move(checkpoint)), target_(length) {
  if (fd_ < 0) {
    // No thread is started, and finish then returns none at once instead of waiting.
    failed_ = true;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

TailDigest::~TailDigest() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined before the close, because the thread may still be reading from the descriptor.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void TailDigest::advance(std::uint64_t length) {
  bool wake = false;
  {
    std::lock_guard lock(m_);
    target_ = length;
    // The thread is woken for a whole read's worth, not for every piece.
    wake = waiting_ && target_ - hashed_ >= kReadSize;
  }
  if (wake) cv_.notify_one();
}

void TailDigest::request_checkpoint() {
  {
    std::lock_guard lock(m_);
    // A flag, not a queue: requests made before the thread gets to them become one flush.
    checkpoint_wanted_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> TailDigest::finish(std::uint64_t length) {
  std::unique_lock lock(m_);
  target_ = length;
  finishing_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return failed_ || digest_.has_value(); });
  if (failed_) return std::nullopt;
  return digest_;
}

void TailDigest::run() {
  Sha256Stream sha;
  std::vector<char> buffer(kReadSize);
  std::uint64_t written_back = 0;  // write-back has been started for the bytes before this
  // Takes the mutex itself, so it may only be called while this thread does not hold it.
  auto fail = [&] {
    {
      std::lock_guard lock(m_);
      failed_ = true;
    }
    cv_.notify_all();
  };
  if (!sha.ok()) return fail();
  std::unique_lock lock(m_);
  for (;;) {
    waiting_ = true;
    cv_.wait(lock, [&] { return stopping_ || checkpoint_wanted_ || hashed_ < target_ || finishing_; });
    waiting_ = false;
    if (stopping_) return;
    if (checkpoint_wanted_) {
      checkpoint_wanted_ = false;
      // Read before the flush: bytes written during it may not be covered, so the callback is told
      // only this length. If the flush fails, the callback is not called.
      const std::uint64_t length = target_;
      lock.unlock();
      if (::fdatasync(fd_) == 0 && checkpoint_) checkpoint_(length);
      lock.lock();
      continue;
    }
    if (hashed_ < target_) {
      const std::uint64_t at = hashed_;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(target_ - at, buffer.size()));
      lock.unlock();
      ssize_t n = 0;
      do {
        n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
      } while (n < 0 && errno == EINTR);
      // Fewer bytes than the writer put there: the file was changed behind it.
      if (n <= 0) return fail();
      sha.update(buffer.data(), static_cast<std::size_t>(n));
      const std::uint64_t end = at + static_cast<std::uint64_t>(n);
      // Starting write-back early leaves less for the next fdatasync to wait for. With full reads
      // of 1 MiB it happens after every eighth one.
      if (end - written_back >= kWriteBackStep) {
        (void)::sync_file_range(fd_, static_cast<off_t>(written_back), static_cast<off_t>(end - written_back),
                                SYNC_FILE_RANGE_WRITE);
        written_back = end;
      }
      lock.lock();
      hashed_ = end;
      continue;
    }
    if (finishing_) {
      // Nothing more than the writer's last length is ever hashed.
      if (hashed_ != target_) {
        failed_ = true;
      } else {
        digest_ = sha.finish();
      }
      lock.unlock();
      cv_.notify_all();
      return;
    }
  }
}

}  // namespace kavrel::download
