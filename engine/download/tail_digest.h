#pragma once
// The SHA-256 of a partial file while the transfer appends to it. A thread of
// its own reads the file back behind the writer (from the page cache) and
// hashes what it finds there, so the digest is that of the bytes on disk, the
// bytes an earlier attempt left included, and the transfer never waits for the
// hashing. The same thread starts the write-back of what it has hashed and, on
// request, flushes the file's data to disk and reports how much of it is there,
// so that the writer does not wait for the disk either.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kavrel::download {

class TailDigest {
 public:
  // Called on the digest's thread after a requested flush, with the length
  // that the flush put on disk.
  using Checkpoint = std::function<void(std::uint64_t durable)>;

  // Starts reading `path` from its first byte; `length` bytes are there already.
  TailDigest(const std::filesystem::path& path, std::uint64_t length, Checkpoint checkpoint);
  ~TailDigest();
  TailDigest(const TailDigest&) = delete;
  TailDigest& operator=(const TailDigest&) = delete;

  // The writer: the file now holds `length` bytes.
  void advance(std::uint64_t length);
  // The writer: flush what the file holds now and report it, once the thread is free.
  void request_checkpoint();
  // Waits until the first `length` bytes are hashed and gives their digest
  // (64 lowercase hex digits); none when the file could not be read back whole
  // (it was shortened, or cannot be opened): its digest must then be computed afresh.
  std::optional<std::string> finish(std::uint64_t length);

 private:
  void run();

  int fd_ = -1;
  Checkpoint checkpoint_;
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t target_ = 0;     // under m_: bytes the file holds
  std::uint64_t hashed_ = 0;     // under m_: bytes fed to the digest
  bool waiting_ = false;         // under m_: the thread waits for work
  bool checkpoint_wanted_ = false;
  bool finishing_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::optional<std::string> digest_;
  std::thread thread_;
};

}  // namespace kavrel::download
