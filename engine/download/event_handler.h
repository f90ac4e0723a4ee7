#pragma once
// How the downloader reports to the owner of a download (the resource
// manager). Every operation is awaited before the downloader goes on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/download/download_error.h"
#include "engine/download/download_task.h"
#include "engine/download/progress.h"

namespace kavrel::download {

// A fresh download address from the owner.
struct UrlRefresh {
  std::string download_url;
  std::optional<UtcTime> url_expires_at;
  UrlType url_type = UrlType::Cdn;
};

class DownloadEventHandler {
 public:
  virtual ~DownloadEventHandler() = default;
  // At the start of each attempt, once its resume decision is made.
  virtual boost::asio::awaitable<void> on_started(std::string resource_key, std::uint64_t expected_size,
                                                  bool resumed) = 0;
  // At most once per progress interval while bytes arrive.
  virtual boost::asio::awaitable<void> on_progress(std::string resource_key, DownloadProgress progress) = 0;
  // After a successful, verified attempt.
  virtual boost::asio::awaitable<void> on_completed(std::string resource_key, DownloadResult result) = 0;
  // Once, when the engine gives the download up.
  virtual boost::asio::awaitable<void> on_failed(std::string resource_key, std::string error_text,
                                                 std::uint32_t attempts) = 0;
  // When the engine finds the download cancelled between attempts.
  virtual boost::asio::awaitable<void> on_cancelled(std::string resource_key) = 0;
  // Before a retry of a refused or expired address.
  virtual boost::asio::awaitable<std::expected<UrlRefresh, DownloadError>> on_url_refresh_needed(
      std::string resource_key) = 0;
  // Part of the interface; the downloader never calls it.
  virtual boost::asio::awaitable<void> on_storage_error(std::string resource_key, std::string text) = 0;
  // During the checksum check of a finished file.
  virtual boost::asio::awaitable<void> on_worker_progress(std::string resource_key, std::uint64_t bytes_done,
                                                          std::uint64_t bytes_total) = 0;
};

}  // namespace kavrel::download
