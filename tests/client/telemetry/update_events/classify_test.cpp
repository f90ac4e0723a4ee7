// Update-error codes from cause chains and from message texts, and the
// scrubbing of update-event messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "client/telemetry/update_events/classify.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace ue = kavrel::client::update_events;
using ue::UpdateError;
using ue::UpdaterFailure;

namespace {

// One row: a label for failure output, the error chain to classify, and the code expected for it.
struct ChainCase {
  const char* name;
  UpdateError error;
  std::string_view code;
};

TEST(UpdateErrorClassify, ChainsGiveTheirCode) {
  // caused_by puts a link below the error, context puts a text above it. A more telling cause
  // below wins: dns beats the 500 above it, and ETIMEDOUT turns an http error without status from
  // "network" into "timeout". Updater failures that settle nothing, such as NoEndpoint, let the
  // search go on to the link below, where ENOSPC gives "disk_full".
  const ChainCase cases[] = {
      {"dns below an http 500",
       UpdateError::http(500, false, "request failed").caused_by(UpdateError::dns("updates.kavrel.test")), "dns"},
      {"dns below a context", UpdateError::dns("x").context("checking for updates"), "dns"},
      {"http 404", UpdateError::http(404, false, "not found"), "http_4xx"},
      {"http 503", UpdateError::http(503, false, "busy"), "http_5xx"},
      {"http 302", UpdateError::http(302, false, "moved"), "http_error"},
      {"http without status", UpdateError::http(std::nullopt, false, "connection reset"), "network"},
      {"http timed out", UpdateError::http(std::nullopt, true, "operation timed out"), "timeout"},
      {"http above a timed-out io error",
       UpdateError::http(std::nullopt, false, "send").caused_by(UpdateError::io(ETIMEDOUT, "socket")), "timeout"},
      {"no space left", UpdateError::io(ENOSPC, "writing package").context("staging"), "disk_full"},
      {"quota exceeded", UpdateError::io(EDQUOT, "writing package"), "disk_full"},
      {"permission denied", UpdateError::io(EACCES, "opening install dir"), "permission_denied"},
      {"io timed out", UpdateError::io_kind(ue::IoKind::TimedOut, "read"), "timeout"},
      {"other io", UpdateError::io(EIO, "read"), "io"},
      {"json", UpdateError::json("expected value at line 1 column 1"), "manifest_invalid"},
      {"unsupported os, no keyword", UpdateError::updater(UpdaterFailure::UnsupportedOs, "unsupported OS"),
       "unknown"},
      {"no endpoint goes on to the io below",
       UpdateError::updater(UpdaterFailure::NoEndpoint, "no endpoint").caused_by(UpdateError::io(ENOSPC, "w")),
       "disk_full"},
      {"updater io failure", UpdateError::of([] {
         // This link is filled in by hand because it needs a failure kind and an errno together,
         // while the updater() calls in this table pass a kind and a text. The errno decides:
         // ENOSPC gives "disk_full", not plain "io".
         ue::ErrorLink l;
         l.kind = ue::ErrorLink::Kind::Updater;
         l.failure = UpdaterFailure::Io;
         l.raw_errno = ENOSPC;
         l.message = "io";
         return l;
       }()),
       "disk_full"},
      {"semver", UpdateError::updater(UpdaterFailure::Semver, "bad version"), "manifest_invalid"},
      {"no manifest from any endpoint", UpdateError::updater(UpdaterFailure::NoValidManifest, "none"),
       "http_error"},
      {"platform missing", UpdateError::updater(UpdaterFailure::PlatformMissing, "no linux-x86_64"),
       "manifest_invalid"},
      {"bad signature", UpdateError::updater(UpdaterFailure::SignatureInvalid, "verify failed"),
       "signature_invalid"},
      {"signature not base64", UpdateError::updater(UpdaterFailure::SignatureBase64, "bad base64"),
       "signature_invalid"},
      {"message failure reads its text",
       UpdateError::updater(UpdaterFailure::Message, "server said status: 429"), "http_4xx"},
      {"updater http request without status",
       UpdateError::of([] {
         // No status and no message are set, so the failure kind alone has to lead to "network".
         ue::ErrorLink l;
         l.kind = ue::ErrorLink::Kind::Updater;
         l.failure = UpdaterFailure::HttpRequest;
         return l;
       }()),
       "network"},
      {"plain text falls back to the keywords", UpdateError::message("could not connect"), "network"},
  };
  // The label goes into the failure output, since the codes repeat across rows and would not tell
  // which one broke.
  for (const auto& c : cases) EXPECT_EQ(ue::classify::classify(c.error), c.code) << c.name;
}

TEST(UpdateErrorClassify, MessageTextsGiveTheirCode) {
  // Letter case does not matter. A three-digit number after "status:" decides first: 404 gives
  // "http_4xx", 500 "http_5xx", 200 "http_error". If what follows is no such number, as with "abc"
  // or "123456", the rest of the text is searched for keywords, so these two end as "network" and
  // "timeout". Text without a match, the empty one included, is "unknown".
  const std::pair<std::string, std::string_view> cases[] = {
      {"HTTP STATUS: 404 Not Found", "http_4xx"},
      {"status: 500", "http_5xx"},
      {"status: 200", "http_error"},
      {"status: abc then connection reset", "network"},
      {"status: 123456 and it timed out", "timeout"},
      {"Request Timed Out", "timeout"},
      {"bad SIGNATURE", "signature_invalid"},
      {"ACCESS IS DENIED", "permission_denied"},
      {"No space left on device", "disk_full"},
      {"DNS lookup failed", "network"},
      {"something odd", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(ue::classify::classify_message(text), code) << text;
}

TEST(UpdateErrorScrub, UserAndTemporaryFoldersBecomePlaceholders) {
  // A home outside the usual places shows that the variable itself is used. One case spells it in
  // other letter case and must still match.
  kavrel::testing::ScopedEnv home("HOME", "/srv/people/jdoe");
  // The system's temporary folder must exist to count.
  auto scratch = kavrel::testing::TempDir::create("tmp-jdoe-").value();
  // The trailing slash must not become part of what is matched: the expected text keeps the slash
  // after %TEMP%.
  kavrel::testing::ScopedEnv tmp("TMPDIR", scratch.path().string() + "/");
  // A temporary folder inside a user folder becomes %TEMP%, not %USERPROFILE% with a tail, so the
  // longer match has to win. The /private prefix and the \\server part vanish with the folder they
  // lead to. Windows and macOS forms are replaced whatever system the code runs on.
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Users\NAME\AppData\Local\Temp\pkg.zip)", R"(%TEMP%\pkg.zip)"},
      {"/Users/NAME/Library/pkg", "%USERPROFILE%/Library/pkg"},
      {"/var/folders/ab/cd123/T/pkg.tar", "%TEMP%/pkg.tar"},
      {"/private/var/folders/ab/cd123/T/pkg.tar", "%TEMP%/pkg.tar"},
      {R"(\\server\Users\NAME\x)", R"(%USERPROFILE%\x)"},
      {"open /SRV/People/JDOE/.cache/x failed", "open %USERPROFILE%/.cache/x failed"},
      {"writing " + scratch.path().string() + "/kavrel-1/pkg", "writing %TEMP%/kavrel-1/pkg"},
      {"from jdoe@example.com via 10.0.0.1", "from <REDACTED_EMAIL> via <REDACTED_IP>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ue::scrub::scrub_message(in), out) << in;
}

TEST(UpdateErrorScrub, ShortFoldersAreNotUsed) {
  // If a bare "/" were taken as the home or temporary folder, each slash in a message would turn
  // into a placeholder.
  kavrel::testing::ScopedEnv home("HOME", "/");
  kavrel::testing::ScopedEnv tmp("TMPDIR", "/");
  EXPECT_EQ(ue::scrub::scrub_message("/t/x and /y"), "/t/x and /y");
}

TEST(UpdateErrorScrub, CutsTo500CharactersWithoutSplittingOne) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xc3\xa9-";  // "é-": 600 characters
  const std::string cut = ue::scrub::scrub_message(text);
  // Each pair is two characters in three bytes, so 500 characters are 250 pairs, or 750 bytes. A
  // limit counted in bytes would stop at 500.
  EXPECT_EQ(cut, text.substr(0, 750));
  // The last character takes three bytes. With a limit of 3 the five-byte text is kept whole; with
  // 2 the cut falls before that character, leaving no partial sequence.
  EXPECT_EQ(ue::scrub::truncate_chars("ab\xe2\x82\xac", 3), "ab\xe2\x82\xac");
  EXPECT_EQ(ue::scrub::truncate_chars("ab\xe2\x82\xac", 2), "ab");
}

}  // namespace
