// One file on loopback, fetched in the same run by curl and by the engine's own
// road (the resource manager's download: downloader, digest, install, seal) from
// the same stand-in over TLS:
//
//   BM_ReadyVsCurl   per round, back to back: curl -o of the file, then the
//                    engine from submission to its completion report and to the
//                    resource's Ready state. Counters (averages over the rounds):
//                      curl_ms, curl_sync_ms (curl, then its file flushed to
//                      disk), transfer_ms (until the stand-in has sent the last
//                      byte), ours_ms (downloaded, flushed to disk and checked),
//                      ready_ms,
//                      hash_ms (one SHA-256 pass over the same file),
//                      transfer_pace (curl_ms / transfer_ms, goal >= 0.95),
//                      pace (curl_ms / ours_ms: with the flush at completion),
//                      ready_budget_ms (curl_ms + hash_ms, goal: ready_ms below it).
//   BM_ResumeResent  the same file cut once at 40 %: counter resent_bytes, the
//                    body bytes the stand-in sent twice (goal 0), and ready_ms.
//
// The file is BENCH_DL_MIB MiB (256 by default; 1024 for the full-size figure),
// held once in memory by the stand-in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/contract/events.h"
#include "core/runtime/runtime.h"
#include "devcloud/download_routes.h"
#include "engine/download/download_engine.h"
#include "engine/host/event_sink.h"
#include "engine/models/integrity.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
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
using Clock = std::chrono::steady_clock;

// Each round of the comparison times curl, then a resource fetched through the manager, then a
// hash pass, all on one shared Stand. fetch_ready adds a new resource to the manifest, asks for it
// and blocks until its final state. Three observers note the moments on the way, measured from one
// start: SentWatch polls the server's log, TimedHandler stamps the completion report before
// passing it on, and ReadyWatch stamps the state event. The resume benchmark uses the same path
// with a cut queued on the server first.
std::size_t file_bytes() {
  static const std::size_t n = [] {
    const char* mib = std::getenv("BENCH_DL_MIB");
    // An unset variable, text without a leading number and 0 all give 0 here and so fall back to
    // 256. The shift turns MiB into bytes: 256 becomes 268435456.
    const std::size_t m = mib ? std::strtoull(mib, nullptr, 10) : 0;
    return (m > 0 ? m : 256) << 20;
  }();
  return n;
}

// The moment each resource reached Ready or Error.
struct ReadyWatch : host::EventSink {
  void emit(std::string_view name, const json::Value& payload) override {
    // Tested first because the fields read below belong to this event's payload.
    if (name != events::kResourceStateChanged) return;
    const std::string state = payload["new_state"]["state"].get<std::string>();
    if (state != "ready" && state != "error") return;
    std::lock_guard lock(m);
    // The second value tells ready from error. The entry is written under the lock that wait()
    // holds when it tests its condition, so the wake-up cannot slip in between.
    ends[payload["resource_id"].get<std::string>()] = {Clock::now(), state == "ready"};
    cv.notify_all();
  }
  // Returns at once if the event came before the call, because the condition looks at the map and
  // not at the notification. Empty means that no final state arrived within 300 seconds.
  std::optional<std::pair<Clock::time_point, bool>> wait(const std::string& id) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 300s, [&] { return ends.contains(id); });
    if (!ends.contains(id)) return std::nullopt;
    return ends[id];
  }
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::pair<Clock::time_point, bool>> ends;
};

