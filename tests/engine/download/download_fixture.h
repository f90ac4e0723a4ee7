// What the downloader's road tests share: the stand-in over TLS with the test
// domain's download hosts, an engine runtime, and an owner that records every
// report of the downloader.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/runtime.h"
#include "devcloud/download_routes.h"
#include "engine/download/download_config.h"
#include "engine/download/download_engine.h"
#include "engine/download/event_handler.h"
#include "network/http_client.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::download::testing {

// One report of the downloader, as the owner heard it.
struct Report {
  std::string kind;  // "started", "progress", "completed", "failed", "cancelled", "refresh", "verifying"
  std::string key;
  std::uint64_t a = 0;  // expected size / downloaded bytes / attempts / bytes done
  bool resumed = false;
  std::string text;  // failure text
};

class RecordingHandler final : public DownloadEventHandler {
 public:
  boost::asio::awaitable<void> on_started(std::string key, std::uint64_t size, bool resumed) override;
  boost::asio::awaitable<void> on_progress(std::string key, DownloadProgress p) override;
  boost::asio::awaitable<void> on_completed(std::string key, DownloadResult r) override;
  boost::asio::awaitable<void> on_failed(std::string key, std::string text, std::uint32_t attempts) override;
  boost::asio::awaitable<void> on_cancelled(std::string key) override;
  boost::asio::awaitable<std::expected<UrlRefresh, DownloadError>> on_url_refresh_needed(std::string key) override;
  boost::asio::awaitable<void> on_storage_error(std::string key, std::string text) override;
  boost::asio::awaitable<void> on_worker_progress(std::string key, std::uint64_t done, std::uint64_t total) override;

  // Waits (at most the test bound) for the key's download to end: completed, failed or cancelled.
  std::optional<Report> wait_end(const std::string& key);
  // Waits for a report of `kind` for `key` and answers it.
  std::optional<Report> wait_for(const std::string& key, const std::string& kind);
  std::vector<Report> reports(const std::string& key) const;
  std::optional<DownloadResult> result(const std::string& key) const;
  // The next answer to a refresh request (the owner's refusal otherwise).
  void set_refresh(std::optional<UrlRefresh> fresh);

 private:
  void add(Report r);
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::map<std::string, DownloadResult> results_;
  std::optional<UrlRefresh> refresh_;
};

struct Road {
  std::unique_ptr<runtime::Runtime> rt;
  devcloud::testing::DevcloudHandle cloud;
  std::shared_ptr<devcloud::downloads::DownloadFiles> files;
  kavrel::testing::TempDir dir;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();

  // "https://dl.kavrel.test:PORT/downloads/<name>".
  std::string url(const std::string& name, const std::string& host = "dl.kavrel.test") const;
  // A builder that finds the test hosts at 127.0.0.1 and trusts the stand-in's CA.
  network::ClientBuilder builder() const;
  // Settings for tests: short waits, the folder under `dir`.
  DownloadConfig config() const;
  // A started engine with `config`.
  std::unique_ptr<DownloadEngine> engine(DownloadConfig config);
  std::unique_ptr<DownloadEngine> engine() { return engine(config()); }
  DownloadTask task(const std::string& key, const std::string& name, const std::string& bytes) const;
  std::filesystem::path downloads_dir() const { return dir.path() / "downloads"; }
};

// Starts the stand-in over TLS for the download hosts; fails the test when it cannot.
std::unique_ptr<Road> start_road();

// Deterministic bytes of a given length.
std::string pattern_bytes(std::size_t n, unsigned seed = 1);
std::string sha256_hex(const std::string& bytes);

}  // namespace kavrel::download::testing
