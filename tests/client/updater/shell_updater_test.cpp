// The self-update facility against the stand-in's update feed and package
// downloads: signed manifests and packages are taken, every forged, replayed,
// foreign or broken one is refused, and a package lands only in a private file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <stop_token>

#include "client/telemetry/update_events/classify.h"
#include "client/updater/shell_updater.h"
#include "devcloud/download_routes.h"
#include "devcloud/update_feed.h"
#include "tests/client/updater/file_size_limit.h"
#include "tests/client/updater/signing.h"
#include "tests/support/common/hostile_http.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/common/build_doors.h"

namespace upd = kavrel::client::updater;
namespace shell = kavrel::client::updater::shell;
namespace sign = kavrel::testing::update_signing;
using kavrel::devcloud::downloads::DownloadFiles;
using kavrel::devcloud::downloads::Step;
using kavrel::devcloud::testing::DevcloudHandle;
using kavrel::devcloud::updates::Release;
using kavrel::devcloud::updates::UpdateFeed;

namespace {


// The text is joined by hand because the signature covers its exact bytes. The signature inside
// the platform entry is left empty: the check tests rely on the one published beside the manifest,
// and a download test builds its own handle.
std::string manifest_text(const std::string& version, const std::string& url) {
  return R"({"version":")" + version + R"(","release_seq":3,"notes":"n","platforms":{")" + upd::platform_key() +
         R"(":{"signature":"","url":")" + url + R"("}}})";
}

// The defaults describe a signature that holds on the running platform and has not expired, so a
// test overrides just the one fact it wants to be wrong.
std::string facts(const std::string& version, const std::string& platform = upd::platform_key(),
                  const std::string& expires = "2099-01-01T00:00:00Z") {
  return sign::facts(version, platform, expires);
}

// Each test gets its own server, feed and temporary folder, so request logs and files left on disk
// belong to that test alone. Downloads go to a subfolder that the fixture does not create, which
// lets tests see what the updater makes of it.
class ShellUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavrel::devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    feed_ = UpdateFeed::install(cloud_->server());
    files_ = DownloadFiles::install(cloud_->server());
  }

  shell::Updater updater(std::chrono::milliseconds stall = std::chrono::seconds(30),
                         const std::function<void(shell::UpdaterBuilder&)>& tune = {}) {
    shell::UpdaterBuilder b(sign::public_key());
    // The caller's settings go in first, so a value set again below, such as the stall limit,
    // replaces them. Limits the fixture does not set, such as the package size, keep the caller's
    // value.
    if (tune) tune(b);
    // The placeholders are passed on as they are. The updater fills them for each check, which is
    // why the feed's log can show the version given to check().
    EXPECT_TRUE(b.endpoint(cloud_->base_url() + "/stable/{{target}}/{{arch}}/{{current_version}}"));
    EXPECT_TRUE(b.header("X-Install-Id", std::string(64, 'a')));
    EXPECT_TRUE(b.header("X-Release-Channel", "stable"));
    b.stall_limit(stall).download_dir(dir_.path() / "downloads");
    auto built = b.build();
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
  }

  // The feed carries the signature text in base64. An empty signature is passed on empty and not
  // encoded, so that the case without a signature reaches the updater as such.
  void publish(const std::string& text, const std::string& signature) {
    feed_->publish("stable", std::string(upd::platform_target()), std::string(upd::platform_arch()),
                   Release{text, signature.empty() ? "" : sign::base64(signature)});
  }

  std::string package_url(const std::string& name) { return cloud_->base_url() + "/downloads/" + name; }

  // A package served under `name` and its signature naming `version`.
  upd::UpdateHandle package(const std::string& name, const std::string& bytes, const std::string& version) {
    // The bytes served and the bytes signed are the same, and the handle names the signed version,
    // so this package passes unless a test changes something afterwards.
    files_->put(name, bytes);
    return {version, package_url(name), sign::sign_text(bytes, facts(version))};
  }

  kavrel::testing::TempDir dir_ = kavrel::testing::TempDir::create("shell-updater-").value();
  std::optional<DevcloudHandle> cloud_;
  std::shared_ptr<UpdateFeed> feed_;
  std::shared_ptr<DownloadFiles> files_;
};

