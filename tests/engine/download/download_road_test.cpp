// The downloader against the real stand-in on 127.0.0.1 over TLS: partial files
// in every state a package manager's suite tries, with Content-Length and
// chunked replies; cuts, stalls, statuses, redirects, address refresh, and two
// downloads at once. The stand-in's download log tells what went over the wire.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/download/resume.h"
#include "tests/engine/download/download_fixture.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/user_token.h"

namespace kavrel::download::testing {
namespace {

using namespace std::chrono_literals;
using devcloud::downloads::Served;
using devcloud::downloads::Step;
using Kind = DownloadError::Kind;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// "200", "206@4096" (status and the Range start asked for), one per request.
std::vector<std::string> wire(const std::vector<Served>& log) {
  std::vector<std::string> out;
  for (const auto& s : log) {
    std::string w = std::to_string(s.status);
    if (s.range) w += "@" + s.range->substr(6, s.range->size() - 7);
    out.push_back(w);
  }
  return out;
}

class DownloadRoadTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    road = start_road();
    ASSERT_TRUE(road);
    road->files->set_chunked(GetParam());
  }
  std::unique_ptr<Road> road;
};

INSTANTIATE_TEST_SUITE_P(Replies, DownloadRoadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Chunked" : "ContentLength"; });

// What lies in the downloads folder before the download starts.
struct Partial {
  std::size_t file_bytes = 0;      // bytes of the partial file
  bool corrupt = false;            // those bytes differ from the resource
  std::optional<std::uint64_t> vouched;  // the record's bytes_downloaded; none: no record
  std::optional<std::string> etag = "";  // "": the served ETag; none: the record has none
};

TEST_P(DownloadRoadTest, PartialFilesInEveryState) {
  constexpr std::size_t kSize = 300 * 1024;
  constexpr std::size_t kHalf = 100 * 1024;
  struct Case {
    const char* name;
    std::optional<Partial> partial;
    std::vector<Step> script;
    std::vector<std::string> requests;  // what the stand-in saw
    bool resumed;                       // the attempt that completed continued a partial file
  };
  const std::string half = std::to_string(kHalf);
  const std::vector<Case> cases = {
      {"no partial", std::nullopt, {}, {"200"}, false},
      {"valid partial", Partial{kHalf, false, kHalf}, {}, {"206@" + half}, true},
      // The digest check fails on the finished file, which is then complete and dropped: a clean restart.
      {"corrupt partial", Partial{kHalf, true, kHalf}, {}, {"206@" + half, "200"}, false},
      {"server says the file is complete", Partial{kHalf, false, kHalf}, {Step{.status = 416}}, {"416@" + half, "200"}, false},
      // Only what the record vouches for is continued.
      {"partial larger than the file", Partial{kSize + 100, false, kHalf}, {}, {"206@" + half}, true},
      {"server ignores Range", Partial{kHalf, false, kHalf}, {Step{.ignore_range = true}}, {"200@" + half, "200"}, false},
      {"partial without a validator", Partial{kHalf, false, kHalf, std::nullopt}, {}, {"200"}, false},
      {"resource changed since", Partial{kHalf, false, kHalf, "\"older\""}, {}, {"412@" + half, "200"}, false},
      {"orphan partial", Partial{kHalf, false, std::nullopt}, {}, {"200"}, false},
      // A 206 that does not start where it was asked to is never appended.
      {"range answer from elsewhere", Partial{kHalf, false, kHalf}, {Step{.range_from_start = true}},
       {"206@" + half, "200"}, false},
  };
  auto engine = road->engine();
  ASSERT_TRUE(engine);
  ResumeManager store(road->downloads_dir());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "asr/case-" + std::to_string(n);
    const std::string name = "file-" + std::to_string(n++);
    const std::string bytes = pattern_bytes(kSize, static_cast<unsigned>(n));
    road->files->put(name, bytes);
    for (const auto& s : c.script) road->files->push(name, s);
    const DownloadTask task = road->task(key, name, bytes);
    if (c.partial) {
      ASSERT_TRUE(store.ensure_dir().has_value());
      std::string on_disk = c.partial->corrupt ? pattern_bytes(c.partial->file_bytes, 999) : bytes + std::string(200, 'z');
      on_disk.resize(c.partial->file_bytes);
      write_all(store.partial_path(key), on_disk);
      if (c.partial->vouched) {
        auto record = ResumeMetadata::for_task(task);
        record.bytes_downloaded = *c.partial->vouched;
        if (c.partial->etag) record.etag = c.partial->etag->empty() ? road->files->etag(name) : *c.partial->etag;
        ASSERT_TRUE(store.save_metadata(record).has_value());
      }
    }
    road->files->clear_log();
    auto submitted = road->rt->block_on(engine->submit(task));
    ASSERT_TRUE(submitted && *submitted);
    auto end = road->handler->wait_end(key);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, "completed") << end->text;
    auto result = road->handler->result(key);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->resumed, c.resumed);
    EXPECT_TRUE(read_all(*result->path) == bytes) << "the file differs from the served bytes";
    EXPECT_FALSE(std::filesystem::exists(store.meta_path(key)));
    EXPECT_EQ(wire(road->files->log()), c.requests);
  }
}

