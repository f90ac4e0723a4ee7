// The stand-in's download routes over TLS: ranges, validators, the refusals a
// download meets, and the log of what each answer put on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "devcloud/byte_source.h"
#include "devcloud/download_routes.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing {
namespace {

using downloads::DownloadFiles;
using downloads::Step;

TEST(DownloadRoutesTest, RangesValidatorsAndScriptedAnswers) {
  DevcloudOptions options;
  options.tls = true;
  auto cloud = start_devcloud(std::move(options));
  ASSERT_TRUE(cloud) << cloud.error();
  auto files = DownloadFiles::install(cloud->server());
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  files->put("m", bytes, "\"v1\"");
  files->push("m", Step{.status = 503, .headers = {{"Retry-After", "2"}}});

  struct Case {
    const char* name;
    Headers headers;
    int status;
    std::size_t first;   // first byte of the body
    std::size_t length;  // body bytes; npos: the answer carries no file bytes
    bool chunked = false;
  };
  const std::size_t none = std::string::npos;
  const Case cases[] = {
      {"scripted answer comes first", {}, 503, 0, none},
      {"whole file", {}, 200, 0, bytes.size()},
      {"open range", {{"Range", "bytes=40000-"}}, 206, 40000, 60000},
      {"closed range", {{"Range", "bytes=10-19"}}, 206, 10, 10},
      {"range past the end", {{"Range", "bytes=100000-"}}, 416, 0, none},
      {"If-Match that holds", {{"Range", "bytes=5-"}, {"If-Match", "\"v1\""}}, 206, 5, 99995},
      {"If-Match that fails", {{"Range", "bytes=5-"}, {"If-Match", "\"v0\""}}, 412, 0, none},
      {"If-Range that fails gives the whole file", {{"Range", "bytes=5-"}, {"If-Range", "\"v0\""}}, 200, 0, bytes.size()},
      {"chunked", {{"Range", "bytes=99990-"}}, 206, 99990, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files->set_chunked(c.chunked);
    auto reply = http_fetch(cloud->base_url(), "GET", "/downloads/m", c.headers, {}, cloud->client_options());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    if (c.length != none) {
      EXPECT_TRUE(reply->body == bytes.substr(c.first, c.length));
      EXPECT_EQ(reply->header("ETag"), std::optional<std::string>("\"v1\""));
      EXPECT_EQ(reply->header("Transfer-Encoding").has_value(), c.chunked);
    }
    if (c.status == 416) {
      EXPECT_EQ(reply->header("Content-Range"), std::optional<std::string>("bytes */100000"));
    }
    if (c.status == 503) {
      EXPECT_EQ(reply->header("Retry-After"), std::optional<std::string>("2"));
    }
  }
  files->set_chunked(false);

  // A cut reply declares the whole body, sends part of it and closes; the log counts what went out.
  files->clear_log();
  files->push("m", Step{.cut_after = 1234});
  auto cut = http_fetch(cloud->base_url(), "GET", "/downloads/m", {}, {}, cloud->client_options());
  EXPECT_FALSE(cut.has_value());
  files->push("m", Step{.redirect_to = "https://cdn.kavrel.test/downloads/m"});
  auto moved = http_fetch(cloud->base_url(), "GET", "/downloads/m", {}, {}, cloud->client_options());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("Location"), std::optional<std::string>("https://cdn.kavrel.test/downloads/m"));
  auto missing = http_fetch(cloud->base_url(), "GET", "/downloads/none", {}, {}, cloud->client_options());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  for (int i = 0; i < 500 && !(files->log().size() == 3 && files->log()[0].finished); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto log = files->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body_length, bytes.size());
  EXPECT_EQ(log[0].body_sent, 1234u);
  EXPECT_EQ(log[1].status, 302);
  EXPECT_EQ(log[2].status, 404);
}

// Bytes that stop being readable part-way, as a file cut short on disk under a reply.
class StopsAt final : public ByteSource {
 public:
  StopsAt(std::string bytes, std::size_t readable) : bytes_(std::move(bytes)), readable_(readable) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::string_view read(std::uint64_t offset, std::size_t length, std::string&) const override {
    if (offset >= readable_) return {};
    return std::string_view(bytes_).substr(offset, std::min<std::uint64_t>(length, readable_ - offset));
  }

 private:
  std::string bytes_;
  std::size_t readable_;
};

// A reply whose source gives out under it is cut where its bytes stop, never closed as if whole,
// and the connection carries no further request: the client sees a broken download.
TEST(DownloadRoutesTest, ASourceThatGivesOutCutsTheReplyWhereItsBytesStop) {
  auto cloud = start_devcloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto files = DownloadFiles::install(cloud->server());
  const std::string bytes(600000, 'k');
  struct Case {
    const char* name;
    std::size_t readable;
    bool chunked;
  };
  const Case cases[] = {
      {"mid-way through a piece", 400000, false},
      {"on a piece's edge", 262144, false},
      {"before the first byte", 0, false},
      {"chunked", 400000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files->set_chunked(c.chunked);
    files->put("m", std::make_shared<const StopsAt>(bytes, c.readable), "\"v1\"");
    files->clear_log();
    auto reply = http_fetch(cloud->base_url(), "GET", "/downloads/m", {}, {}, cloud->client_options());
    EXPECT_FALSE(reply.has_value()) << "a " << reply->status << " of " << reply->body.size() << " bytes";
    for (int i = 0; i < 500 && !(files->log().size() == 1 && files->log()[0].finished); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto log = files->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].finished);
    EXPECT_EQ(log[0].body_length, bytes.size());
    EXPECT_EQ(log[0].body_sent, c.readable);
  }
}

}  // namespace
}  // namespace kavrel::devcloud::testing