TEST_F(ShellUpdater, ASignedNewerManifestIsOfferedWithItsPlatformsPackage) {
  const auto text = manifest_text("0.20.0", package_url("p.tar"));
  publish(text, sign::sign_text(text, facts("0.20.0")));
  const auto found = updater().check("0.19.2");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  // The manifest comes back byte for byte as served, not written anew from its parsed form.
  EXPECT_EQ((*found)->raw_json, text);
  EXPECT_EQ((*found)->handle.version, "0.20.0");
  EXPECT_EQ((*found)->handle.url, package_url("p.tar"));

  // The request itself is checked too: the address carried the version and the target, and the
  // headers carried the identity and the channel set on the builder.
  const auto log = feed_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].current_version, "0.19.2");
  EXPECT_EQ(log[0].target, upd::platform_target());
  EXPECT_EQ(log[0].install_id, std::string(64, 'a'));
  EXPECT_EQ(log[0].release_channel, "stable");
}

TEST_F(ShellUpdater, NothingNewerIsNoUpdate) {
  auto u = updater();
  const auto empty = u.check("0.19.2");  // the feed answers 204
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(empty->has_value());
  const auto text = manifest_text("0.19.2", package_url("p.tar"));
  publish(text, sign::sign_text(text, facts("0.19.2")));
  // The leading "v" of the running version is ignored in the comparison. An equal version is no
  // update, even though its manifest is properly signed.
  const auto same = u.check("v0.19.2");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(same->has_value());
}

TEST_F(ShellUpdater, ForgedReplayedOrForeignManifestsAreRefused) {
  const auto text = manifest_text("0.20.0", package_url("p.tar"));
  // The one valid signature. The case with an inserted byte reuses it, so there the text alone is
  // at fault.
  const auto good = sign::sign_text(text, facts("0.20.0"));
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    const char* error;
  };
  // Each case departs from the valid pair in one respect, so the message shows which rule refused
  // it. The wrong platform, the wrong version and the expired date are all signed with the right
  // key over the right text: a matching signature is not enough, the signed facts must hold as
  // well.
  const std::vector<Case> cases = {
      {"no signature", text, "", "sent no signature"},
      {"one byte inserted", text.substr(0, 5) + " " + text.substr(5), good, "signature does not match"},
      {"signature of another document", text, sign::sign_text(text + " ", facts("0.20.0")),
       "signature does not match"},
      {"another key", text, sign::sign_text(text, facts("0.20.0"), "other"), "signed with another key"},
      {"another platform", text, sign::sign_text(text, facts("0.20.0", "darwin-aarch64")), "signed for platform"},
      {"another version", text, sign::sign_text(text, facts("0.21.0")), "signed for version"},
      {"expired (replayed)", text, sign::sign_text(text, facts("0.20.0", upd::platform_key(), "2020-01-01T00:00:00Z")),
       "expired at 2020-01-01T00:00:00Z"},
      {"no expiry", text, sign::sign_text(text, "version=0.20.0 platform=" + upd::platform_key()), "no expiry"},
  };
  auto u = updater();
  for (const Case& c : cases) {
    publish(c.served, c.signature);
    const auto found = u.check("0.19.2");
    ASSERT_FALSE(found) << c.what;
    EXPECT_NE(found.error().text().find(c.error), std::string::npos) << c.what << ": " << found.error().text();
    // The texts differ, but all these refusals share one error code, since the update events
    // report the code.
    EXPECT_EQ(kavrel::client::update_events::classify::classify(found.error()), "signature_invalid") << c.what;
  }
}

