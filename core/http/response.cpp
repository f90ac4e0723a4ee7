/*
 * Looks up header fields by a linear scan in which names match byte for byte after folding A-Z.
 */
#include "core/http/response.h"

namespace kavrel::http {
namespace {
constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The returned view points into `headers`, so it must not outlive that map or a change to it.
std::optional<std::string_view> find_header(const HeaderMap& headers, std::string_view name) noexcept {
  for (const auto& [k, v] : headers)
    if (header_name_equals(k, name)) return std::string_view(v);
  return std::nullopt;
}

}  // namespace kavrel::http
