// Download throughput on loopback over TLS against curl fetching the same file
// in the same run; body bytes the stand-in sends again after cut connections;
// SHA-256 verification against sha256sum on the same file.
//
//   BM_Download/ours     the engine end to end: transfer, flushes, digest check
//   BM_Download/curl     curl -o on the same file system
//   BM_ResentAfterCut    counter resent_bytes: body bytes sent twice over two cuts
//   BM_Verify/ours, BM_Verify/sha256sum
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "core/runtime/runtime.h"
#include "devcloud/download_routes.h"
#include "engine/download/download_engine.h"
#include "engine/download/event_handler.h"
#include "engine/download/verification.h"
#include "network/dns/lookup.h"
#include "network/dns/resolver.h"
#include "network/http_client.h"
#include "bench/download/bench_support.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace {

using namespace kavrel;
using bench_download::LoopbackLookup;
using bench_download::run_process;
using namespace std::chrono_literals;

// Benchmarks share one Stand, built by the first call to stand(): a TLS server on loopback that
// holds the file in memory, a copy on disk, and a runtime with a started engine. For the engine,
// run_download submits a task and blocks on a future that Handler fulfils when a callback reports
// the end. For the comparisons, child processes fetch from the same server or hash the same copy,
// and only their exit codes are checked. Each round deletes what it fetched, so the next one
// starts without it, and main removes the whole folder last.
constexpr std::size_t kFileBytes = std::size_t{256} << 20;

// Tells the bench when a download ended.
class Handler final : public download::DownloadEventHandler {
 public:
  std::mutex m;
  // Keyed by the task's resource_key. Entries stay after a download ends, and a promise gives out
  // one future and takes one value, so a key can serve for one download only.
  std::map<std::string, std::promise<bool>> ends;
  // Both this and end() create the promise through operator[], so a result set first would be kept
  // for the future. A second call with the same key throws std::future_error.
  std::future<bool> expect(const std::string& key) {
    std::lock_guard lock(m);
    return ends[key].get_future();
  }
  // Called from the engine's callbacks while the benchmark thread waits; setting the value wakes
  // done.get() in run_download.
  void end(const std::string& key, bool ok) {
    std::lock_guard lock(m);
    ends[key].set_value(ok);
  }
  boost::asio::awaitable<void> on_started(std::string, std::uint64_t, bool) override { co_return; }
  boost::asio::awaitable<void> on_progress(std::string, download::DownloadProgress) override { co_return; }
  boost::asio::awaitable<void> on_completed(std::string key, download::DownloadResult) override {
    end(key, true);
    co_return;
  }
  boost::asio::awaitable<void> on_failed(std::string key, std::string, std::uint32_t) override {
    end(key, false);
    co_return;
  }
  boost::asio::awaitable<void> on_cancelled(std::string key) override {
    end(key, false);
    co_return;
  }
  // The bench has one fixed address for each file and no fresh one to offer, so the answer is an
  // error that carries the key.
  boost::asio::awaitable<std::expected<download::UrlRefresh, download::DownloadError>> on_url_refresh_needed(
      std::string key) override {
    co_return std::unexpected(download::DownloadError::of(download::DownloadError::Kind::InternalError, key));
  }
  boost::asio::awaitable<void> on_storage_error(std::string, std::string) override { co_return; }
  boost::asio::awaitable<void> on_worker_progress(std::string, std::uint64_t, std::uint64_t) override { co_return; }
};

struct Stand {
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<devcloud::downloads::DownloadFiles> files;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<Handler> handler = std::make_shared<Handler>();
  std::unique_ptr<download::DownloadEngine> engine;
  std::filesystem::path dir;
  std::string bytes;
  std::string digest;
  int next = 0;

  // The host has to be the name the certificate is issued for in stand(), since TLS checks it; the
  // port is known only once the server runs.
  std::string url(const std::string& name) const {
    return "https://dl.kavrel.test:" + std::to_string(cloud->port()) + "/downloads/" + name;
  }
};

// The static's initializer runs once. Benchmarks call this before their timing loop, so the setup
// is not measured. The object is not deleted, so no destructor of it runs at exit.
Stand& stand() {
  static Stand* s = [] {
    auto* st = new Stand();
    devcloud::testing::DevcloudOptions options;
    options.tls = true;
    options.ca.dns_names = {"dl.kavrel.test"};
    auto cloud = devcloud::testing::start_devcloud(std::move(options));
    if (!cloud) std::abort();
    st->cloud.emplace(std::move(*cloud));
    st->files = devcloud::downloads::DownloadFiles::install(st->cloud->server());
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrel-bench-dl-XXXXXX").string();
    // mkdtemp writes the generated name over the six X's in the string's own buffer, which is why
    // the template is a mutable string.
    st->dir = ::mkdtemp(tmpl.data());
    st->bytes = bench_download::noise_bytes(kFileBytes);
    st->files->put("model", st->bytes);
    // The temporary stream closes at the end of this statement, which puts the last buffered bytes
    // in the file before the next line hashes it.
    std::ofstream(st->dir / "model.bin", std::ios::binary) << st->bytes;
    st->digest = download::sha256_file(st->dir / "model.bin").value();
    runtime::RuntimeOptions ro;
    ro.name = "bench-dl";
    ro.worker_threads = 4;
    st->rt = std::move(runtime::Runtime::create(ro).value());
    network::ClientBuilder b = network::client_builder();
    b.dns_resolver(dns::Resolver::make(std::make_shared<const LoopbackLookup>(), 2s, 250ms, 4s, "kavrel.test"))
        .ca_file(*st->cloud->ca_cert())
        .no_proxy();
    auto config = download::DownloadConfig::with_defaults(st->dir / "downloads");
    // Replaces the default progress interval for a run; text that does not start with a number
    // gives 0.
    if (const char* interval = std::getenv("BENCH_PROGRESS_MS")) config.progress_interval_ms = std::strtoull(interval, nullptr, 10);
    config.initial_backoff_ms = 10;
    config.max_backoff_ms = 10;
    st->engine = std::move(download::DownloadEngine::create(*st->rt, config, st->handler, b).value());
    (void)st->rt->block_on(st->engine->start());
    return st;
  }();
  return *s;
}

