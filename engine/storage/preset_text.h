#pragma once
// The text lists of content packs' presets.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value_fwd.h"

namespace kavrel::storage {

// Each value must be a text, not blank after trimming, of at most `limit` characters (the
// whole text counted). The texts unchanged, or "{owner}.{field} entries must be 1-{limit}
// characters" at the first value that breaks the rule.
std::expected<std::vector<std::string>, std::string> preset_text_entries(const json::Value& values,
                                                                        std::string_view owner,
                                                                        std::string_view field, std::size_t limit);

}  // namespace kavrel::storage
