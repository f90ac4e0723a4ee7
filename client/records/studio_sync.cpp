#include "client/records/studio_sync.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

using kavrel::client::StudioSyncSidecar;

template <>
struct kavrel::json::Describe<StudioSyncSidecar> {
  using T = StudioSyncSidecar;
  static constexpr std::string_view name = "Sidecar";
  static constexpr auto fields = std::tuple{
      field("user_id", &T::user_id).defaulted(),     field("version", &T::version).defaulted(),
      field("dirty", &T::dirty).defaulted(),         field("dirty_for", &T::dirty_for).defaulted(),
      field("presets_for", &T::presets_for).defaulted()};
};
KAVREL_JSON_DEFINE(StudioSyncSidecar);

namespace kavrel::client {

std::string sidecar_file_text(const StudioSyncSidecar& sidecar) { return json::to_value(sidecar).dump(2); }

}  // namespace kavrel::client
