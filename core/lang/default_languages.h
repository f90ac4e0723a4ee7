#pragma once
// The languages a new user starts with enabled.

#include <span>
#include <string>
#include <vector>

namespace kavrel::session {

// A new list: "en", "zh", "ja", "ko", "vi", in this order.
[[nodiscard]] std::vector<std::string> default_enabled_languages();

// True when `languages` is exactly the default list: same length, same texts,
// same order. Tells whether the user has changed the defaults.
[[nodiscard]] bool is_default_enabled_languages(std::span<const std::string> languages);

}  // namespace kavrel::session