// A connection cut twice mid-body: each new attempt asks for exactly the bytes
// that had not arrived, so nothing is sent twice.
TEST_P(DownloadRoadTest, CutTwiceResumesWhereTheBytesEnded) {
  const std::string bytes = pattern_bytes(2 * 1024 * 1024, 7);
  road->files->put("big", bytes);
  road->files->push("big", Step{.cut_after = 700 * 1024});
  road->files->push("big", Step{.cut_after = 500 * 1024});
  auto engine = road->engine();
  ASSERT_TRUE(engine);
  auto submitted = road->rt->block_on(engine->submit(road->task("asr/big", "big", bytes)));
  ASSERT_TRUE(submitted && *submitted);
  auto end = road->handler->wait_end("asr/big");
  ASSERT_TRUE(end);
  ASSERT_EQ(end->kind, "completed") << end->text;
  EXPECT_TRUE(read_all(*road->handler->result("asr/big")->path) == bytes) << "the file differs from the served bytes";
  const auto log = road->files->log();
  EXPECT_EQ(wire(log), (std::vector<std::string>{"200", "206@716800", "206@1228800"}));
  std::uint64_t sent = 0;
  for (const auto& s : log) sent += s.body_sent;
  EXPECT_EQ(sent, bytes.size());
}

// A body that stops mid-way ends the attempt after the read limit; the bytes it
// brought keep the retry budget whole and the next attempt continues.
TEST_P(DownloadRoadTest, StallEndsTheAttemptAndTheNextContinues) {
  const std::string bytes = pattern_bytes(400 * 1024, 8);
  road->files->put("slow", bytes);
  road->files->push("slow", Step{.stall_after = 128 * 1024, .stall_for = 4s});
  auto config = road->config();
  config.max_retries = 0;  // only a stall that brought bytes may be retried
  auto engine = road->engine(config);
  ASSERT_TRUE(engine);
  auto submitted = road->rt->block_on(engine->submit(road->task("asr/slow", "slow", bytes)));
  ASSERT_TRUE(submitted && *submitted);
  auto end = road->handler->wait_end("asr/slow");
  ASSERT_TRUE(end);
  ASSERT_EQ(end->kind, "completed") << end->text;
  EXPECT_EQ(wire(road->files->log()), (std::vector<std::string>{"200", "206@131072"}));
}

}  // namespace

class DownloadEngineRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road = start_road();
    ASSERT_TRUE(road);
  }
  std::unique_ptr<Road> road;
  Report run(DownloadEngine& engine, const DownloadTask& task) {
    auto submitted = road->rt->block_on(engine.submit(task));
    EXPECT_TRUE(submitted && *submitted);
    auto end = road->handler->wait_end(task.resource_key);
    EXPECT_TRUE(end);
    return end.value_or(Report{});
  }
};