// The resource manager's handler, noting when the downloader reported completion.
class TimedHandler final : public download::DownloadEventHandler {
 public:
  explicit TimedHandler(std::shared_ptr<resources::ResourceDownloadHandler> inner) : inner_(std::move(inner)) {}
  // Empty if the downloader has not reported this key complete. fetch_ready passes the resource's
  // id, so the download's key has to be that id.
  std::optional<Clock::time_point> completed(const std::string& key) {
    std::lock_guard lock(m_);
    auto it = completed_.find(key);
    if (it == completed_.end()) return std::nullopt;
    return it->second;
  }
  // Like the other forwarding methods this is no coroutine: it returns the inner handler's
  // awaitable, and the engine awaits that directly.
  boost::asio::awaitable<void> on_started(std::string k, std::uint64_t s, bool r) override {
    return inner_->on_started(std::move(k), s, r);
  }
  boost::asio::awaitable<void> on_progress(std::string k, download::DownloadProgress p) override {
    return inner_->on_progress(std::move(k), std::move(p));
  }
  // Not a coroutine either, so the time is taken at the call and not when the result is awaited.
  // The stamp comes before the inner handler gets the report, so it is in the map by the time that
  // handler's work leads to the ready state.
  boost::asio::awaitable<void> on_completed(std::string k, download::DownloadResult r) override {
    {
      // The block ends the lock before the inner handler is called, and the key is stored before
      // it is moved away.
      std::lock_guard lock(m_);
      completed_[k] = Clock::now();
    }
    return inner_->on_completed(std::move(k), std::move(r));
  }
  boost::asio::awaitable<void> on_failed(std::string k, std::string t, std::uint32_t a) override {
    return inner_->on_failed(std::move(k), std::move(t), a);
  }
  boost::asio::awaitable<void> on_cancelled(std::string k) override { return inner_->on_cancelled(std::move(k)); }
  boost::asio::awaitable<std::expected<download::UrlRefresh, download::DownloadError>> on_url_refresh_needed(
      std::string k) override {
    return inner_->on_url_refresh_needed(std::move(k));
  }
  boost::asio::awaitable<void> on_storage_error(std::string k, std::string t) override {
    return inner_->on_storage_error(std::move(k), std::move(t));
  }
  boost::asio::awaitable<void> on_worker_progress(std::string k, std::uint64_t d, std::uint64_t t) override {
    return inner_->on_worker_progress(std::move(k), d, t);
  }

 private:
  std::shared_ptr<resources::ResourceDownloadHandler> inner_;
  std::mutex m_;
  std::map<std::string, Clock::time_point> completed_;
};

// Keeps its own pointers to the watch and the handler that it hands to the manager and the engine,
// so that fetch_ready can ask them for their times afterwards.
struct Stand {
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::shared_ptr<devcloud::downloads::DownloadFiles> files;
  std::unique_ptr<runtime::Runtime> rt;
  std::filesystem::path dir;
  std::shared_ptr<ReadyWatch> watch = std::make_shared<ReadyWatch>();
  std::shared_ptr<resources::ResourceManagerCore> core;
  std::shared_ptr<resources::UrlManager> urls;
  std::shared_ptr<TimedHandler> handler;
  std::unique_ptr<download::DownloadEngine> engine;
  std::string bytes, digest;
  int next = 0;

  std::string port() const { return std::to_string(cloud->port()); }
  std::string url(const std::string& name) const { return "https://dl.kavrel.test:" + port() + "/downloads/" + name; }
  network::ClientBuilder builder() const {
    network::ClientBuilder b = network::client_builder();
    b.dns_resolver(dns::Resolver::make(std::make_shared<const LoopbackLookup>(), 2s, 250ms, 4s, "kavrel.test"))
        .ca_file(*cloud->ca_cert())
        .no_proxy();
    return b;
  }
};

// Built once, on the first call, before any timing loop. The server comes first because its port
// goes into the API address; the event sink is set before a download can start, so no state change
// is missed.
Stand& stand() {
  static Stand* s = [] {
    auto* st = new Stand();
    devcloud::testing::DevcloudOptions options;
    options.tls = true;
    // One certificate serves both hosts: the API address given to the manager, and the host the
    // file comes from.
    options.ca.dns_names = {"api.kavrel.test", "dl.kavrel.test"};
    auto cloud = devcloud::testing::start_devcloud(std::move(options));
    if (!cloud) std::abort();
    st->cloud.emplace(std::move(*cloud));
    st->files = devcloud::downloads::DownloadFiles::install(st->cloud->server());
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrel-bench-ready-XXXXXX").string();
    st->dir = ::mkdtemp(tmpl.data());
    st->bytes = bench_download::noise_bytes(file_bytes());
    st->files->put("model", st->bytes);
    // The unnamed stream is destroyed, and the file closed, at the end of the statement, so the
    // hash below reads all of it.
    std::ofstream(st->dir / "model.bin", std::ios::binary) << st->bytes;
    st->digest = models::integrity::hash_file(st->dir / "model.bin").value();
    runtime::RuntimeOptions ro;
    ro.name = "bench-ready";
    ro.worker_threads = 4;
    st->rt = std::move(runtime::Runtime::create(ro).value());
    const std::string api = "https://api.kavrel.test:" + st->port();
    st->core = std::make_shared<resources::ResourceManagerCore>(
        resources::ResourceManagerConfig{st->dir / "base", api, 30, true},
        resources::ManagerFolders{st->dir / "share" / "kavrel", false}, *st->rt);
    if (!st->core->store().load()) std::abort();
    st->core->set_event_sink(st->watch);
    st->urls = std::make_shared<resources::UrlManager>(*st->rt, st->builder().build().value(), api, 30);
    st->handler = std::make_shared<TimedHandler>(
        std::make_shared<resources::ResourceDownloadHandler>(*st->core, *st->rt, st->urls, std::nullopt));
    auto config = download::DownloadConfig::with_defaults(st->dir / "downloads");
    config.initial_backoff_ms = 10;
    config.max_backoff_ms = 10;
    st->engine = std::move(download::DownloadEngine::create(*st->rt, config, st->handler, st->builder()).value());
    if (!st->rt->block_on(st->engine->start())) std::abort();
    return st;
  }();
  return *s;
}

