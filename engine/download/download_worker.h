#pragma once
// One resource fetched over HTTP into its partial file: continued from its
// resume record when that is safe, checked for length and SHA-256 digest, and
// reported to the owner. The engine calls download() once per attempt and
// decides about retries from the error it returns.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "engine/download/download_config.h"
#include "engine/download/download_error.h"
#include "engine/download/download_task.h"
#include "engine/download/resume.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::download {

class DownloadEventHandler;

class DownloadWorker {
 public:
  // `rt` runs the transfer and the file work on its blocking pool; it outlives the worker.
  DownloadWorker(runtime::Runtime& rt, network::Client client, DownloadConfig config,
                 runtime::CancellationToken cancel);

  // One attempt.
  boost::asio::awaitable<std::expected<DownloadResult, DownloadError>> download(
      const DownloadTask& task, std::shared_ptr<DownloadEventHandler> handler);

  // The length of the key's partial file; 0 when it cannot be read.
  boost::asio::awaitable<std::uint64_t> partial_size(std::string resource_key);

  const ResumeManager& resume() const noexcept { return resume_; }

 private:
  runtime::Runtime* rt_;
  network::Client client_;
  DownloadConfig config_;
  ResumeManager resume_;
  runtime::CancellationToken cancel_;
  std::uint64_t verify_buffer_size_ = 65536;
  std::uint64_t verify_progress_step_ = 52428800;
};

}  // namespace kavrel::download