TEST_F(DownloadEngineRoadTest, StatusesRetriesAndRefresh) {
  const std::string bytes = pattern_bytes(64 * 1024, 3);
  road->files->put("busy", bytes);
  road->files->push("busy", Step{.status = 503});
  road->files->push("busy", Step{.status = 429, .headers = {{"Retry-After", "1"}}});
  road->files->put("gone", bytes);
  road->files->put("signed", bytes);
  road->files->push("signed", Step{.status = 403});
  auto engine = road->engine();
  ASSERT_TRUE(engine);

  EXPECT_EQ(run(*engine, road->task("asr/busy", "busy", bytes)).kind, "completed");
  EXPECT_EQ(wire(road->files->log()), (std::vector<std::string>{"503", "429", "200"}));

  auto missing = road->task("asr/missing", "nothing-here", bytes);
  auto failed = run(*engine, missing);
  EXPECT_EQ(failed.kind, "failed");
  EXPECT_EQ(failed.text, "HTTP 404: asr/missing");
  EXPECT_EQ(failed.a, 0u);

  // A refused address is refreshed before the retry, which uses the new one.
  UrlRefresh fresh;
  fresh.download_url = road->url("gone", "cdn.kavrel.test");
  road->handler->set_refresh(fresh);
  road->files->clear_log();
  EXPECT_EQ(run(*engine, road->task("asr/signed", "signed", bytes)).kind, "completed");
  const auto log = road->files->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].name, "gone");
  EXPECT_EQ(road->handler->reports("asr/signed").size() > 0 && road->handler->wait_for("asr/signed", "refresh").has_value(),
            true);

  // Retries spent: the owner hears the last error once.
  auto config = road->config();
  config.max_retries = 1;
  auto strict = road->engine(config);
  road->files->push("busy", Step{.status = 503});
  road->files->push("busy", Step{.status = 503});
  auto spent = run(*strict, road->task("asr/busy2", "busy", bytes));
  EXPECT_EQ(spent.kind, "failed");
  EXPECT_EQ(spent.text, "HTTP 503: asr/busy2");
  EXPECT_EQ(spent.a, 1u);
}

TEST_F(DownloadEngineRoadTest, RedirectsStayOnHttpsAndTheServiceHosts) {
  const std::string bytes = pattern_bytes(32 * 1024, 4);
  road->files->put("real", bytes);
  road->files->put("moved", bytes);
  road->files->push("moved", Step{.redirect_to = road->url("real", "cdn.kavrel.test")});
  auto engine = road->engine();
  ASSERT_TRUE(engine);
  EXPECT_EQ(run(*engine, road->task("asr/moved", "moved", bytes)).kind, "completed");

  // A plain-http peer on this machine: a redirect from https to it is refused
  // before any request reaches it.
  auto plain = devcloud::testing::start_devcloud();
  ASSERT_TRUE(plain);
  auto plain_files = devcloud::downloads::DownloadFiles::install(plain->server());
  plain_files->put("real", bytes);
  road->files->put("downgrade", bytes);
  // The same host name, so only the scheme changes.
  road->files->push("downgrade",
                    Step{.redirect_to = "http://dl.kavrel.test:" + std::to_string(plain->port()) + "/downloads/real"});
  auto config = road->config();
  config.max_retries = 0;
  auto once = road->engine(config);
  auto refused = run(*once, road->task("asr/downgrade", "downgrade", bytes));
  EXPECT_EQ(refused.kind, "failed");
  EXPECT_NE(refused.text.find("redirect leaves https"), std::string::npos) << refused.text;
  EXPECT_TRUE(plain_files->log().empty());

  road->files->put("away", bytes);
  road->files->push("away", Step{.redirect_to = "https://downloads.example.org/real"});
  auto away = run(*once, road->task("asr/away", "away", bytes));
  EXPECT_EQ(away.kind, "failed");
  EXPECT_NE(away.text.find("redirect leaves the allowed host set"), std::string::npos) << away.text;
}

