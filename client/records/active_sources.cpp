#include "client/records/active_sources.h"

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::client::ActiveSources> {
  using T = kavrel::client::ActiveSources;
  static constexpr std::string_view name = "ActiveSources";
  static constexpr auto fields = std::tuple{field("mic", &T::mic), field("desktop", &T::desktop)};
};
KAVREL_JSON_DEFINE(kavrel::client::ActiveSources);
