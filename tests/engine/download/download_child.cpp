// A process that downloads one resource and exits: 0 once it completed, 1 when
// it failed. Started and killed by the restart test.
//   download_child DOWNLOADS_DIR URL KEY SHA256 SIZE CA_FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "core/runtime/runtime.h"
#include "engine/download/download_engine.h"
#include "engine/download/event_handler.h"
#include "network/dns/lookup.h"
#include "network/dns/resolver.h"
#include "network/http_client.h"

namespace {

using namespace kavrel;
using namespace std::chrono_literals;

// Sends every host name to this machine, whatever the URL says, so the process needs no real DNS.
// The fallback always fails, which leaves system() as the one source of addresses.
class Lookup final : public dns::Lookup {
 public:
  dns::LookupResult system(const std::string&, std::stop_token) const override {
    return dns::AddressList{{*dns::IpAddress::parse("127.0.0.1"), 0}};
  }
  dns::LookupResult fallback(const std::string&, std::stop_token) const override {
    return std::unexpected(dns::LookupError::other("none"));
  }
};

// Turns the end of the download into the exit code through a promise. A promise takes one value
// and throws on a second, so one handler serves exactly one download. Cancelling counts as a
// failure.
class Handler final : public download::DownloadEventHandler {
 public:
  std::promise<int> ended;
  boost::asio::awaitable<void> on_started(std::string, std::uint64_t, bool) override { co_return; }
  boost::asio::awaitable<void> on_progress(std::string, download::DownloadProgress) override { co_return; }
  boost::asio::awaitable<void> on_completed(std::string, download::DownloadResult) override {
    ended.set_value(0);
    co_return;
  }
  boost::asio::awaitable<void> on_failed(std::string, std::string text, std::uint32_t) override {
    std::fprintf(stderr, "failed: %s\n", text.c_str());
    ended.set_value(1);
    co_return;
  }
  boost::asio::awaitable<void> on_cancelled(std::string) override {
    ended.set_value(1);
    co_return;
  }
  // No fresh address can be had here, so a request for one is answered with an error carrying the
  // key.
  boost::asio::awaitable<std::expected<download::UrlRefresh, download::DownloadError>> on_url_refresh_needed(
      std::string key) override {
    co_return std::unexpected(download::DownloadError::of(download::DownloadError::Kind::InternalError, key));
  }
  boost::asio::awaitable<void> on_storage_error(std::string, std::string) override { co_return; }
  boost::asio::awaitable<void> on_worker_progress(std::string, std::uint64_t, std::uint64_t) override { co_return; }
};

}  // namespace

// Exit code 2 means that the download never got going: wrong argument count, or a runtime, engine,
// start or submit that failed. That keeps it apart from 1, a download that ran and failed.
int main(int argc, char** argv) {
  if (argc != 7) return 2;
  runtime::RuntimeOptions options;
  options.name = "download-child";
  options.worker_threads = 2;
  auto rt = runtime::Runtime::create(options);
  if (!rt) return 2;
  auto config = download::DownloadConfig::with_defaults(argv[1]);
  // Progress falls due after a millisecond, and the one-minute read timeout keeps a slow body from
  // soon ending the attempt as stalled.
  config.progress_interval_ms = 1;
  config.read_timeout_ms = 60000;
  auto handler = std::make_shared<Handler>();
  // The future is taken before the engine gets the handler, so no report can come first.
  auto ended = handler->ended.get_future();
  network::ClientBuilder builder = network::client_builder();
  builder.dns_resolver(dns::Resolver::make(std::make_shared<const Lookup>(), 2s, 250ms, 4s, "kavrel.test"))
      .ca_file(argv[6])
      .no_proxy();
  auto engine = download::DownloadEngine::create(**rt, config, handler, builder);
  if (!engine) return 2;
  // Two results are nested here: the outer one is block_on's, the inner one that of the start
  // itself. The submit below is checked the same way.
  auto started = (*rt)->block_on((*engine)->start());
  if (!started || !*started) return 2;
  download::DownloadTask task;
  task.download_url = argv[2];
  task.resource_key = argv[3];
  task.expected_checksum = argv[4];
  task.expected_size = std::strtoull(argv[5], nullptr, 10);
  task.dest_dir = argv[1];
  auto submitted = (*rt)->block_on((*engine)->submit(task));
  if (!submitted || !*submitted) return 2;
  // Waits without a time limit for an end report. On return the engine is destroyed before the
  // runtime, being declared after it.
  return ended.get();
}
