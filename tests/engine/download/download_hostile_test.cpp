// The downloader against a hostile server on 127.0.0.1: an answer longer than
// the download's declared size, a body that trickles in a byte at a time, a
// body that stops while the user cancels, and a redirect to another port.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "engine/download/resume.h"
#include "tests/engine/download/download_fixture.h"
#include "tests/support/common/hostile_http.h"

namespace kavrel::download::testing {
namespace {

using namespace std::chrono_literals;
using kavrel::testing::HostileHttp;

class HostileDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road = start_road();
    ASSERT_TRUE(road);
  }

  // A task for `size` bytes of the hostile server's body at `address`.
  DownloadTask task(const std::string& key, const std::string& address, std::uint64_t size) const {
    DownloadTask t = road->task(key, "unused", HostileHttp::body_prefix(size));
    t.download_url = address;
    return t;
  }

  Report run(DownloadEngine& engine, const DownloadTask& t) {
    auto submitted = road->rt->block_on(engine.submit(t));
    EXPECT_TRUE(submitted && *submitted);
    auto end = road->handler->wait_end(t.resource_key);
    EXPECT_TRUE(end) << t.resource_key << " never ended";
    return end.value_or(Report{});
  }

  std::uint64_t most_reported(const std::string& key) const {
    std::uint64_t most = 0;
    for (const auto& r : road->handler->reports(key))
      if (r.kind == "progress") most = std::max(most, r.a);
    return most;
  }

  std::unique_ptr<Road> road;
};

// The bytes past the declared size are never written: a declared length above
// it is refused before the body, a longer body where the size is reached, and
// the partial file is gone either way.
TEST_F(HostileDownloadTest, AnAnswerLongerThanTheDeclaredSizeStopsThere) {
  constexpr std::uint64_t kDeclared = 256 * 1024;
  constexpr std::uint64_t kServed = std::uint64_t{256} << 20;
  struct Case {
    const char* name;
    HostileHttp::Reply reply;
  };
  const Case cases[] = {
      {"a longer Content-Length", {.content_length = 4 * kDeclared, .body_bytes = 4 * kDeclared}},
      {"a body without length that goes on", {.body_bytes = kServed}},
  };
  auto config = road->config();
  config.max_retries = 0;
  auto engine = road->engine(config);
  ASSERT_TRUE(engine);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileHttp server(c.reply);
    const std::string key = "asr/long-" + std::to_string(n++);
    const Report end = run(*engine, task(key, server.url("/model.bin"), kDeclared));
    EXPECT_EQ(end.kind, "failed");
    EXPECT_NE(end.text.find("expected " + std::to_string(kDeclared) + " bytes"), std::string::npos) << end.text;
    EXPECT_LE(most_reported(key), kDeclared);
    EXPECT_FALSE(std::filesystem::exists(ResumeManager(road->downloads_dir()).partial_path(key)));
    // The client hung up: what went on the wire is what the socket buffers held, not the endless rest.
    EXPECT_TRUE(server.wait_closed(1, 10s));
    EXPECT_LT(server.bytes_sent(), std::uint64_t{64} << 20);
  }
}

// A body that brings a byte now and then never trips the stall limit, but it
// stays below the least rate for a whole window: the attempt ends, and the
// bytes it brought do not buy another free attempt.
TEST_F(HostileDownloadTest, ATricklingBodyEndsAtTheLeastRate) {
  constexpr std::uint64_t kSize = 1 << 20;
  HostileHttp server({.content_length = kSize, .body_bytes = kSize, .fast_bytes = 100, .trickle_every = 100ms});
  auto config = road->config();
  config.read_timeout_ms = 600000;  // the stall limit alone would wait for ever
  config.low_speed_limit_bps = 1024;
  config.low_speed_window_ms = 1000;
  config.max_retries = 1;
  auto engine = road->engine(config);
  ASSERT_TRUE(engine);
  const Report end = run(*engine, task("asr/trickle", server.url("/model.bin"), kSize));
  EXPECT_EQ(end.kind, "failed");
  EXPECT_NE(end.text.find("asr/trickle: transfer too slow: "), std::string::npos) << end.text;
  EXPECT_NE(end.text.find("below 1024 bytes/s"), std::string::npos) << end.text;
  EXPECT_EQ(end.a, 1u);
  EXPECT_EQ(server.requests(), 2u);
}

// Cancelling while the body holds still ends the transfer at once, not when the
// stall limit runs out; the record keeps the bytes that came.
TEST_F(HostileDownloadTest, CancelDuringAStallEndsTheTransferAtOnce) {
  constexpr std::uint64_t kSize = 1 << 20, kFirst = 64 * 1024;
  HostileHttp server({.content_length = kSize, .body_bytes = kSize, .fast_bytes = kFirst, .hold = true});
  auto config = road->config();
  config.read_timeout_ms = 600000;
  config.low_speed_limit_bps = 0;
  auto engine = road->engine(config);
  ASSERT_TRUE(engine);
  const std::string key = "asr/held";
  auto submitted = road->rt->block_on(engine->submit(task(key, server.url("/model.bin"), kSize)));
  ASSERT_TRUE(submitted && *submitted);
  // The first bytes are in the partial file; the body now holds still.
  ASSERT_TRUE(server.wait_sent(kFirst, 10s));
  const auto partial = ResumeManager(road->downloads_dir()).partial_path(key);
  auto size_of = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(partial, ec);
    return ec ? 0 : n;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (size_of() < kFirst && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(size_of(), kFirst);
  auto cancelled = road->rt->block_on(engine->cancel(key));
  ASSERT_TRUE(cancelled && *cancelled);
  const auto end = road->handler->wait_end(key);
  ASSERT_TRUE(end) << "the cancel did not take effect";
  EXPECT_EQ(end->kind, "failed");
  EXPECT_EQ(end->text, "Download cancelled: " + key);
  EXPECT_TRUE(server.wait_closed(1, 10s));
  auto record = ResumeManager(road->downloads_dir()).load_metadata(key);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->bytes_downloaded, kFirst);
}

// Another port of the same host is another server: a download is not
// redirected there, and that server is never asked.
TEST_F(HostileDownloadTest, ARedirectToAnotherPortIsRefused) {
  constexpr std::uint64_t kSize = 32 * 1024;
  HostileHttp other({.content_length = kSize, .body_bytes = kSize});
  HostileHttp first({.status = 302, .headers = {{"Location", other.url("/model.bin")}}, .content_length = 0});
  auto config = road->config();
  config.max_retries = 0;
  auto engine = road->engine(config);
  ASSERT_TRUE(engine);
  const Report end = run(*engine, task("asr/moved", first.url("/model.bin"), kSize));
  EXPECT_EQ(end.kind, "failed");
  EXPECT_NE(end.text.find("redirect leaves the allowed host set"), std::string::npos) << end.text;
  EXPECT_EQ(first.requests(), 1u);
  EXPECT_EQ(other.requests(), 0u);
}

}  // namespace
}  // namespace kavrel::download::testing
