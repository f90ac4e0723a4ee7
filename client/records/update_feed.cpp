#include "client/records/update_feed.h"

#include "core/json/record.h"

using kavrel::client::PlatformPayload;

template <>
struct kavrel::json::Describe<PlatformPayload> {
  using T = PlatformPayload;
  static constexpr std::string_view name = "PlatformPayload";
  static constexpr auto fields = std::tuple{field("signature", &T::signature), field("url", &T::url)};
};
KAVREL_JSON_DEFINE(PlatformPayload);
