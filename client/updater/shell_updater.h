#pragma once
// The self-update facility under the application's updater: asks the signed
// update feed for the newest release of a channel, downloads a release's
// package into the updater's private folder and checks its signature. The
// application configures it (feed address, headers, time limit, client hook,
// signing key) and decides what to do with its answers.
//
// The feed answers a request of its address (the placeholders {{target}},
// {{arch}} and {{current_version}} filled in) with 204 when it offers nothing,
// or 200 with the manifest document and, in the header "X-Manifest-Signature",
// the base64 of a minisign signature of the document whose trusted comment
// names "version=", "platform=" and "expires=" (RFC 3339): a manifest for
// another platform or version, or a signature past its expiry (an old feed
// replayed), is refused. A package's signature names the same version and
// platform in its trusted comment, so an older package cannot pass for a newer one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/telemetry/update_events/update_error.h"
#include "client/updater/state.h"
#include "core/crypto/minisign.h"
#include "core/http/response.h"
#include "network/http_client.h"

namespace kavrel::client::updater::shell {

inline constexpr std::string_view kSignatureHeader = "X-Manifest-Signature";
// Downloaded packages are written under this name prefix in the download folder.
inline constexpr std::string_view kPackageFilePrefix = "package-";

using update_events::UpdateError;

// The facts a trusted comment of the update feed carries.
struct SignedFacts {
  std::string version;
  std::string platform;
  std::optional<std::string> expires;
};
// Reads "key=value" words separated by blanks; unknown words are ignored.
SignedFacts read_signed_facts(std::string_view trusted_comment);

// What the feed offered: its document as it came and the handle of the release.
struct FeedUpdate {
  std::string raw_json;
  UpdateHandle handle;
};

struct DownloadedPackage {
  std::filesystem::path file;  // in the download folder, mode 0600
  std::uint64_t bytes = 0;
};

// Called per received piece: its length and the announced total size (none
// when the answer gave no readable Content-Length).
using ChunkFn = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

using ClientHook = std::function<network::ClientBuilder(network::ClientBuilder)>;

// The feed names no package size, so a package is bounded by this: an answer
// that announces more, or brings more, is refused and its file removed.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
// A package download that brings fewer than this many bytes a second over a
// whole window ends, however steadily its bytes trickle in.
inline constexpr std::uint64_t kLowSpeedLimitBps = 1024;
inline constexpr std::chrono::milliseconds kLowSpeedWindow{60'000};

class Updater;

class UpdaterBuilder {
 public:
  // `pubkey` is the signing key as the application context holds it: the
  // base64 of a minisign public key file (empty: none, and build() fails).
  explicit UpdaterBuilder(std::string pubkey);

  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  UpdaterBuilder& client_hook(ClientHook hook);
  // The only feed address (placeholders kept). Refuses a non-http(s) URL.
  std::expected<void, std::string> endpoint(std::string_view address);
  // Refuses a name that is no header token or a value with control characters.
  std::expected<void, std::string> header(std::string name, std::string value);
  UpdaterBuilder& installer_args(std::vector<std::string> args);
  // The longest a package download may go without receiving a byte (30 s).
  UpdaterBuilder& stall_limit(std::chrono::milliseconds limit);
  // Where packages are downloaded: a private folder (created 0700).
  UpdaterBuilder& download_dir(std::filesystem::path dir);
  // The largest package taken (kMaxPackageBytes).
  UpdaterBuilder& max_package_bytes(std::uint64_t bytes);
  // The least rate of a package download over a window (kLowSpeedLimitBps,
  // kLowSpeedWindow); a limit of 0 turns the check off.
  UpdaterBuilder& low_speed(std::uint64_t limit_bps, std::chrono::milliseconds window);

  std::expected<Updater, std::string> build() const;

 private:
  std::string pubkey_;
  std::chrono::milliseconds timeout_{30'000};
  std::chrono::milliseconds stall_limit_{30'000};
  std::uint64_t max_package_bytes_ = kMaxPackageBytes;
  std::uint64_t low_speed_limit_bps_ = kLowSpeedLimitBps;
  std::chrono::milliseconds low_speed_window_ = kLowSpeedWindow;
  ClientHook hook_;
  std::string endpoint_;
  http::HeaderMap headers_;
  std::vector<std::string> installer_args_;
  std::filesystem::path download_dir_;
};

class Updater {
 public:
  // Asks the feed. None when it offers nothing above `current_version`.
  std::expected<std::optional<FeedUpdate>, UpdateError> check(std::string_view current_version,
                                                              std::stop_token stop = {}) const;
  // Downloads the release behind `handle` to a new file of the download
  // folder and verifies its signature; the file is removed on any failure.
  std::expected<DownloadedPackage, UpdateError> download(const UpdateHandle& handle, const ChunkFn& on_chunk,
                                                         std::stop_token stop = {}) const;

  const std::string& endpoint() const noexcept { return endpoint_; }
  const http::HeaderMap& headers() const noexcept { return headers_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  const std::vector<std::string>& installer_args() const noexcept { return installer_args_; }

 private:
  friend class UpdaterBuilder;
  Updater() = default;
  network::Client client_for(std::optional<std::chrono::milliseconds> total) const;

  crypto::PublicKey key_;
  std::chrono::milliseconds timeout_{30'000};
  std::chrono::milliseconds stall_limit_{30'000};
  std::uint64_t max_package_bytes_ = kMaxPackageBytes;
  std::uint64_t low_speed_limit_bps_ = kLowSpeedLimitBps;
  std::chrono::milliseconds low_speed_window_ = kLowSpeedWindow;
  ClientHook hook_;
  std::string endpoint_;
  http::HeaderMap headers_;
  std::vector<std::string> installer_args_;
  std::filesystem::path download_dir_;
};

// Whether a package may be fetched from `address`: https, or (in a build made
// for the local cloud stand-in) http on this machine's loopback address.
bool package_url_allowed(std::string_view address);

}  // namespace kavrel::client::updater::shell
