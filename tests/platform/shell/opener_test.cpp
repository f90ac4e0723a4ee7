/*
 * Checks which addresses and paths are handed to `xdg-open`, and in what form. Most tests give the
 * opener a fake spawner that records argument lists, so they can compare the exact arguments and
 * see that a refused input started nothing. Errors come in two kinds: `refused` for an address
 * that is not allowed, `failed` for a program that could not start. The last test runs real
 * programs through the POSIX spawner.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/shell/opener/opener.h"

using namespace kavrel::platform::shell;

namespace {

TEST(Opener, OpensHttpsAndMailtoAsOneArgumentOfXdgOpen) {
  FakeSpawner spawner;
  auto opener = make_xdg_opener(spawner);
  ASSERT_TRUE(opener->open_url("https://example.com/a b?q=1;rm -rf /").has_value() == false);  // space refused
  // The host is put in lower case, while the shell characters in the query stay as they are: the
  // address travels as one argument, not as part of a command line.
  ASSERT_TRUE(opener->open_url("https://Example.com/help?q=$(id)&x=`id`").has_value());
  ASSERT_TRUE(opener->open_url("mailto:support@example.com?subject=Hi").has_value());
  ASSERT_TRUE(opener->open_url("HTTPS://example.com").has_value());
  EXPECT_EQ(spawner.calls, (std::vector<std::vector<std::string>>{
                               {"xdg-open", "https://example.com/help?q=$(id)&x=`id`"},
                               {"xdg-open", "mailto:support@example.com?subject=Hi"},
                               {"xdg-open", "https://example.com/"}}));
}

TEST(Opener, RefusesEveryOtherAddress) {
  // Besides other schemes, the list holds https and mailto forms that must fail too: no host, a
  // user name and password, a line break, no recipient, and a leading dash, which a command could
  // read as an option.
  const char* refused[] = {
      "http://example.com/",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "data:text/html,<script>x</script>",
      "kavrel://auth/callback",
      "ftp://example.com/",
      "smb://host/share",
      "https://",
      "https://user:pw@example.com/",
      "https://example.com/\nsecond",
      "mailto:",
      "-https://example.com",
      "/etc/passwd",
      "",
  };
  FakeSpawner spawner;
  auto opener = make_xdg_opener(spawner);
  for (const char* url : refused) {
    auto r = opener->open_url(url);
    // The message is built only on failure, when the wrongly accepted address is the last recorded
    // call; on the passing path the list is empty and `back()` must not run.
    ASSERT_FALSE(r.has_value()) << url << " -> " << spawner.calls.back()[1];
    EXPECT_EQ(r.error().code, OpenErrc::refused) << url;
  }
  EXPECT_TRUE(spawner.calls.empty());
}

// A stand-in's page on this machine is opened only when asked for as such.
TEST(Opener, OpensLoopbackHttpOnlyWhenAskedForItAsSuch) {
  FakeSpawner spawner;
  auto opener = make_xdg_opener(spawner);
  const char* local = "http://127.0.0.1:8123/api/v1/auth/google/authorize?state=s";
  // The same address is refused here and accepted by the loopback call below, so the choice lies
  // with the caller.
  EXPECT_EQ(opener->open_url(local).error().code, OpenErrc::refused);
  ASSERT_TRUE(opener->open_loopback_url(local).has_value());
  ASSERT_TRUE(opener->open_loopback_url("https://localhost:9443/x").has_value());
  ASSERT_TRUE(opener->open_loopback_url("http://[::1]:7000/").has_value());
  for (const char* url : {"http://10.0.0.1:8123/", "http://example.com/", "http://user:pw@127.0.0.1:8123/",
                          "file:///etc/passwd", "kavrel://auth/callback", "http://127.0.0.1:8123/\nx", ""}) {
    auto r = opener->open_loopback_url(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().code, OpenErrc::refused) << url;
  }
  EXPECT_EQ(spawner.calls, (std::vector<std::vector<std::string>>{{"xdg-open", local},
                                                                   {"xdg-open", "https://localhost:9443/x"},
                                                                   {"xdg-open", "http://[::1]:7000/"}}));
}

TEST(Opener, OpensExistingAbsolutePathsOnly) {
  FakeSpawner spawner;
  auto opener = make_xdg_opener(spawner);
  auto dir = std::filesystem::path(KAVREL_BINARY_DIR) / "test-home" / "opener";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(opener->open_path(dir / "." / "").has_value());
  EXPECT_FALSE(opener->open_path("relative/folder").has_value());
  EXPECT_FALSE(opener->open_path(dir / "missing").has_value());
  EXPECT_FALSE(opener->open_path("").has_value());
  ASSERT_EQ(spawner.calls.size(), 1u);
  EXPECT_EQ(spawner.calls[0][0], "xdg-open");
  // The path is passed on in normal form: `opener/./` becomes `opener/`. The trailing slash
  // counts, because path comparison treats `opener` and `opener/` as different.
  EXPECT_EQ(std::filesystem::path(spawner.calls[0][1]), (dir / "").lexically_normal());
}

TEST(Opener, ReportsAProgramThatCannotStart) {
  FakeSpawner spawner;
  spawner.start_result = std::unexpected(std::string("cannot start xdg-open: No such file or directory"));
  auto r = make_xdg_opener(spawner)->open_url("https://example.com/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, OpenErrc::failed);
}

TEST(PosixSpawner, PassesArgumentsUnchangedAndReportsStatus) {
  auto spawner = make_posix_spawner();
  auto dir = std::filesystem::path(KAVREL_BINARY_DIR) / "test-home" / "spawner";
  std::filesystem::create_directories(dir);
  auto out = dir / "out";
  // Output left by an earlier run could otherwise satisfy the check below.
  std::filesystem::remove(out);
  // The argument would run a command if a shell ever saw it.
  auto r = spawner->run({"sh", "-c", "printf '%s' \"$1\" > \"$2\"; exit 3", "sh", "$(touch pwned); x", out.string()},
                        std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value()) << r.error();
  // A non-zero exit status is a value, not an error; errors are for a program that cannot start or
  // outlives its time limit, as the last two calls show.
  EXPECT_EQ(*r, 3);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "$(touch pwned); x");
  EXPECT_FALSE(spawner->run({"/no/such/program"}, std::chrono::seconds(5)).has_value());
  EXPECT_FALSE(spawner->run({"sleep", "5"}, std::chrono::milliseconds(50)).has_value());
}

}  // namespace