TEST_F(DownloadEngineRoadTest, OneIdAtATimeAndDistinctIdsApart) {
  const std::string one = pattern_bytes(256 * 1024, 5);
  const std::string other = pattern_bytes(256 * 1024, 6);
  road->files->put("one", one);
  road->files->put("other", other);
  // The first download hangs in its body until the second submission was refused.
  road->files->push("one", Step{.stall_after = 1024, .stall_for = 500ms});
  auto engine = road->engine();
  ASSERT_TRUE(engine);
  auto first = road->rt->block_on(engine->submit(road->task("asr/a/b", "one", one)));
  ASSERT_TRUE(first && *first);
  auto again = road->rt->block_on(engine->submit(road->task("asr/a/b", "one", one)));
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().text(), "Resource already downloading: asr/a/b");
  // A key that once shared the first one's file name runs beside it.
  auto beside = road->rt->block_on(engine->submit(road->task("asr/a:b", "other", other)));
  ASSERT_TRUE(beside && *beside);
  auto end_a = road->handler->wait_end("asr/a/b");
  auto end_b = road->handler->wait_end("asr/a:b");
  ASSERT_TRUE(end_a && end_b);
  EXPECT_EQ(end_a->kind, "completed") << end_a->text;
  EXPECT_EQ(end_b->kind, "completed") << end_b->text;
  EXPECT_TRUE(read_all(*road->handler->result("asr/a/b")->path) == one) << "the file differs from the served bytes";
  EXPECT_TRUE(read_all(*road->handler->result("asr/a:b")->path) == other) << "the file differs from the served bytes";
  // Once ended, the key is accepted again: the engine lets it go once its owner has been told of the
  // end (the handler's call returned), which is just after the handler saw it.
  EXPECT_TRUE(kavrel::testing::eventually([&] { return !engine->is_active("asr/a/b"); }));
}

