#pragma once
// Writing the user's hotword dictionary as YAML: the steps the dictionary
// writer builds the document from, and the form of one hotword entry. Every
// step appends to the same emitter and returns the emitter's first error
// unchanged; absent values are written as null, never left out.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/hotword/entry.h"

namespace YAML {
class Emitter;
}

namespace kavrel::hotword {

using YamlResult = std::expected<void, std::string>;

// A score as YAML text: the shortest decimal form that reads back as the same
// value, always with a decimal point ("3.0", "4.5"), or .inf, -.inf, .nan.
std::string score_yaml(float score);

// The key, then the text or null.
YamlResult write_optional_text(YAML::Emitter& out, std::string_view key, const std::optional<std::string>& text);
// The key, then a sequence of the texts (empty for an empty list).
YamlResult write_text_list(YAML::Emitter& out, std::string_view key, const std::vector<std::string>& texts);
// The key, then one mapping per entry with the keys phrase, score, languages, variants,
// translations, context and display_form, in that order; the score as score_yaml writes it.
YamlResult write_entry_list(YAML::Emitter& out, std::string_view key, const std::vector<HotwordEntry>& entries);
// Closes the open mapping.
YamlResult end_mapping(YAML::Emitter& out);

}  // namespace kavrel::hotword