TEST_F(ShellUpdater, AFeedFailureIsAnErrorWithItsStatus) {
  // The third value is the HTTP status the feed answers with, so there is no manifest to judge and
  // the error must name the status.
  feed_->publish("stable", std::string(upd::platform_target()), std::string(upd::platform_arch()),
                 Release{"", "", 503});
  const auto found = updater().check("0.19.2");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "Update endpoint did not respond with a successful status code: 503");
  EXPECT_EQ(kavrel::client::update_events::classify::classify(found.error()), "http_5xx");
}

TEST_F(ShellUpdater, AVerifiedPackageLandsInAPrivateFileWithProgress) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes(300'000, 'k');
  const auto handle = package("kavrel-0.20.0.tar", bytes, "0.20.0");
  // The callback is given the size of each piece, not a running sum, so the pieces are added up
  // here. The total is optional because a server may announce no length; this one does, and it
  // must equal the package size.
  std::uint64_t seen = 0;
  std::optional<std::uint64_t> total;
  const auto got = updater().download(handle, [&](std::uint64_t n, std::optional<std::uint64_t> t) {
    seen += n;
    total = t;
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->bytes, bytes.size());
  EXPECT_EQ(seen, bytes.size());
  EXPECT_EQ(total, bytes.size());
  EXPECT_EQ(sign::slurp(got->file), bytes);
  struct stat file{}, folder{};
  ASSERT_EQ(::stat(got->file.c_str(), &file), 0);
  ASSERT_EQ(::stat(got->file.parent_path().c_str(), &folder), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner on
  // the file, and no access for anyone else on the file or its folder.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(ShellUpdater, BadPackagesAreRefusedAndLeaveNoFile) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes(50'000, 'p');
  files_->put("p.tar", bytes);
  // The same package without its first byte. Signing the full bytes and serving these gives a
  // signature with the right facts over the wrong content.
  files_->put("short.tar", bytes.substr(1));
  struct Case {
    const char* what;
    upd::UpdateHandle handle;
    const char* error;
    const char* code;
  };
  // The first case is a genuine package with a valid signature, offered under a newer version
  // number. The version in the signature must match the one in the handle, or an old release could
  // be passed off as 0.20.0. The plain http address is refused for its scheme, although its
  // signature fits the version and the platform.
  const std::vector<Case> cases = {
      {"older package signed for its own version", {"0.20.0", package_url("p.tar"), sign::sign_text(bytes, facts("0.18.0"))},
       "signed for version", "signature_invalid"},
      {"digest does not match", {"0.20.0", package_url("short.tar"), sign::sign_text(bytes, facts("0.20.0"))},
       "signature does not match", "signature_invalid"},
      {"another platform's package",
       {"0.20.0", package_url("p.tar"), sign::sign_text(bytes, facts("0.20.0", "darwin-aarch64"))},
       "signed for platform", "signature_invalid"},
      {"not https", {"0.20.0", "http://updates.example.com/p.tar", sign::sign_text(bytes, facts("0.20.0"))},
       "not https", "unknown"},
      {"missing on the server", {"0.20.0", package_url("absent.tar"), sign::sign_text(bytes, facts("0.20.0"))},
       "Download request failed with status: 404", "http_4xx"},
  };
  // One updater serves all cases, so a refused download must not spoil the next one.
  auto u = updater();
  for (const Case& c : cases) {
    const auto got = u.download(c.handle, {});
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().text().find(c.error), std::string::npos) << c.what << ": " << got.error().text();
    EXPECT_EQ(kavrel::client::update_events::classify::classify(got.error()), c.code) << c.what;
  }
  const auto folder = dir_.path() / "downloads";
  // Both states are fine, because a refusal may come before the folder is needed. What must not
  // remain is a file in it.
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
}

TEST_F(ShellUpdater, ADownloadThatStallsEndsAtTheStallLimit) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes(200'000, 's');
  const auto handle = package("stall.tar", bytes, "0.20.0");
  // The server pauses for 20 s while the limit is 500 ms, so it is the updater that ends the
  // transfer, not the server going on.
  files_->push("stall.tar", Step{.stall_after = 1000, .stall_for = std::chrono::seconds(20)});
  const auto got = updater(std::chrono::milliseconds(500)).download(handle, {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("the download stalled"), std::string::npos) << got.error().text();
  EXPECT_EQ(kavrel::client::update_events::classify::classify(got.error()), "timeout");
  // is_empty throws on a missing path, so this also shows that the folder had been created before
  // the stall and that only the partial file was removed.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "downloads"));
}

// Runs a download on a thread of its own and gives its outcome, or none when it
// has not ended within the bound (it is then stopped).
std::optional<std::expected<shell::DownloadedPackage, shell::UpdateError>> download_within(
    const shell::Updater& u, const upd::UpdateHandle& handle, std::chrono::seconds bound) {
  auto stop = std::make_shared<std::stop_source>();
  // The updater and the handle are captured by reference. That holds because both ways out of this
  // function wait for the thread to end before the caller's objects can go.
  auto running = std::async(std::launch::async, [&u, &handle, stop] { return u.download(handle, {}, stop->get_token()); });
  if (running.wait_for(bound) == std::future_status::ready) return running.get();
  stop->request_stop();
  // The stop is only a request. This wait returns once the download heeds its token, and without
  // it the thread could outlive the call.
  running.wait();
  return std::nullopt;
}

// The feed names no package size: the bound is a limit of the updater. A
// package announced above it is refused unread, an endless one where it passes
// the limit, and no file stays.
TEST_F(ShellUpdater, APackagePastTheSizeBoundIsRefused) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // 1 << 20 is 1,048,576, the number the error text below must name.
  constexpr std::uint64_t kBound = 1 << 20;
  struct Case {
    const char* what;
    kavrel::testing::HostileHttp::Reply reply;
  };
  // The first reply announces 2,097,152 bytes, twice the bound, so its header alone is enough to
  // refuse it. The second announces nothing and would send 256 MiB, so the updater has to count
  // what arrives.
  const Case cases[] = {
      {"announced larger", {.content_length = 2 * kBound, .body_bytes = 2 * kBound}},
      {"no length and no end", {.body_bytes = std::uint64_t{256} << 20}},
  };
  auto u = updater(std::chrono::seconds(30), [&](shell::UpdaterBuilder& b) { b.max_package_bytes(kBound); });
  for (const Case& c : cases) {
    kavrel::testing::HostileHttp server(c.reply);
    // The signature covers just the first 1,048,576 bytes of the body. The size must be refused
    // before the signature is judged, or the error would be a different one.
    const upd::UpdateHandle handle{"0.20.0", server.url("/p.tar"),
                                   sign::sign_text(kavrel::testing::HostileHttp::body_prefix(kBound), facts("0.20.0"))};
    const auto got = download_within(u, handle, std::chrono::seconds(30));
    // The outer optional says whether the download ended in time, the inner result whether it
    // succeeded. Here it must end, and end in an error.
    ASSERT_TRUE(got) << c.what << ": never ended";
    ASSERT_FALSE(*got) << c.what;
    EXPECT_NE(got->error().text().find("the package is larger than the 1048576 bytes"), std::string::npos)
        << c.what << ": " << got->error().text();
    EXPECT_TRUE(server.wait_closed(1, std::chrono::seconds(10))) << c.what;
    // Some data past the bound may already be under way when the connection closes, so the limit
    // is loose: under 64 MiB of the 256 MiB offered still proves that the body was not read to its
    // end.
    EXPECT_LT(server.bytes_sent(), std::uint64_t{64} << 20) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "downloads")) << c.what;
  }
}

