/*
 * Copies a JSON array of strings into a vector, all or nothing: one bad entry discards the texts
 * gathered so far. A value that is no array gets the same refusal text as a bad entry, and an
 * empty array gives an empty list.
 */
#include "engine/storage/preset_text.h"

#include <nlohmann/json.hpp>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::storage {
namespace {

// A byte that does not decode counts as one character and moves on by one, so the loop ends on
// malformed text too.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    auto ch = kavrel::text::decode_utf8_at(s, i);
    i += ch ? ch->length : 1;
  }
  return n;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> preset_text_entries(const json::Value& values,
                                                                        std::string_view owner,
                                                                        std::string_view field, std::size_t limit) {
  const auto refusal = [&] {
    return std::unexpected(std::string(owner) + "." + std::string(field) + " entries must be 1-" +
                           std::to_string(limit) + " characters");
  };
  if (!values.is_array()) return refusal();
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (!v.is_string()) return refusal();
    const auto& s = v.get_ref<const std::string&>();
    if (kavrel::text::is_blank(s) || char_count(s) > limit) return refusal();
    out.push_back(s);
  }
  return out;
}

}  // namespace kavrel::storage
