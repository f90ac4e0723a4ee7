/*
 * Builds the surroundings of a download test and records what the downloader reports. start_road
 * makes the folder, the TLS server and the runtime; the Road then hands out engines and tasks that
 * fit them, with names resolved to loopback and the server's CA accepted. Engine coroutines feed
 * RecordingHandler while the test thread waits on it, so its reports, results and refresh answer
 * share one mutex. Tests serve the bytes they pass to task(), submit the task, and then wait for
 * its end by key.
 */
#include "tests/engine/download/download_fixture.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "network/dns/lookup.h"
#include "network/dns/resolver.h"

namespace kavrel::download::testing {

using namespace std::chrono_literals;
using devcloud::testing::kWait;

// The lock is released before the wake-up, so a woken waiter can take it at once. All waiters are
// woken because each may look for another key or kind.
void RecordingHandler::add(Report r) {
  {
    std::lock_guard lock(m_);
    reports_.push_back(std::move(r));
  }
  cv_.notify_all();
}

boost::asio::awaitable<void> RecordingHandler::on_started(std::string key, std::uint64_t size, bool resumed) {
  add({"started", key, size, resumed, {}});
  co_return;
}
boost::asio::awaitable<void> RecordingHandler::on_progress(std::string key, DownloadProgress p) {
  add({"progress", key, p.downloaded_bytes, p.resumed, {}});
  co_return;
}
// The result is stored before the report is added. A test woken by the "completed" report can
// therefore call result() at once and find it.
boost::asio::awaitable<void> RecordingHandler::on_completed(std::string key, DownloadResult r) {
  {
    std::lock_guard lock(m_);
    results_[key] = r;
  }
  add({"completed", key, r.bytes_downloaded, r.resumed, {}});
  co_return;
}
boost::asio::awaitable<void> RecordingHandler::on_failed(std::string key, std::string text, std::uint32_t attempts) {
  add({"failed", key, attempts, false, text});
  co_return;
}
boost::asio::awaitable<void> RecordingHandler::on_cancelled(std::string key) {
  add({"cancelled", key, 0, false, {}});
  co_return;
}
// An answer given to set_refresh is used up by one request: after a single call the first request
// gets it and the second gets the error. The report is added before the lock is taken, since add()
// locks the same mutex.
boost::asio::awaitable<std::expected<UrlRefresh, DownloadError>> RecordingHandler::on_url_refresh_needed(std::string key) {
  add({"refresh", key, 0, false, {}});
  std::optional<UrlRefresh> fresh;
  {
    std::lock_guard lock(m_);
    fresh = std::exchange(refresh_, std::nullopt);
  }
  if (fresh) co_return *fresh;
  co_return std::unexpected(DownloadError::of(DownloadError::Kind::InternalError, "URL refresh not implemented for " + key));
}
// Storage errors leave no report, so wait_for cannot see them.
boost::asio::awaitable<void> RecordingHandler::on_storage_error(std::string, std::string) { co_return; }
boost::asio::awaitable<void> RecordingHandler::on_worker_progress(std::string key, std::uint64_t done, std::uint64_t) {
  add({"verifying", key, done, false, {}});
  co_return;
}

// The predicate runs before the first sleep, so a report that came earlier counts too. The oldest
// match is copied out under the lock, as the vector may move its elements later; on timeout the
// result is empty.
std::optional<Report> RecordingHandler::wait_for(const std::string& key, const std::string& kind) {
  std::unique_lock lock(m_);
  std::optional<Report> found;
  cv_.wait_for(lock, kWait * 3, [&] {
    for (const auto& r : reports_)
      if (r.key == key && r.kind == kind) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

// Reports are never cleared, so this finds the first end of the key. When the same key is
// downloaded twice with one handler, the second wait returns the first end at once.
std::optional<Report> RecordingHandler::wait_end(const std::string& key) {
  std::unique_lock lock(m_);
  std::optional<Report> found;
  cv_.wait_for(lock, kWait * 3, [&] {
    for (const auto& r : reports_)
      if (r.key == key && (r.kind == "completed" || r.kind == "failed" || r.kind == "cancelled")) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<Report> RecordingHandler::reports(const std::string& key) const {
  std::lock_guard lock(m_);
  std::vector<Report> out;
  for (const auto& r : reports_)
    if (r.key == key) out.push_back(r);
  return out;
}

std::optional<DownloadResult> RecordingHandler::result(const std::string& key) const {
  std::lock_guard lock(m_);
  auto it = results_.find(key);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

// An empty value withdraws an answer not yet used.
void RecordingHandler::set_refresh(std::optional<UrlRefresh> fresh) {
  std::lock_guard lock(m_);
  refresh_ = std::move(fresh);
}

namespace {

// Every name under the test domain is this machine; nothing else resolves.
class LoopbackLookup final : public dns::Lookup {
 public:
  // The leading dot is part of the match: "dl.kavrel.test" resolves, plain "kavrel.test" does not.
  dns::LookupResult system(const std::string& host, std::stop_token) const override {
    if (host.ends_with(".kavrel.test"))
      return dns::AddressList{{*dns::IpAddress::parse("127.0.0.1"), 0}};
    return std::unexpected(dns::LookupError::other("Name or service not known"));
  }
  dns::LookupResult fallback(const std::string&, std::stop_token) const override {
    return std::unexpected(dns::LookupError::other("no fallback in this test"));
  }
};

}  // namespace

std::string Road::url(const std::string& name, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(cloud.port()) + "/downloads/" + name;
}

// Proxy settings are left out so that requests go straight to the loopback server. Dereferencing
// ca_cert() relies on the TLS that start_road asks for.
network::ClientBuilder Road::builder() const {
  auto resolver = dns::Resolver::make(std::make_shared<const LoopbackLookup>(), 2s, 250ms, 4s, "kavrel.test");
  network::ClientBuilder b = network::client_builder();
  b.dns_resolver(std::move(resolver)).ca_file(*cloud.ca_cert()).no_proxy();
  return b;
}

// With the delay doubling on each retry, the waits before jitter are 20, 40, 80, 160 and then 200
// ms.
DownloadConfig Road::config() const {
  DownloadConfig c = DownloadConfig::with_defaults(downloads_dir());
  c.initial_backoff_ms = 20;
  c.max_backoff_ms = 200;
  c.read_timeout_ms = 1500;
  c.progress_interval_ms = 20;
  return c;
}

// Failures are recorded without ending the test, so callers have to check for null. Engines of one
// Road share its handler, and with it the recorded reports.
std::unique_ptr<DownloadEngine> Road::engine(DownloadConfig c) {
  auto e = DownloadEngine::create(*rt, std::move(c), handler, builder());
  if (!e) {
    ADD_FAILURE() << e.error().text();
    return nullptr;
  }
  auto started = rt->block_on((*e)->start());
  if (!started || !*started) {
    ADD_FAILURE() << "the engine did not start";
    return nullptr;
  }
  return std::move(*e);
}

// Checksum and size come from `bytes`, so the server has to serve exactly these under `name` for
// the download to succeed.
DownloadTask Road::task(const std::string& key, const std::string& name, const std::string& bytes) const {
  DownloadTask t;
  t.resource_key = key;
  t.download_url = url(name);
  t.expected_checksum = sha256_hex(bytes);
  t.expected_size = bytes.size();
  t.dest_dir = dir.path() / "store";
  return t;
}

std::unique_ptr<Road> start_road() {
  auto made = kavrel::testing::TempDir::create("kavrel-download-");
  if (!made) {
    ADD_FAILURE() << made.error();
    return nullptr;
  }
  devcloud::testing::DevcloudOptions options;
  options.tls = true;
  // The certificate covers just these names. Another host under the test domain would resolve to
  // loopback but fail the TLS name check.
  options.ca.dns_names = {"localhost", "dl.kavrel.test", "cdn.kavrel.test"};
  auto cloud = devcloud::testing::start_devcloud(std::move(options));
  if (!cloud) {
    ADD_FAILURE() << cloud.error();
    return nullptr;
  }
  runtime::RuntimeOptions ro;
  ro.name = "download-test";
  ro.worker_threads = 2;
  auto rt = runtime::Runtime::create(ro);
  if (!rt) {
    ADD_FAILURE() << "no runtime";
    return nullptr;
  }
  // The values follow the field order of Road. `files` starts as null and is installed afterwards,
  // on the server of the handle that has reached its final place.
  auto road = std::unique_ptr<Road>(new Road{std::move(*rt), std::move(*cloud), nullptr, std::move(*made)});
  road->files = devcloud::downloads::DownloadFiles::install(road->cloud.server());
  return road;
}

// A xorshift generator gives the low byte of each state, so the same seed repeats the same bytes
// and a shorter result is a prefix of a longer one. The state must not start at zero, which a seed
// equal to the constant would cause, because zero stays zero.
std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

// Each byte gives its high half first: 0xba becomes "ba". The result is 64 lower-case digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace kavrel::download::testing
