#include "client/collection/collection_owner.h"

#include <nlohmann/json.hpp>

#include "core/text/base64.h"
#include "core/text/white_space.h"

namespace kavrel::client::collection::collection_owner {

namespace {

std::string folded(std::string_view text) {
  std::string out(text::trim_white_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string> token_subject(std::string_view access_token) {
  const auto dot = access_token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = access_token.substr(dot + 1);
  if (const auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto decoded = text::decode_base64(payload, text::Base64Alphabet::url_safe);
  if (!decoded) return std::nullopt;
  auto doc = nlohmann::json::parse(*decoded, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto sub = doc.find("sub");
  if (sub == doc.end() || !sub->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim_white_space(sub->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Ownership ownership(const std::optional<std::string>& owner, const std::optional<std::string>& subject) {
  if (!owner) return Ownership::Foreign;
  return folded(*owner) == folded(subject.value_or(std::string())) ? Ownership::Own : Ownership::Foreign;
}

}  // namespace kavrel::client::collection::collection_owner
