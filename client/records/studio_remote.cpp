#include "client/records/studio_remote.h"

#include "core/json/record.h"

using kavrel::client::Conflict;
using kavrel::client::ConflictDetail;
using kavrel::client::RemoteDoc;

template <>
struct kavrel::json::Describe<RemoteDoc> {
  using T = RemoteDoc;
  static constexpr std::string_view name = "RemoteDoc";
  static constexpr auto fields = std::tuple{field("version", &T::version), field("data", &T::data)};
};
KAVREL_JSON_DEFINE(RemoteDoc);

template <>
struct kavrel::json::Describe<ConflictDetail> {
  using T = ConflictDetail;
  static constexpr std::string_view name = "ConflictDetail";
  static constexpr auto fields = std::tuple{field("current", &T::current)};
};
KAVREL_JSON_DEFINE(ConflictDetail);

template <>
struct kavrel::json::Describe<Conflict> {
  using T = Conflict;
  static constexpr std::string_view name = "Conflict";
  static constexpr auto fields = std::tuple{field("detail", &T::detail)};
};
KAVREL_JSON_DEFINE(Conflict);
