#include "client/updater/shell_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/endpoints/endpoints.h"
#include "core/json/timestamp.h"
#include "core/text/base64.h"
#include "core/url/url.h"
#include "network/least_rate.h"

namespace kavrel::client::updater::shell {

namespace {

using Clock = std::chrono::steady_clock;

using update_events::UpdaterFailure;

UpdateError fail(std::string text) { return UpdateError::updater(UpdaterFailure::Other, std::move(text)); }
UpdateError bad_signature(std::string text) {
  return UpdateError::updater(UpdaterFailure::SignatureInvalid, std::move(text));
}

// A network failure, with the resolver's failure below it when a name did not resolve.
UpdateError fail_http(const network::HttpError& e) {
  UpdateError err = UpdateError::http(std::nullopt, e.is_timeout(), e.message);
  if (e.dns) err.caused_by(UpdateError::dns(e.dns->host));
  return err;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}


// The address without user name, password, query or fragment, for messages.
std::string shown(std::string_view address) {
  auto u = url::parse(address);
  if (!u) return "<unreadable address>";
  return std::string(u->scheme()) + "://" + std::string(u->host()) +
         (u->port() ? ":" + std::to_string(*u->port()) : std::string()) + std::string(u->path());
}

// The signed facts of a signature must name this release and this platform.
std::expected<SignedFacts, std::string> check_facts(std::string comment, std::string_view version) {
  SignedFacts facts = read_signed_facts(comment);
  if (facts.platform != platform_key()) {
    return std::unexpected("signed for platform \"" + facts.platform + "\", not " + platform_key());
  }
  if (facts.version != version) {
    return std::unexpected("signed for version \"" + facts.version + "\", not " + std::string(version));
  }
  return facts;
}

// Makes `dir` a folder only this user can enter; refuses a link or a folder of someone else.
std::expected<void, UpdateError> private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(UpdateError::io(ec.value(), "creating " + dir.string()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(UpdateError::io(errno, "reading " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fail(dir.string() + " is not a folder of this user"));
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(UpdateError::io(errno, "protecting " + dir.string()));
  }
  return {};
}

}  // namespace

SignedFacts read_signed_facts(std::string_view comment) {
  SignedFacts facts;
  while (!comment.empty()) {
    const auto blank = comment.find(' ');
    const std::string_view word = comment.substr(0, blank);
    comment = blank == std::string_view::npos ? std::string_view() : comment.substr(blank + 1);
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = word.substr(0, eq);
    const std::string value(word.substr(eq + 1));
    if (key == "version") facts.version = value;
    if (key == "platform") facts.platform = value;
    if (key == "expires") facts.expires = value;
  }
  return facts;
}

bool package_url_allowed(std::string_view address) {
  const auto u = url::parse(address);
  if (!u || u->host().empty() || !u->username().empty() || !u->password().empty()) return false;
  if (u->scheme() == "https") return true;
  return u->scheme() == "http" && endpoint::takes_stand_in_downloads() && endpoint::is_loopback(*u);
}

UpdaterBuilder::UpdaterBuilder(std::string pubkey) : pubkey_(std::move(pubkey)) {}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::client_hook(ClientHook hook) {
  hook_ = std::move(hook);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::installer_args(std::vector<std::string> args) {
  installer_args_ = std::move(args);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::stall_limit(std::chrono::milliseconds limit) {
  stall_limit_ = limit;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::max_package_bytes(std::uint64_t bytes) {
  max_package_bytes_ = bytes;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::low_speed(std::uint64_t limit_bps, std::chrono::milliseconds window) {
  low_speed_limit_bps_ = limit_bps;
  low_speed_window_ = std::max(window, std::chrono::milliseconds(1));
  return *this;
}

UpdaterBuilder& UpdaterBuilder::download_dir(std::filesystem::path dir) {
  download_dir_ = std::move(dir);
  return *this;
}

std::expected<void, std::string> UpdaterBuilder::endpoint(std::string_view address) {
  auto u = url::parse(address);
  if (!u) return std::unexpected(std::string(url::message(u.error())));
  if (u->scheme() != "https" && u->scheme() != "http") {
    return std::unexpected("the update feed must be an http(s) address, not " + std::string(u->scheme()));
  }
  endpoint_ = std::string(address);
  return {};
}

std::expected<void, std::string> UpdaterBuilder::header(std::string name, std::string value) {
  if (name.empty() || !std::ranges::all_of(name, is_token_char)) {
    return std::unexpected("invalid header name \"" + name + "\"");
  }
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::unexpected("invalid value of header " + name);
  }
  headers_.emplace_back(std::move(name), std::move(value));
  return {};
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (pubkey_.empty()) return std::unexpected(std::string("no update-signing public key configured"));
  const auto key_file = text::decode_base64(pubkey_, text::Base64Alphabet::standard);
  if (!key_file) return std::unexpected(std::string("the update-signing public key is not base64"));
  auto key = crypto::parse_public_key(*key_file);
  if (!key) return std::unexpected("the update-signing public key: " + key.error());
  if (endpoint_.empty()) return std::unexpected(std::string("no update feed address"));
  if (download_dir_.empty()) return std::unexpected(std::string("no download folder"));
  Updater u;
  u.key_ = *key;
  u.timeout_ = timeout_;
  u.stall_limit_ = stall_limit_;
  u.max_package_bytes_ = max_package_bytes_;
  u.low_speed_limit_bps_ = low_speed_limit_bps_;
  u.low_speed_window_ = low_speed_window_;
  u.hook_ = hook_;
  u.endpoint_ = endpoint_;
  u.headers_ = headers_;
  u.installer_args_ = installer_args_;
  u.download_dir_ = download_dir_;
  // A client that cannot be set up is a construction error, not a check's.
  network::ClientBuilder probe = network::client_builder();
  if (hook_) probe = hook_(std::move(probe));
  if (auto client = probe.build(); !client) return std::unexpected(client.error().message);
  return u;
}

network::Client Updater::client_for(std::optional<std::chrono::milliseconds> total) const {
  network::ClientBuilder b = network::client_builder();
  b.max_body_size(std::size_t{1} << 20);  // a manifest, never a package
  if (total) b.timeout(*total);
  if (hook_) b = hook_(std::move(b));
  b.redirect_policy([](const url::Url& target, std::span<const url::Url>) -> std::optional<std::string> {
    if (package_url_allowed(target.href())) return std::nullopt;
    return "redirect to a refused address " + shown(target.href());
  });
  // build() succeeded with the same settings when the updater was made.
  return b.build().value();
}

std::expected<std::optional<FeedUpdate>, UpdateError> Updater::check(std::string_view current_version,
                                                                     std::stop_token stop) const {
  std::string address = endpoint_;
  replace_all(address, "{{target}}", platform_target());
  replace_all(address, "{{arch}}", platform_arch());
  replace_all(address, "{{current_version}}", current_version);
  network::Request request;
  request.url = address;
  request.headers = headers_;
  request.headers.emplace_back("Accept", "application/json");
  auto answer = client_for(timeout_).send(request, stop);
  if (!answer) return std::unexpected(fail_http(answer.error()));
  if (answer->status == 204) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(UpdateError::http(answer->status, false,
                                             "Update endpoint did not respond with a successful status code: " +
                                                 std::to_string(answer->status)));
  }
  const auto header = answer->header(kSignatureHeader);
  if (!header) return std::unexpected(bad_signature("the update feed sent no signature"));
  const auto signature = text::decode_base64(*header, text::Base64Alphabet::standard);
  if (!signature) {
    return std::unexpected(
        UpdateError::updater(UpdaterFailure::SignatureBase64, "the update feed's signature is not base64"));
  }
  const auto& body = answer->body;
  auto comment = crypto::verify_with_comment(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), *signature, key_);
  if (!comment) return std::unexpected(bad_signature("the update feed's signature: " + comment.error()));
  auto manifest = parse_manifest(body);
  if (!manifest) return std::unexpected(UpdateError::json(manifest.error()).context("parsing verified manifest JSON"));
  auto facts = check_facts(std::move(*comment), manifest->version);
  if (!facts) return std::unexpected(bad_signature("the update feed's signature: " + facts.error()));
  const auto expires = facts->expires ? json::parse_rfc3339(*facts->expires) : std::nullopt;
  if (!expires) return std::unexpected(bad_signature("the update feed's signature carries no expiry"));
  if (*expires < json::Timestamp::now()) {
    return std::unexpected(bad_signature("the update feed's signature expired at " + *facts->expires));
  }
  const auto offered = parse_version(manifest->version);
  const auto running = parse_version(current_version);
  if (offered && running && !(*offered > *running)) return std::nullopt;
  FeedUpdate found;
  found.raw_json = body;
  found.handle.version = manifest->version;
  if (const auto it = manifest->platforms.find(platform_key()); it != manifest->platforms.end()) {
    found.handle.url = it->second.url;
    found.handle.signature = it->second.signature;
  }
  return found;
}

std::expected<DownloadedPackage, UpdateError> Updater::download(const UpdateHandle& handle, const ChunkFn& on_chunk,
                                                                std::stop_token stop) const {
  if (!package_url_allowed(handle.url)) {
    return std::unexpected(fail("refusing the package address " + shown(handle.url) + ": not https"));
  }
  if (auto ok = private_folder(download_dir_); !ok) return std::unexpected(ok.error());
  std::string name = (download_dir_ / (std::string(kPackageFilePrefix) + "XXXXXX")).string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(UpdateError::io(errno, "creating the package file"));
  const std::filesystem::path file = name;
  auto discard = [&](UpdateError e) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return std::unexpected(std::move(e));
  };

  int status = 0;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  int write_error = 0;
  bool stalled = false;
  bool too_large = false;
  std::optional<std::string> too_slow;
  auto last_byte = Clock::now();
  network::LeastRate rate(low_speed_limit_bps_, low_speed_window_);
  rate.start(last_byte, 0);
  auto slow_now = [&](Clock::time_point now) {
    if (!rate.too_slow(now, received)) return false;
    too_slow = "the download is too slow: " + std::to_string(rate.got(received)) + " bytes in " +
               std::to_string(rate.elapsed(now).count() / 1000) + " s, below " + std::to_string(low_speed_limit_bps_) +
               " bytes/s";
    return true;
  };
  network::StreamHandlers handlers;
  handlers.on_head = [&](const network::ResponseHead& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;
    if (const auto length = http::find_header(head.headers, "Content-Length")) {
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), v);
      if (ec == std::errc{} && end == length->data() + length->size()) total = v;
    }
    if (total && *total > max_package_bytes_) {
      too_large = true;
      return false;
    }
    last_byte = Clock::now();
    rate.start(last_byte, received);
    return true;
  };
  handlers.on_body = [&](std::span<const char> piece) {
    // Nothing past the bound is written: an endless answer ends here.
    if (piece.size() > max_package_bytes_ - received) {
      too_large = true;
      return false;
    }
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received += piece.size();
    last_byte = Clock::now();
    if (on_chunk) on_chunk(piece.size(), total);
    return !slow_now(last_byte);
  };
  handlers.on_tick = [&] {
    const auto now = Clock::now();
    if (now - last_byte > stall_limit_) {
      stalled = true;
      return false;
    }
    return status == 0 || !slow_now(now);
  };
  network::Request request;
  request.url = handle.url;
  request.headers = headers_;
  request.headers.emplace_back("Accept", "application/octet-stream");
  auto sent = client_for(std::nullopt).stream(request, handlers, stop);
  const int sync_error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (!sent) {
    if (status != 0 && (status < 200 || status > 299)) {
      return discard(UpdateError::http(status, false, "Download request failed with status: " + std::to_string(status)));
    }
    if (write_error != 0) return discard(UpdateError::io(write_error, "writing the package"));
    if (too_large) {
      return discard(fail("the package is larger than the " + std::to_string(max_package_bytes_) +
                          " bytes an update may be"));
    }
    if (stalled) {
      return discard(UpdateError::http(std::nullopt, true,
                                       "the download stalled: nothing received for " +
                                           std::to_string(stall_limit_.count() / 1000) + " s"));
    }
    if (too_slow) return discard(UpdateError::http(std::nullopt, true, *too_slow));
    return discard(fail_http(sent.error()));
  }
  if (sync_error != 0) return discard(UpdateError::io(sync_error, "writing the package"));
  auto comment = crypto::verify_file_with_comment(file, handle.signature, key_);
  if (!comment) return discard(bad_signature("the package's signature: " + comment.error()));
  if (auto facts = check_facts(std::move(*comment), handle.version); !facts) {
    return discard(bad_signature("the package's signature: " + facts.error()));
  }
  return DownloadedPackage{file, received};
}

}  // namespace kavrel::client::updater::shell