// A byte every tenth of a second never trips the stall limit, but it stays
// below the least rate: the download ends as a time-out and leaves no file.
TEST_F(ShellUpdater, ATricklingPackageEndsAtTheLeastRate) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  constexpr std::uint64_t kSize = 1 << 20;
  // After 500 quick bytes the rate is about 10 bytes/s, against a least rate of 1024. At that pace
  // the full 1,048,576 bytes would take more than a day.
  kavrel::testing::HostileHttp server(
      {.content_length = kSize, .body_bytes = kSize, .fast_bytes = 500, .trickle_every = std::chrono::milliseconds(100)});
  const upd::UpdateHandle handle{"0.20.0", server.url("/p.tar"),
                                 sign::sign_text(kavrel::testing::HostileHttp::body_prefix(kSize), facts("0.20.0"))};
  auto u = updater(std::chrono::seconds(30),
                   [](shell::UpdaterBuilder& b) { b.low_speed(1024, std::chrono::milliseconds(1000)); });
  const auto got = download_within(u, handle, std::chrono::seconds(30));
  ASSERT_TRUE(got) << "never ended";
  ASSERT_FALSE(*got);
  EXPECT_NE(got->error().text().find("the download is too slow: "), std::string::npos) << got->error().text();
  EXPECT_NE(got->error().text().find("below 1024 bytes/s"), std::string::npos) << got->error().text();
  // Too slow and stalled share the code "timeout", though their messages differ.
  EXPECT_EQ(kavrel::client::update_events::classify::classify(got->error()), "timeout");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "downloads"));
}

