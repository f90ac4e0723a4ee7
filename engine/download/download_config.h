#pragma once
// The downloader's settings, their check, and the rule its HTTP client applies
// to redirects.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace kavrel::url {
class Url;
}

namespace kavrel::download {

struct DownloadConfig {
  std::filesystem::path downloads_dir;  // partial files and their resume records
  std::size_t max_concurrent = 2;       // downloads that transfer at the same time
  std::uint64_t chunk_size = 65536;
  std::uint64_t initial_backoff_ms = 1000;
  std::uint64_t max_backoff_ms = 60000;
  double backoff_multiplier = 2.0;
  std::uint32_t max_retries = 3;  // counted retries after the first attempt
  std::uint64_t connect_timeout_ms = 10000;
  std::uint64_t read_timeout_ms = 30000;  // response head, and silence of the body
  std::uint64_t progress_interval_ms = 500;
  // A body that brings fewer than `low_speed_limit_bps` bytes a second over a
  // whole `low_speed_window_ms` ends the attempt, however steadily its bytes
  // trickle in (0 turns the check off).
  std::uint64_t low_speed_limit_bps = 1024;
  std::uint64_t low_speed_window_ms = 60000;
  std::uint32_t stale_partial_days = 7;
  // Kept for the owner's settings; a finished file is always checked against
  // its SHA-256 digest, whatever this says.
  bool verify_checksum = true;

  // The values the resource manager starts the engine with.
  static DownloadConfig with_defaults(std::filesystem::path downloads_dir);
};

struct ConfigValidationError {
  std::string field;  // the field's name, "max_concurrent"
  std::string rule;   // "must be greater than 0"
  // "Invalid configuration: max_concurrent must be greater than 0"
  std::string text() const { return "Invalid configuration: " + field + " " + rule; }
};

// The first rule the settings break, in a fixed order.
std::expected<void, ConfigValidationError> validate(const DownloadConfig& config);

inline constexpr std::size_t kMaxDownloadRedirectUrls = 5;

// The redirect rule of the downloader's client: none follows, a text refuses.
// `visited` holds the address first requested and every redirect target
// followed so far. At most four redirects are followed; a redirect stays on its
// origin (scheme, host and port) or goes to an https address of the service; a
// redirect never leaves https for plain http.
std::optional<std::string> download_redirect_policy(const url::Url& target, std::span<const url::Url> visited);

}  // namespace kavrel::download
