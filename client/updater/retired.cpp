#include "client/updater/retired.h"

#include <nlohmann/json.hpp>

#include "client/updater/install_id.h"

namespace kavrel::client::updater::retired {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> min_version_from_upgrade_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = trim(*value);
  constexpr std::string_view kProduct = "kavrel-client/";
  if (v.size() < kProduct.size() || !v.starts_with(kProduct)) return std::nullopt;
  v = trim(v.substr(kProduct.size()));
  if (v.empty()) return std::nullopt;
  for (const char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) return std::nullopt;
  }
  return std::string(v);
}

std::optional<std::string> record_from_headers(const http::HeaderMap& headers) {
  std::optional<std::string> version;
  if (const auto value = http::find_header(headers, "Upgrade")) {
    const bool visible = std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
    if (visible) version = min_version_from_upgrade_header(*value);
  }
  http::record_upgrade_required(version.value_or(""));
  return version;
}

std::string status_payload(const http::UpgradeNotice& notice, bool managed_by_steam,
                           std::optional<std::string_view> download_url, std::optional<CheckOutcome> check) {
  nlohmann::ordered_json j{{"kind", "must_upgrade"}};
  j["version"] = notice.minimum_version.empty() ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(notice.minimum_version);
  if (managed_by_steam) j["managedBySteam"] = true;
  if (download_url) j["downloadUrl"] = *download_url;
  if (check) j["check"] = *check == CheckOutcome::Failed ? "failed" : "no_update";
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string download_page(std::string_view feed_base, Channel channel) {
  return std::string(feed_base) + (channel == Channel::Beta ? "/download/latest-beta" : "/download/latest");
}

Channel current_channel(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return Channel::Stable;
  const auto record = install_id::read(*dir);
  return record ? record->channel : Channel::Stable;
}

std::optional<std::string> current_status(bool managed_by_steam, std::string_view feed_base,
                                          const std::optional<std::filesystem::path>& dir) {
  const auto notice = http::pending_upgrade();
  if (!notice) return std::nullopt;
  if (managed_by_steam) return status_payload(*notice, true, std::nullopt, std::nullopt);
  const std::string url = download_page(feed_base, current_channel(dir));
  return status_payload(*notice, false, url, std::nullopt);
}

}  // namespace kavrel::client::updater::retired
