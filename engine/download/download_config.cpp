#include "engine/download/download_config.h"

#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "core/url/url.h"

namespace kavrel::download {

DownloadConfig DownloadConfig::with_defaults(std::filesystem::path downloads_dir) {
  DownloadConfig c;
  c.downloads_dir = std::move(downloads_dir);
  return c;
}

std::expected<void, ConfigValidationError> validate(const DownloadConfig& c) {
  auto refuse = [](const char* field, const char* rule) {
    return std::unexpected(ConfigValidationError{field, rule});
  };
  if (c.max_concurrent == 0) return refuse("max_concurrent", "must be greater than 0");
  if (c.chunk_size == 0) return refuse("chunk_size", "must be greater than 0");
  if (!(c.backoff_multiplier >= 1.0)) return refuse("backoff_multiplier", "must be at least 1.0");
  if (c.initial_backoff_ms == 0) return refuse("initial_backoff_ms", "must be greater than 0");
  if (c.max_backoff_ms < c.initial_backoff_ms)
    return refuse("max_backoff_ms", "must be greater than or equal to initial_backoff_ms");
  if (c.connect_timeout_ms == 0) return refuse("connect_timeout_ms", "must be greater than 0");
  if (c.read_timeout_ms == 0) return refuse("read_timeout_ms", "must be greater than 0");
  if (c.progress_interval_ms == 0) return refuse("progress_interval_ms", "must be greater than 0");
  if (c.low_speed_limit_bps > 0 && c.low_speed_window_ms == 0)
    return refuse("low_speed_window_ms", "must be greater than 0");
  // The semaphore of the engine cannot hold more permits than this.
  if (c.max_concurrent > (std::size_t{1} << 61) - 1) return refuse("max_concurrent", "must be at most 2^61 - 1");
  return {};
}

std::optional<std::string> download_redirect_policy(const url::Url& target, std::span<const url::Url> visited) {
  if (visited.size() >= kMaxDownloadRedirectUrls) {
    KLOG_WARN("[kavrel_sdk::downloader::engine] Download exceeded {} redirects; refusing to follow further",
              kMaxDownloadRedirectUrls);
    return "too many redirects (>" + std::to_string(kMaxDownloadRedirectUrls) + ")";
  }
  // Once on https, a download stays on it: a plain-http hop would hand the
  // bytes (and the signed address) to anybody on the path.
  if (!visited.empty() && visited.back().scheme() == "https" && target.scheme() != "https") {
    KLOG_WARN("[kavrel_sdk::downloader::engine] Refusing download redirect from https to {}", target.origin());
    return "redirect leaves https";
  }
  // Another port of the same host is another server: only the whole origin counts as staying.
  if (!visited.empty() && target.has_host() && target.origin() != "null" && visited.back().origin() == target.origin())
    return std::nullopt;
  if (endpoint::is_trusted_download_url(target)) return std::nullopt;
  KLOG_WARN("[kavrel_sdk::downloader::engine] Refusing cross-host download redirect to {}",
            target.origin() + std::string(target.path()));
  return "redirect leaves the allowed host set";
}

}  // namespace kavrel::download