TEST_F(ShellUpdater, ADiskThatFillsWhileThePackageIsWrittenLeavesNoFile) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes(3'000'000, 'f');
  const auto handle = package("big.tar", bytes, "0.20.0");
  auto u = updater();
  {
    // The package is three times the size a file may reach here, so the write fails part way
    // through. The limit lasts for this block only; the emptiness check and the second download
    // come after it.
    kavrel::testing::FileSizeLimit full(1'000'000);
    ASSERT_TRUE(full.ok());
    const auto got = u.download(handle, {});
    ASSERT_FALSE(got);
    // This is the system's text for a write past the file size limit, so the cause has to survive
    // into the updater's error.
    EXPECT_NE(got.error().text().find("File too large"), std::string::npos) << got.error().text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "downloads"));
  // Room again: the same download goes through.
  const auto again = u.download(handle, {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->bytes, bytes.size());
}

TEST(ShellUpdaterBuilder, RefusesWhatCannotWork) {
  struct Case {
    const char* what;
    std::string key;
    std::string endpoint;
    const char* error;
  };
  // Faults in the key and a missing feed address surface in build(), not in the constructor. With
  // an empty endpoint the setter is not called at all, so build() has to notice that none was
  // given.
  for (const Case& c : std::vector<Case>{
           {"no key", "", "https://u.example/stable", "no update-signing public key"},
           {"key not base64", "%%%", "https://u.example/stable", "not base64"},
           {"no feed", sign::public_key(), "", "no update feed address"}}) {
    shell::UpdaterBuilder b(c.key);
    if (!c.endpoint.empty()) {
      ASSERT_TRUE(b.endpoint(c.endpoint));
    }
    // A folder is set so that a missing one cannot be the reason for the refusal.
    b.download_dir("/tmp/never-used");
    const auto built = b.build();
    ASSERT_FALSE(built) << c.what;
    EXPECT_NE(built.error().find(c.error), std::string::npos) << c.what << ": " << built.error();
  }
  // These faults are refused by the setters at once. The line break in the value would otherwise
  // let one header smuggle in a second, and a header name may hold no space.
  shell::UpdaterBuilder b(sign::public_key());
  EXPECT_FALSE(b.endpoint("ftp://u.example/stable"));
  EXPECT_FALSE(b.header("X-Install-Id", "a\r\nInjected: 1"));
  EXPECT_FALSE(b.header("Bad Name", "v"));
}

}  // namespace