// Times in milliseconds since the request. They stay 0 when ok is false; sent_ms also stays 0 in a
// good round if the watch did not catch the end of the transfer.
struct Fetched {
  double sent_ms = 0, ours_ms = 0, ready_ms = 0;
  bool ok = false;
};

// Notes when the stand-in has put the whole file on the wire for the engine
// (the end of the transfer as the server sees it), polling its log.
class SentWatch {
 public:
  // `before` is the log's length at the start, so curl's response and earlier rounds are passed
  // over. The thread reads the files by reference, so they must outlive this object.
  SentWatch(const devcloud::downloads::DownloadFiles& files, std::size_t before)
      : thread_([this, &files, before](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto log = files.log();
            // Looks for a response that was sent whole and reaches the file's end. After a cut at
            // 40 % of 256 MiB, the rest starts at 107374182 and is 161061274 long, which adds up
            // to 268435456. A response that was cut has sent less than its length and does not
            // match.
            for (std::size_t i = before; i < log.size(); ++i)
              if (log[i].finished && log[i].body_sent == log[i].body_length &&
                  log[i].offset + log[i].body_length == file_bytes()) {
                at_ = Clock::now();
                return;
              }
            // Sets the precision: the moment can be noted about 2 ms late, plus the time to copy
            // the log.
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  // Joining first makes the thread's write to at_ visible here without a lock. It can be called
  // once only, as a second join would throw. Empty if the thread was stopped before it saw the
  // end.
  std::optional<Clock::time_point> at() {
    thread_.request_stop();
    thread_.join();
    return at_;
  }

 private:
  // Must stay above thread_: it is then initialized before the thread can write to it, and
  // destroyed after the thread has been joined.
  std::optional<Clock::time_point> at_;
  // Its destructor requests a stop and joins, which ends the polling when fetch_ready returns
  // early without calling at().
  std::jthread thread_;
};

// One resource through the manager's own download, timed from the request.
Fetched fetch_ready(Stand& s) {
  // A new id each round, so the manager has no finished resource under it and the maps of both
  // watchers hold no older entry.
  const std::string id = "asr/bench-model-" + std::to_string(s.next++);
  resources::ResourceMetadata e;
  e.id = id;
  e.category = resources::ResourceCategory::Asr;
  e.display_name = id;
  e.version = "1.0.0";
  e.size_bytes = s.bytes.size();
  e.sha256 = s.digest;
  e.url_config = resources::CdnUrl{s.url("model")};
  // Starts from the current manifest, or an empty one, and puts it back with the entry added, so
  // that earlier entries are kept.
  auto m = s.core->manifest().value_or(resources::ResourceManifest::empty());
  m.resources[id] = e;
  s.core->set_manifest(m);
  // Created before the clock starts, so neither copying the log for its length nor starting the
  // thread counts as download time.
  SentWatch sent(*s.files, s.files->log().size());
  const auto start = Clock::now();
  auto asked = s.rt->block_on(resources::download_resource(*s.core, *s.urls, s.engine.get(), id));
  Fetched out;
  // The outer result fails when the task itself failed, the inner one when the request was
  // refused. Success means only that the download was asked for; its end comes through the watch.
  if (!asked || !*asked) {
    std::fprintf(stderr, "%s not asked for: %s\n", id.c_str(), asked ? asked->error().text().c_str() : "task failed");
    return out;
  }
  const auto end = s.watch->wait(id);
  const auto completed = s.handler->completed(id);
  if (!end || !end->second || !completed) {
    // After a timeout the state need not be an error; get_if then gives null and the message says
    // so.
    const auto state = s.core->get_resource(id);
    const auto* error = std::get_if<ops::records::StateError>(&state);
    std::fprintf(stderr, "%s did not become ready: %s\n", id.c_str(), error ? error->message.c_str() : "no error");
    return out;
  }
  out.ok = true;
  if (const auto done = sent.at()) out.sent_ms = std::chrono::duration<double, std::milli>(*done - start).count();
  out.ours_ms = std::chrono::duration<double, std::milli>(*completed - start).count();
  out.ready_ms = std::chrono::duration<double, std::milli>(end->first - start).count();
  // Room for the next round.
  std::filesystem::remove_all(s.core->storage_layout(e));
  return out;
}

// curl -o of the file; with `synced` also the time its data then takes to reach
// the disk (the downloader flushes a finished file before it reports it).
std::pair<double, double> curl_ms(Stand& s) {
  // One fetch gives both figures, and the second includes the first: 400 ms of curl and 150 ms of
  // flushing return {400, 550}. A failure of either process returns -1 for both, which
  // BM_ReadyVsCurl tests.
  const std::string out = (s.dir / "curl.bin").string();
  const std::string resolve = "dl.kavrel.test:" + s.port() + ":127.0.0.1";
  const auto start = Clock::now();
  const int rc = run_process({"curl", "-sS", "--fail", "-o", out, "--cacert", s.cloud->ca_cert()->string(), "--resolve",
                              resolve, s.url("model")});
  const auto fetched = Clock::now();
  const int synced = run_process({"sync", "--data", out});
  const auto flushed = Clock::now();
  std::filesystem::remove(out);
  if (rc != 0 || synced != 0) return {-1, -1};
  return {std::chrono::duration<double, std::milli>(fetched - start).count(),
          std::chrono::duration<double, std::milli>(flushed - start).count()};
}

// Only the time matters, so the digest is dropped.
double hash_ms(Stand& s) {
  const auto start = Clock::now();
  (void)models::integrity::hash_file(s.dir / "model.bin");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ReadyVsCurl(benchmark::State& state) {
  Stand& s = stand();
  double curl = 0, curl_synced = 0, sent = 0, ours = 0, ready = 0, hash = 0;
  for (auto _ : state) {
    const auto [c, cs] = curl_ms(s);
    const Fetched f = fetch_ready(s);
    if (c < 0 || !f.ok) {
      state.SkipWithError("a download failed");
      break;
    }
    curl += c;
    curl_synced += cs;
    sent += f.sent_ms;
    ours += f.ours_ms;
    ready += f.ready_ms;
    hash += hash_ms(s);
    // Manual time is given in seconds. Only the engine's time to ready is reported as the
    // benchmark's time; curl and the hash pass appear just in the counters.
    state.SetIterationTime(f.ready_ms / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["curl_ms"] = curl / n;
  state.counters["curl_sync_ms"] = curl_synced / n;
  state.counters["ours_ms"] = ours / n;
  state.counters["ready_ms"] = ready / n;
  state.counters["hash_ms"] = hash / n;
  state.counters["transfer_ms"] = sent / n;
  // A ratio of sums, not a mean of ratios, so slow rounds weigh more: curl at 400 and 600 ms
  // against transfers of 500 and 400 ms gives 1000 / 900, about 1.11, where the mean would be
  // 1.15. Shows 0 if no transfer end was seen.
  state.counters["transfer_pace"] = sent > 0 ? curl / sent : 0;
  state.counters["pace"] = ours > 0 ? curl / ours : 0;
  state.counters["ready_budget_ms"] = (curl + hash) / n;
  state.counters["MiB"] = static_cast<double>(file_bytes() >> 20);
}
BENCHMARK(BM_ReadyVsCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ResumeResent(benchmark::State& state) {
  Stand& s = stand();
  double resent = 0, ready = 0;
  for (auto _ : state) {
    // Leaves only this fetch's responses to add up below. fetch_ready then starts its watch from
    // an empty log.
    s.files->clear_log();
    // Multiplied before the division, as 2 / 5 alone would be 0 in integers. For 256 MiB the cut
    // comes after 107374182 bytes.
    s.files->push("model", devcloud::downloads::Step{.cut_after = s.bytes.size() * 2 / 5});
    const Fetched f = fetch_ready(s);
    if (!f.ok) {
      state.SkipWithError("the resumed download failed");
      break;
    }
    std::uint64_t sent = 0;
    for (const auto& served : s.files->log()) sent += served.body_sent;
    // Reached only after a successful fetch, for which the server has sent every byte at least
    // once, so the unsigned difference does not wrap. An exact resume gives 107374182 + 161061274
    // - 268435456 = 0.
    resent += static_cast<double>(sent - s.bytes.size());
    ready += f.ready_ms;
    state.SetIterationTime(f.ready_ms / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["resent_bytes"] = resent / n;
  state.counters["ready_ms"] = ready / n;
}
BENCHMARK(BM_ResumeResent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The manager's base and share folders, the engine's folder and the disk copy all lie under this
  // one, so a single call removes them.
  std::filesystem::remove_all(stand().dir);
  return 0;
}
