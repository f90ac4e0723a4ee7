/*
 * Turns resource categories into fixed strings and tells the JSON layer how the manifest records
 * are laid out. Each record gets a Describe specialization that binds key names to members and
 * marks the keys with special rules; it stands before the KAVREL_JSON_DEFINE of the same type,
 * because a specialization must be declared before anything uses it. The descriptions nest: a
 * manifest holds metadata entries, an entry holds a UrlConfig, and that holds one of three address
 * records. read_asset_files walks its map by hand and names the failing file in its errors.
 */
#include "engine/records/resource_manifest.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace kr = kavrel::resources;
using kavrel::json::field;

namespace kavrel::resources {

// The switch has no default, so a compiler that warns on unhandled enumerators can point at a
// newly added category; the return after it serves values outside the enum. The names follow no
// single pattern (Asr gives "asr", Hotword gives "hotwords"), so take the folder from here and do
// not build it from the enumerator.
std::string_view category_folder(ResourceCategory c) noexcept {
  switch (c) {
    case ResourceCategory::Asr: return "asr";
    case ResourceCategory::Lid: return "lid";
    case ResourceCategory::Mt: return "mt";
    case ResourceCategory::Hotword: return "hotwords";
    case ResourceCategory::VoiceProfile: return "voice_profiles";
    case ResourceCategory::NpcProfile: return "npc_profiles";
    case ResourceCategory::Rnnlm: return "rnnlm";
    case ResourceCategory::Runtime: return "runtime";
    case ResourceCategory::Segmenter: return "segmenters";
    case ResourceCategory::Other: return "other";
  }
  return "other";
}

// Text for people, separate from storage: Rnnlm shows as "Language Model" while its folder is
// "rnnlm". Like category_folder it returns views of string literals, which stay valid for the
// whole run.
std::string_view category_display_name(ResourceCategory c) noexcept {
  switch (c) {
    case ResourceCategory::Asr: return "Speech Recognition";
    case ResourceCategory::Lid: return "Language Detection";
    case ResourceCategory::Mt: return "Translation";
    case ResourceCategory::Hotword: return "Hotwords";
    case ResourceCategory::VoiceProfile: return "Voice Profile";
    case ResourceCategory::NpcProfile: return "NPC Profile";
    case ResourceCategory::Rnnlm: return "Language Model";
    case ResourceCategory::Runtime: return "Runtime";
    case ResourceCategory::Segmenter: return "Segmenter";
    case ResourceCategory::Other: return "Other";
  }
  return "Other";
}

std::string_view category_word(ResourceCategory c) noexcept { return ops::to_word(c); }

ResourceManifest ResourceManifest::empty() {
  ResourceManifest m;
  m.version = 1;
  m.generated_at = json::Timestamp::now();
  // Set explicitly because the member starts at 0, the same value a manifest read without this key
  // gets.
  m.schema_version = 1;
  return m;
}

}  // namespace kavrel::resources

template <>
struct kavrel::json::Describe<kr::CdnUrl> {
  static constexpr std::string_view name = "Cdn";
  static constexpr auto fields = std::tuple{field("url", &kr::CdnUrl::url)};
};
template <>
struct kavrel::json::Describe<kr::PresignedUrl> {
  using T = kr::PresignedUrl;
  static constexpr std::string_view name = "Presigned";
  // refresh_endpoint is optional but has no omit_if_none, unlike the signatures in
  // ResourceMetadata.
  static constexpr auto fields = std::tuple{field("url", &T::url), field("expires_at", &T::expires_at),
                                            field("refresh_endpoint", &T::refresh_endpoint)};
};
template <>
struct kavrel::json::Describe<kr::ServerGeneratedUrl> {
  static constexpr std::string_view name = "ServerGenerated";
  static constexpr auto fields = std::tuple{field("endpoint", &kr::ServerGeneratedUrl::endpoint)};
};
KAVREL_JSON_DEFINE(kr::CdnUrl);
KAVREL_JSON_DEFINE(kr::PresignedUrl);
KAVREL_JSON_DEFINE(kr::ServerGeneratedUrl);

template <>
struct kavrel::json::Describe<kr::UrlConfig> {
  static constexpr std::string_view name = "UrlConfig";
  static constexpr std::string_view tag = "type";
  // Nothing but position ties a word to its record, so the order must follow the alternatives of
  // the UrlConfig variant: index 1 is "presigned" here and PresignedUrl there. Adding or moving an
  // alternative means changing both places and the array's size.
  static constexpr std::array<std::string_view, 3> words = {"cdn", "presigned", "server_generated"};
  static constexpr bool empty_array_is_invalid_length = true;
};
KAVREL_JSON_DEFINE(kr::UrlConfig);

