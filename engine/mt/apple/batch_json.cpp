#include "engine/mt/apple/batch_json.h"

#include <nlohmann/json.hpp>

namespace kavrel::mt::apple {

std::optional<std::vector<std::string>> parse_string_array(std::string_view json) {
  // The reader refuses ill-formed UTF-8 inside strings and anything after the value
  // other than white space.
  nlohmann::json value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(std::move(element.get_ref<std::string&>()));
  }
  return out;
}

std::string write_string_array(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump();
}

}  // namespace kavrel::mt::apple
