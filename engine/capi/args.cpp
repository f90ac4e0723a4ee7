#include "engine/capi/args.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "core/text/white_space.h"
#include "engine/host/c_text.h"
#include "core/text/utf8.h"

namespace kavrel::capi {

namespace {

Failure not_utf8(std::string_view name) {
  return Failure{StatusCode::InvalidUtf8, std::string(name) + " is not UTF-8"};
}

}  // namespace

std::expected<std::string_view, Failure> read_c_str(const char* text, std::string_view name) {
  if (!text) return std::unexpected(Failure{StatusCode::NullArgument, std::string(name) + " is NULL"});
  std::string_view s(text);
  if (!text::is_valid_utf8(s)) return std::unexpected(not_utf8(name));
  if (text::is_blank(s)) return std::unexpected(Failure{StatusCode::InvalidArgument, std::string(name) + " is empty"});
  return s;
}

std::expected<std::optional<std::string_view>, Failure> read_opt_c_str(const char* text, std::string_view name) {
  if (!text) return std::optional<std::string_view>();
  std::string_view s(text);
  if (!text::is_valid_utf8(s)) return std::unexpected(not_utf8(name));
  return std::optional<std::string_view>(s);
}

std::expected<json::Value, Failure> read_json_arg(const char* text, std::string_view name) {
  if (!text) return json::Value();
  std::string_view s(text);
  if (!text::is_valid_utf8(s)) return std::unexpected(not_utf8(name));
  if (text::is_blank(s)) return json::Value();
  // Argument documents are read into records, which never take a key twice.
  auto v = json::parse(s, {.refuse_duplicate_keys = true});
  if (!v) return std::unexpected(Failure{StatusCode::InvalidArgument, std::string(name) + ": " + v.error().text()});
  return std::move(*v);
}

}  // namespace kavrel::capi
