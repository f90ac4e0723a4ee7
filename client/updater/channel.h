#pragma once
// The release channel the self-updater follows ("stable" or "beta"), kept in
// the installation record.

#include <expected>
#include <string>
#include <string_view>

#include "client/records/app_enums.h"

namespace kavrel::client::updater {

using Channel = client::UpdateChannel;

// "stable" or "beta" in any ASCII letter case (nothing trimmed); otherwise
// the error "unknown update channel: <the input, ASCII lower-cased>".
std::expected<Channel, std::string> channel_from_str(std::string_view text);

// "stable" / "beta": the form of JSON, the record, headers and addresses.
std::string_view channel_text(Channel channel) noexcept;
// "Stable" / "Beta": the form of structured log fields.
std::string_view channel_log_form(Channel channel) noexcept;

}  // namespace kavrel::client::updater
