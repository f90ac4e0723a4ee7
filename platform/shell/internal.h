#pragma once
// Helpers shared by the hosts of this folder; not for use outside it.

#include <string>
#include <string_view>

#include "platform/shell/host.h"

namespace kavrel::platform::shell::detail {

// True when `text` is one complete JSON value.
bool valid_json(std::string_view text) noexcept;
// `text` as a JSON string literal, quotes included ("\u2028" and "\u2029" escaped too).
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);
// The checks `emit` applies to a name and a payload.
Result<> check_event(std::string_view name, std::string_view payload);

}  // namespace kavrel::platform::shell::detail
