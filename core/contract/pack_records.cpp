#include "core/contract/pack_records.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace rec = kavrel::ops::records;

template <>
struct kavrel::json::Describe<rec::PackEntry> {
  using T = rec::PackEntry;
  static constexpr std::string_view name = "PackEntry";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),           field("key", &T::key),           field("kind", &T::kind),
      field("game_id", &T::game_id), field("lang", &T::lang),         field("version", &T::version),
      field("filename", &T::filename), field("size", &T::size),       field("sha256", &T::sha256)};
};
KAVREL_JSON_DEFINE(rec::PackEntry);

template <>
struct kavrel::json::Describe<rec::InstalledPack> {
  using T = rec::InstalledPack;
  static constexpr std::string_view name = "InstalledPack";
  static constexpr auto fields = std::tuple{
      field("version", &T::version), field("id", &T::id),       field("kind", &T::kind),
      field("sub", &T::sub),         field("size", &T::size),   field("files", &T::files),
      field("installed_at", &T::installed_at)};
};
KAVREL_JSON_DEFINE(rec::InstalledPack);

template <>
struct kavrel::json::Describe<rec::PackState> {
  using T = rec::PackState;
  static constexpr std::string_view name = "PackState";
  static constexpr auto fields = std::tuple{field("schema", &T::schema), field("packs", &T::packs)};
};
KAVREL_JSON_DEFINE(rec::PackState);

namespace kavrel::ops::records {

std::string pack_state_file_text(const PackState& state) {
  auto compact = json::to_text(state);
  if (!compact) return {};
  // The declared-order text, indented: ordered_json keeps the order it reads.
  return nlohmann::ordered_json::parse(*compact).dump(2) + "\n";
}

}  // namespace kavrel::ops::records