template <>
struct kavrel::json::Describe<kr::ResourceMetadata> {
  using T = kr::ResourceMetadata;
  static constexpr std::string_view name = "ResourceMetadata";
  // Only dependencies, required, extra and the two signatures may be missing. An entry without
  // "dependencies" reads as one with an empty list, while an entry without "sha256" is refused. A
  // new key added without defaulted() or an optional type would make manifests stored earlier
  // unreadable.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("category", &T::category),
      field("display_name", &T::display_name),
      field("description", &T::description),
      field("version", &T::version),
      field("size_bytes", &T::size_bytes),
      field("sha256", &T::sha256),
      field("url_config", &T::url_config),
      field("dependencies", &T::dependencies).defaulted(),
      field("required", &T::required).defaulted(false),
      field("updated_at", &T::updated_at),
      field("extra", &T::extra).defaulted(),
      field("signature", &T::signature).omit_if_none(),
      field("contents_signature", &T::contents_signature).omit_if_none()};
};
KAVREL_JSON_DEFINE(kr::ResourceMetadata);

template <>
struct kavrel::json::Describe<kr::LanguagePair> {
  using T = kr::LanguagePair;
  static constexpr std::string_view name = "LanguagePair";
  static constexpr auto fields = std::tuple{field("source", &T::source), field("target", &T::target)};
};
KAVREL_JSON_DEFINE(kr::LanguagePair);

template <>
struct kavrel::json::Describe<kr::ResourceManifest> {
  using T = kr::ResourceManifest;
  static constexpr std::string_view name = "ResourceManifest";
  // service_pairs keeps none and an empty list apart: none leaves the key out on writing, while an
  // empty list is a value and is written.
  static constexpr auto fields =
      std::tuple{field("version", &T::version), field("generated_at", &T::generated_at),
                 field("resources", &T::resources), field("schema_version", &T::schema_version).defaulted(0u),
                 field("service_pairs", &T::service_pairs).omit_if_none()};
};
KAVREL_JSON_DEFINE(kr::ResourceManifest);

template <>
struct kavrel::json::Describe<kr::ManifestDelta> {
  using T = kr::ManifestDelta;
  static constexpr std::string_view name = "ManifestDelta";
  // None of the three lists is defaulted, so a delta that changes nothing still has to carry three
  // empty arrays.
  static constexpr auto fields =
      std::tuple{field("added", &T::added), field("updated", &T::updated), field("removed", &T::removed)};
};
KAVREL_JSON_DEFINE(kr::ManifestDelta);

template <>
struct kavrel::json::Describe<kr::UrlRefreshResponse> {
  using T = kr::UrlRefreshResponse;
  static constexpr std::string_view name = "UrlRefreshResponse";
  static constexpr auto fields = std::tuple{field("url", &T::url), field("expires_at", &T::expires_at)};
};
KAVREL_JSON_DEFINE(kr::UrlRefreshResponse);

template <>
struct kavrel::json::Describe<kr::UrlKind> {
  static constexpr std::string_view name = "UrlKind";
  // Here each word names its enumerator, so the order is free, in contrast to UrlConfig. There is
  // no word for a server-generated address, and reading "server_generated" as a UrlKind fails.
  static constexpr std::array words = {word("cdn", kr::UrlKind::Cdn), word("presigned", kr::UrlKind::Presigned)};
};
KAVREL_JSON_DEFINE(kr::UrlKind);

template <>
struct kavrel::json::Describe<kr::AssetFile> {
  static constexpr std::string_view name = "AssetFile";
  static constexpr auto fields = std::tuple{field("bytes", &kr::AssetFile::bytes), field("sha256", &kr::AssetFile::sha256)};
};
KAVREL_JSON_DEFINE(kr::AssetFile);

namespace kavrel::resources {

json::Result<AssetFiles> read_asset_files(std::string_view text) {
  // Duplicates have to be caught while parsing, as the parsed object holds one entry per key and
  // would no longer show that a file was listed twice.
  auto value = json::parse(text, json::ReadOptions{.refuse_duplicate_keys = true});
  if (!value) return std::unexpected(std::move(value.error()));
  // Checked before items(), which also accepts other kinds of value: an array would be walked with
  // its indexes as names and yield files called "0", "1" and so on.
  if (!value->is_object()) return std::unexpected(json::Error{"invalid type: expected a map of files"});
  AssetFiles files;
  for (const auto& [name, entry] : value->items()) {
    auto file = json::from_value<AssetFile>(entry);
    // The first bad entry ends the read, and the files collected so far are dropped. The name is
    // put in front of the error because the entry's own error knows nothing of the key it stood
    // under.
    if (!file) return std::unexpected(json::Error{name + ": " + file.error().text()});
    files.emplace(name, std::move(*file));
  }
  return files;
}

}  // namespace kavrel::resources
