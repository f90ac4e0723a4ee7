#pragma once
// A retired client version: the service's 426 (Upgrade Required) answer
// becomes the process's one upgrade signal, and the retired status object
// ({"kind": "must_upgrade", ...}) tells the windows about it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/updater/channel.h"
#include "core/http/response.h"
#include "core/http/upgrade_required.h"

namespace kavrel::client::updater::retired {

enum class CheckOutcome { Failed, NoUpdate };

// The version of an "Upgrade" value "kavrel-client/<version>" (blanks around
// both parts allowed; the version only of letters, digits, ".", "-", "+").
std::optional<std::string> min_version_from_upgrade_header(std::optional<std::string_view> value);

// For a 426 answer: records the upgrade signal with the header's version (the
// empty text when there is none) and gives that version.
std::optional<std::string> record_from_headers(const http::HeaderMap& headers);

// The retired status object; "version" is null for an empty minimum.
std::string status_payload(const http::UpgradeNotice& notice, bool managed_by_steam,
                           std::optional<std::string_view> download_url, std::optional<CheckOutcome> check);

// The channel's download page: base + "/download/latest" ("-beta" for beta).
std::string download_page(std::string_view feed_base, Channel channel);

// The channel of the install record in `dir`; Stable when it cannot be read.
Channel current_channel(const std::optional<std::filesystem::path>& dir);

// None without a recorded signal; otherwise the status object with
// "managedBySteam" when managed, else the channel's download page under `feed_base`.
std::optional<std::string> current_status(bool managed_by_steam, std::string_view feed_base,
                                          const std::optional<std::filesystem::path>& dir);

}  // namespace kavrel::client::updater::retired