// Two engines over one downloads folder (two processes of the application, say):
// while one downloads an id, the other's download of it is refused.
TEST_F(DownloadEngineRoadTest, TwoEnginesOverOneFolderDownloadAnIdOnce) {
  const std::string bytes = pattern_bytes(256 * 1024, 11);
  road->files->put("shared", bytes);
  road->files->push("shared", Step{.stall_after = 1024, .stall_for = 1s});
  auto first = road->engine();
  auto config = road->config();
  config.max_retries = 0;
  auto second = road->engine(config);
  ASSERT_TRUE(first && second);
  const auto task = road->task("asr/shared", "shared", bytes);
  auto one = road->rt->block_on(first->submit(task));
  ASSERT_TRUE(one && *one);
  for (int i = 0; i < 6000 && road->files->log().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(road->files->log().size(), 1u);
  auto two = road->rt->block_on(second->submit(task));
  ASSERT_TRUE(two && *two);
  auto refused = road->handler->wait_for("asr/shared", "failed");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "Resource already downloading: asr/shared");
  auto done = road->handler->wait_for("asr/shared", "completed");
  ASSERT_TRUE(done);
  EXPECT_TRUE(read_all(*road->handler->result("asr/shared")->path) == bytes) << "the file differs from the served bytes";
  EXPECT_EQ(road->files->log().size(), 1u);
  // The lock is held while the owner takes the finished file, so it goes just after the report.
  const auto lock = ResumeManager(road->downloads_dir()).lock_path("asr/shared");
  for (int i = 0; i < 3000 && std::filesystem::exists(lock); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

// The digest is checked whatever the settings say: a file of the right length
// but the wrong bytes is never reported complete.
TEST_F(DownloadEngineRoadTest, DigestIsCheckedEvenWhenTheSettingIsOff) {
  const std::string bytes = pattern_bytes(48 * 1024, 9);
  road->files->put("tampered", bytes);
  auto config = road->config();
  config.verify_checksum = false;
  config.max_retries = 0;
  auto engine = road->engine(config);
  ASSERT_TRUE(engine);
  auto task = road->task("asr/tampered", "tampered", bytes);
  task.expected_checksum = sha256_hex(bytes + "x");
  auto end = run(*engine, task);
  EXPECT_EQ(end.kind, "failed");
  EXPECT_TRUE(end.text.starts_with("Checksum mismatch for ")) << end.text;
  EXPECT_FALSE(road->handler->result("asr/tampered"));
}

TEST_F(DownloadEngineRoadTest, CancelWhileWaitingToRetry) {
  const std::string bytes = pattern_bytes(16 * 1024, 10);
  road->files->put("later", bytes);
  // An expired address: the first attempt ends, the owner is asked for a fresh one (and has
  // none), and the loop waits a minute before trying again.
  road->files->push("later", Step{.status = 403});
  auto config = road->config();
  config.initial_backoff_ms = 60000;
  config.max_backoff_ms = 60000;
  auto engine = road->engine(config);
  ASSERT_TRUE(engine);
  auto submitted = road->rt->block_on(engine->submit(road->task("asr/later", "later", bytes)));
  ASSERT_TRUE(submitted && *submitted);
  // The first attempt is over once the owner is asked for a fresh address (a cancel that
  // came during the attempt would end it as failed, not cancelled).
  ASSERT_TRUE(road->handler->wait_for("asr/later", "refresh"));
  ASSERT_EQ(road->files->log().size(), 1u);
  auto cancelled = road->rt->block_on(engine->cancel("asr/later"));
  ASSERT_TRUE(cancelled && *cancelled);
  auto end = road->handler->wait_end("asr/later");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, "cancelled");
  EXPECT_EQ(road->files->log().size(), 1u);
  auto unknown = road->rt->block_on(engine->cancel("asr/none"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error().text(), "Resource not found: No active download for asr/none");
}

// One transfer slot, held by a stalled download while two more wait for it.
class OneSlotTest : public DownloadEngineRoadTest {
 protected:
  std::unique_ptr<DownloadEngine> hold_the_slot() {
    road->files->put("hold", pattern_bytes(64 * 1024, 12));
    road->files->push("hold", Step{.stall_after = 1024, .stall_for = 1500ms});
    auto config = road->config();
    config.max_concurrent = 1;
    auto engine = road->engine(config);
    if (!engine) return engine;
    auto held = road->rt->block_on(engine->submit(road->task("asr/hold", "hold", pattern_bytes(64 * 1024, 12))));
    EXPECT_TRUE(held && *held);
    for (int i = 0; i < 6000 && road->files->log().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(road->files->log().size(), 1u);
    return engine;
  }
  void submit(DownloadEngine& engine, const std::string& key, const std::string& name, std::uint8_t priority) {
    const std::string bytes = pattern_bytes(8 * 1024, 13);
    road->files->put(name, bytes);
    auto task = road->task(key, name, bytes);
    task.priority = priority;
    auto submitted = road->rt->block_on(engine.submit(task));
    EXPECT_TRUE(submitted && *submitted);
  }
};

TEST_F(OneSlotTest, ARequiredDownloadTakesTheFreedSlotFirst) {
  auto engine = hold_the_slot();
  ASSERT_TRUE(engine);
  submit(*engine, "asr/optional", "optional", 10);
  submit(*engine, "asr/required", "required", 0);
  for (const char* key : {"asr/hold", "asr/optional", "asr/required"}) {
    auto end = road->handler->wait_end(key);
    ASSERT_TRUE(end) << key;
    EXPECT_EQ(end->kind, "completed") << key << ": " << end->text;
  }
  std::vector<std::string> order;
  for (const auto& served : road->files->log()) order.push_back(served.name);
  EXPECT_EQ(order, (std::vector<std::string>{"hold", "required", "optional"}));
}

// The engine's owner goes with it: a download still waiting for a slot ends
// without a word to the handler and fetches nothing.
TEST_F(OneSlotTest, AWaitingDownloadEndsWithItsEngineWithoutReachingTheHandler) {
  kavrel::testing::CapturedLog logs(log::Level::error);
  auto engine = hold_the_slot();
  ASSERT_TRUE(engine);
  submit(*engine, "asr/queued", "queued", 10);
  engine.reset();
  ASSERT_TRUE(road->handler->wait_end("asr/hold"));
  EXPECT_TRUE(kavrel::testing::eventually([&] { return logs.contains("Failed to acquire semaphore for asr/queued"); }));
  EXPECT_TRUE(road->handler->reports("asr/queued").empty());
  for (const auto& served : road->files->log()) EXPECT_NE(served.name, "queued");
}

}  // namespace kavrel::download::testing
