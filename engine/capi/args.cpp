#include "engine/capi/args.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "engine/host/c_text.h"

namespace kavrel::capi {

namespace {

// The White_Space property of Unicode.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Failure not_utf8(std::string_view name) {
  return Failure{StatusCode::InvalidUtf8, std::string(name) + " is not UTF-8"};
}

}  // namespace

bool is_blank(std::string_view s) noexcept {
  // The text is valid UTF-8 here.
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<std::uint8_t>(s[i]);
    char32_t c;
    std::size_t n;
    if (b0 < 0x80) {
      c = b0;
      n = 1;
    } else if (b0 < 0xE0) {
      c = b0 & 0x1F;
      n = 2;
    } else if (b0 < 0xF0) {
      c = b0 & 0x0F;
      n = 3;
    } else {
      c = b0 & 0x07;
      n = 4;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    if (!is_white_space(c)) return false;
    i += n;
  }
  return true;
}

std::expected<std::string_view, Failure> read_c_str(const char* text, std::string_view name) {
  if (!text) return std::unexpected(Failure{StatusCode::NullArgument, std::string(name) + " is NULL"});
  std::string_view s(text);
  if (!host::is_valid_utf8(s)) return std::unexpected(not_utf8(name));
  if (is_blank(s)) return std::unexpected(Failure{StatusCode::InvalidArgument, std::string(name) + " is empty"});
  return s;
}

std::expected<std::optional<std::string_view>, Failure> read_opt_c_str(const char* text, std::string_view name) {
  if (!text) return std::optional<std::string_view>();
  std::string_view s(text);
  if (!host::is_valid_utf8(s)) return std::unexpected(not_utf8(name));
  return std::optional<std::string_view>(s);
}

std::expected<json::Value, Failure> read_json_arg(const char* text, std::string_view name) {
  if (!text) return json::Value();
  std::string_view s(text);
  if (!host::is_valid_utf8(s)) return std::unexpected(not_utf8(name));
  if (is_blank(s)) return json::Value();
  auto v = json::parse(s);
  if (!v) return std::unexpected(Failure{StatusCode::InvalidArgument, std::string(name) + ": " + v.error().text()});
  return std::move(*v);
}

}  // namespace kavrel::capi
