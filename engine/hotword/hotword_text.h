#pragma once
// Text helpers of the hotword dictionaries.

#include <string>
#include <string_view>
#include <vector>

namespace kavrel::hotword {

// Every character of the text that is not Unicode white space, each as a text of its own,
// in order (a byte that is not UTF-8 stands for itself).
std::vector<std::string> chars(std::string_view text);

// The text with the full Unicode case mapping (root locale): "straße" upper-cases to "STRASSE".
std::string upper_case(std::string_view text);
std::string lower_case(std::string_view text);

}  // namespace kavrel::hotword
