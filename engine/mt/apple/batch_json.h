#pragma once
// The bridge's batch texts: a JSON array of strings each way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::mt::apple {

// The strings of `json` when it is exactly one JSON array of strings (white
// space around it allowed, every JSON escape read); otherwise none.
std::optional<std::vector<std::string>> parse_string_array(std::string_view json);

// `texts` as a compact JSON array with standard string escaping.
std::string write_string_array(const std::vector<std::string>& texts);

}  // namespace kavrel::mt::apple
