#pragma once
// Releases of the application on the stand-in's update feed, for the tests in
// which the real application updates itself: the build installed once
// (`cmake --install`, stripped as a release is) and laid out as a version of an
// install root, newer releases packed from it and signed with the test build's
// own update-signing key, the feed, the package downloads and the update-event
// intake on the stand-in. Needs KAVREL_CMAKE, KAVREL_MINISIGN and
// KAVREL_TEST_SIGNING_DIR.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/updater/manifest.h"
#include "core/text/base64.h"
#include "devcloud/download_routes.h"
#include "devcloud/server.h"
#include "devcloud/update_event_intake.h"
#include "devcloud/update_feed.h"
#include "tests/client/app/app_process.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::testing::releases {

namespace stdfs = std::filesystem;
namespace upd = kavrel::client::updater;
using nlohmann::json;

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string shell_quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

// The build installed once for the whole run, stripped as a release would be.
inline const stdfs::path& installed_build() {
  static TempDir dir = TempDir::create("kavrel-installed-").value();
  static const stdfs::path tree = [] {
    const stdfs::path t = dir.path() / "tree";
    if (!run(std::string(KAVREL_CMAKE) + " --install " + shell_quoted(KAVREL_BINARY_DIR) + " --prefix " + shell_quoted(t) +
             " --strip"))
      return stdfs::path();
    return t;
  }();
  return tree;
}

inline std::string base64(const std::string& bytes) {
  return text::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

inline stdfs::path build_key() { return stdfs::path(KAVREL_TEST_SIGNING_DIR) / "build.sec"; }

// The trusted comment of a feed or package signature.
inline std::string facts(const std::string& version, const std::string& platform = upd::platform_key(),
                  const std::string& expires = "2099-01-01T00:00:00Z") {
  return "version=" + version + " platform=" + platform + " expires=" + expires;
}

// The minisign signature of `file` by `secret` (the test build's key unless told).
inline std::string sign(const stdfs::path& file, const std::string& comment, const stdfs::path& secret = build_key()) {
  const stdfs::path sig = file.string() + ".minisig";
  if (!run(std::string(KAVREL_MINISIGN) + " -S -s " + shell_quoted(secret) + " -m " + shell_quoted(file) + " -x " + shell_quoted(sig) +
           " -t '" + comment + "' </dev/null"))
    return {};
  return slurp(sig);
}

// A process of this test's (it is their subreaper) running `program`.
inline std::optional<pid_t> child_running(const stdfs::path& program) {
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    if (stdfs::read_symlink(e.path() / "exe", ec) == program) return std::stoi(name);
  }
  return std::nullopt;
}

// Lays the installed build out under `root` as the updater's installer lays a tree out:
// versions/<version>, and "current" pointing at it.
inline void install_as(const stdfs::path& root, const std::string& version) {
  ASSERT_FALSE(installed_build().empty()) << "cmake --install failed";
  stdfs::create_directories(root / "versions");
  stdfs::copy(installed_build(), root / "versions" / version,
              stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  stdfs::create_directory_symlink("versions/" + version, root / "current");
}

// The manifest of `version` for `platform` with a package.
inline json manifest_of(const std::string& version, const std::pair<std::string, std::string>& package,
                        const std::string& platform = upd::platform_key()) {
  return {{"version", version},
          {"release_seq", 7},
          {"notes", "A newer Kavrel"},
          {"platforms", {{platform, {{"signature", package.second}, {"url", package.first}}}}}};
}

// The feed, the package downloads and the update-event intake of one stand-in.
class ReleaseFeed {
 public:
  // Installs them on `server` (whose address is `base_url`); packages are made in `scratch`, and
  // served by `downloads` when the server has its download route already.
  ReleaseFeed(devcloud::Server& server, std::string base_url, stdfs::path scratch,
              std::shared_ptr<devcloud::downloads::DownloadFiles> downloads = nullptr)
      : feed(devcloud::updates::UpdateFeed::install(server)),
        files(downloads ? std::move(downloads) : devcloud::downloads::DownloadFiles::install(server)),
        events(devcloud::update_event_intake::install(server)),
        base_url_(std::move(base_url)),
        scratch_(std::move(scratch)) {}

  // Packs `version`: the installed tree with that version file, its program
  // replaced by `program` when given. Served by the stand-in; its address and
  // its signature by the build's key.
  std::pair<std::string, std::string> pack(const std::string& version, const std::string& program = "") {
    const stdfs::path tree = scratch_ / ("tree-" + version);
    stdfs::copy(installed_build(), tree, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    std::ofstream(tree / "share" / "kavrel" / "VERSION", std::ios::trunc) << version << "\n";
    if (!program.empty()) {
      stdfs::remove(tree / "bin" / "kavrel-client");
      std::ofstream(tree / "bin" / "kavrel-client") << program;
      stdfs::permissions(tree / "bin" / "kavrel-client", stdfs::perms::owner_all);
    }
    const stdfs::path package = scratch_ / ("kavrel-" + version + ".tar");
    EXPECT_TRUE(run("tar -C " + shell_quoted(tree) + " -cf " + shell_quoted(package) + " bin lib share"));
    stdfs::remove_all(tree);
    const std::string signature = sign(package, facts(version));
    EXPECT_FALSE(signature.empty());
    files->put(package.filename().string(), slurp(package));
    stdfs::remove(package);
    return {base_url_ + "/downloads/" + package.filename().string(), signature};
  }

  // Puts `manifest` on the feed, signed by `secret` with the trusted comment
  // `comment`; `tamper` inserts one byte after signing.
  void serve(const json& manifest, const std::string& comment, const stdfs::path& secret = build_key(),
             bool tamper = false) {
    std::string text = manifest.dump();
    const stdfs::path file = scratch_ / "manifest.json";
    std::ofstream(file, std::ios::trunc) << text;
    const std::string signature = sign(file, comment, secret);
    ASSERT_FALSE(signature.empty());
    if (tamper) text.insert(1, " ");
    feed->publish("stable", std::string(upd::platform_target()), std::string(upd::platform_arch()),
                  {text, base64(signature)});
  }

  // Publishes `version` (the installed tree, its program replaced by `program` when given).
  void publish(const std::string& version, const std::string& program = "") {
    serve(manifest_of(version, pack(version, program)), facts(version));
  }

  std::shared_ptr<devcloud::updates::UpdateFeed> feed;
  std::shared_ptr<devcloud::downloads::DownloadFiles> files;
  std::shared_ptr<devcloud::update_event_intake::UpdateEventIntake> events;

 private:
  std::string base_url_;
  stdfs::path scratch_;
};

}  // namespace kavrel::testing::releases
