// The JSON form of the translation domain of a request.
#include <nlohmann/json.hpp>

#include "core/json/record.h"
#include "engine/mt/cloud_port.h"

template <>
struct kavrel::json::Describe<kavrel::mt::TranslationDomain> {
  using T = kavrel::mt::TranslationDomain;
  static constexpr std::string_view name = "TranslationDomain";
  static constexpr auto fields = std::tuple{field("category", &T::category), field("context", &T::context)};
};
KAVREL_JSON_DEFINE(kavrel::mt::TranslationDomain);
