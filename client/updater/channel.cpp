#include "client/updater/channel.h"

namespace kavrel::client::updater {

std::expected<Channel, std::string> channel_from_str(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "stable") return Channel::Stable;
  if (lowered == "beta") return Channel::Beta;
  return std::unexpected("unknown update channel: " + lowered);
}

std::string_view channel_text(Channel channel) noexcept { return channel == Channel::Beta ? "beta" : "stable"; }

std::string_view channel_log_form(Channel channel) noexcept { return channel == Channel::Beta ? "Beta" : "Stable"; }

}  // namespace kavrel::client::updater
