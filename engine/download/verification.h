#pragma once
// The streamed SHA-256 check of a finished file, with progress messages, and
// the task that passes those messages on to the owner.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/download/download_error.h"

namespace kavrel::runtime {
template <class T>
class Receiver;
}

namespace kavrel::download {

class DownloadEventHandler;

inline constexpr std::uint64_t kVerifyReadSize = 65536;
inline constexpr std::uint64_t kVerifyProgressStep = 52428800;  // 50 MiB

struct WorkerProgress {
  std::string file_name;  // the last component of the path; "unknown" without one
  std::string phase = "verifying";
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  float percent = 0.0f;

  static WorkerProgress first(std::string file_name, std::uint64_t total);
};

// "unknown" when the path has no last component or it is not UTF-8.
std::string file_name_of(const std::filesystem::path& path);

// Hashes the file in reads of `read_size` bytes and compares the lowercase hex
// digest with `expected` (ASCII case folded). Messages: one at 0, one whenever
// `progress_step` more bytes were hashed, and one at the end. Blocking.
std::expected<void, DownloadError> verify_file(const std::filesystem::path& path, std::string_view expected,
                                               std::uint64_t read_size, std::uint64_t progress_step,
                                               const std::function<void(const WorkerProgress&)>& send = {});

// An incremental SHA-256 (OpenSSL).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  bool ok() const noexcept { return ctx_ != nullptr; }
  void update(const void* data, std::size_t n);
  // 64 lowercase hex digits; the stream is spent.
  std::string finish();

 private:
  void* ctx_ = nullptr;
};

// The expected digest, ASCII case folded, equals the computed lowercase one.
bool digest_matches(std::string_view expected, std::string_view actual);

// The lowercase hex SHA-256 of the file (for tests and tools). Blocking.
std::expected<std::string, DownloadError> sha256_file(const std::filesystem::path& path);

// Passes each message to the owner's on_worker_progress, in order and one at a
// time, until the channel is closed and empty.
boost::asio::awaitable<void> forward_worker_progress(std::string resource_key,
                                                     std::shared_ptr<DownloadEventHandler> handler,
                                                     runtime::Receiver<WorkerProgress> messages);

}  // namespace kavrel::download