// Runs one download to its end on the calling thread. The number from next makes the key new each
// time, as Handler's promises require.
bool run_download(Stand& s, const std::string& name, std::uint64_t size, const std::string& digest) {
  download::DownloadTask task;
  task.resource_key = "bench/" + name + "-" + std::to_string(s.next++);
  task.download_url = s.url(name);
  task.expected_checksum = digest;
  task.expected_size = size;
  task.dest_dir = s.dir;
  auto done = s.handler->expect(task.resource_key);
  auto submitted = s.rt->block_on(s.engine->submit(task));
  // The outer result is that of the task run on the runtime, the inner one the engine's own answer
  // to the submission. Waiting after either failed could block for good, as no callback need
  // follow.
  if (!submitted || !*submitted) return false;
  const bool ok = done.get();
  // ResumeManager gets the same folder as the engine's config, so it yields the path the engine
  // used. A file that is not there is no error.
  std::filesystem::remove(download::ResumeManager(s.dir / "downloads").partial_path(task.resource_key));
  return ok;
}

void BM_Download_Ours(benchmark::State& state) {
  Stand& s = stand();
  for (auto _ : state)
    if (!run_download(s, "model", kFileBytes, s.digest)) state.SkipWithError("download failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// The work happens on the runtime's threads while this one waits, so its CPU time would make the
// throughput look far too high; wall time counts instead.
BENCHMARK(BM_Download_Ours)->Name("BM_Download/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Download_Curl(benchmark::State& state) {
  Stand& s = stand();
  const std::string out = (s.dir / "curl.bin").string();
  const std::string resolve = "dl.kavrel.test:" + std::to_string(s.cloud->port()) + ":127.0.0.1";
  for (auto _ : state) {
    if (run_process({"curl", "-sS", "--fail", "-o", out, "--cacert", s.cloud->ca_cert()->string(), "--resolve", resolve,
                     s.url("model")}) != 0)
      state.SkipWithError("curl failed");
    std::filesystem::remove(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Download_Curl)->Name("BM_Download/curl")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// curl, then the file's data flushed to disk, as the downloader does before it reports completion.
void BM_Download_CurlSynced(benchmark::State& state) {
  Stand& s = stand();
  const std::string out = (s.dir / "curl.bin").string();
  const std::string resolve = "dl.kavrel.test:" + std::to_string(s.cloud->port()) + ":127.0.0.1";
  for (auto _ : state) {
    // The sync runs only if curl succeeded, and the time includes starting both processes.
    if (run_process({"curl", "-sS", "--fail", "-o", out, "--cacert", s.cloud->ca_cert()->string(), "--resolve", resolve,
                     s.url("model")}) != 0 ||
        run_process({"sync", "--data", out}) != 0)
      state.SkipWithError("curl failed");
    std::filesystem::remove(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Download_CurlSynced)->Name("BM_Download/curl+sync")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Two cuts in a 64 MiB download: the body bytes the stand-in sent more than once.
void BM_ResentAfterCut(benchmark::State& state) {
  Stand& s = stand();
  const std::string part = s.bytes.substr(0, std::size_t{64} << 20);
  // Stored under its own name, so the cuts pushed for it below stay apart from the file the other
  // benchmarks fetch.
  s.files->put("cut", part);
  const std::string digest = [&] {
    std::ofstream(s.dir / "cut.bin", std::ios::binary) << part;
    return download::sha256_file(s.dir / "cut.bin").value();
  }();
  std::uint64_t resent = 0;
  for (auto _ : state) {
    // The log is summed below, so it must hold this iteration's responses only.
    s.files->clear_log();
    s.files->push("cut", devcloud::downloads::Step{.cut_after = 20u << 20});
    s.files->push("cut", devcloud::downloads::Step{.cut_after = 17u << 20});
    if (!run_download(s, "cut", part.size(), digest)) state.SkipWithError("download failed");
    std::uint64_t sent = 0;
    for (const auto& served : s.files->log()) sent += served.body_sent;
    // An exact resume sends 20, 17 and 27 MiB, together 64, and adds 0. Going back 1 MiB after one
    // cut would make it 65 and add 1048576.
    resent += sent - part.size();
  }
  state.counters["resent_bytes"] = benchmark::Counter(static_cast<double>(resent), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ResentAfterCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Verify_Ours(benchmark::State& state) {
  Stand& s = stand();
  for (auto _ : state)
    if (!download::verify_file(s.dir / "model.bin", s.digest, download::kVerifyReadSize, download::kVerifyProgressStep))
      state.SkipWithError("digest mismatch");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Verify_Ours)->Name("BM_Verify/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Verify_Sha256sum(benchmark::State& state) {
  Stand& s = stand();
  const std::string file = (s.dir / "model.bin").string();
  // The argument after the script becomes $0, and its quotes keep a path with spaces whole. The
  // digest is discarded, not compared.
  for (auto _ : state)
    if (run_process({"sh", "-c", "sha256sum \"$0\" > /dev/null", file}) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Verify_Sha256sum)->Name("BM_Verify/sha256sum")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the disk copy, the engine's folder and the other files the rounds left. It runs after
  // the report, once no benchmark needs them.
  std::filesystem::remove_all(stand().dir);
  return 0;
}
