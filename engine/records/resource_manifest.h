#pragma once
// The service's resource manifest and its companions, as the engine reads,
// keeps and writes them: the manifest, one entry of it, how an entry's download
// address is obtained, the delta answer, the answer of an address refresh, the
// address kind a partial download records, and one file of a model slot's
// asset manifest. The resource store, the manifest sync and the downloader all
// read these same records.
//
// Reading is strict: a member given twice, a missing required member or one of
// the wrong type refuses the record, and with it the whole document (one bad
// entry refuses the whole manifest). Members the records do not name are
// ignored and not written back. Timestamps are RFC 3339 in UTC.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/contract/enums.h"
#include "core/json/boxed_value.h"
#include "core/json/io.h"
#include "core/json/timestamp.h"
#include "engine/records/language_pair.h"

namespace kavrel::resources {

using ResourceCategory = ops::ResourceCategory;

// The folder of a category in the storage layout ("asr", "hotwords",
// "voice_profiles", "segmenters", ...) and the name shown to the user
// ("Speech Recognition", "Hotwords", ...).
std::string_view category_folder(ResourceCategory category) noexcept;
std::string_view category_display_name(ResourceCategory category) noexcept;
std::string_view category_word(ResourceCategory category) noexcept;

// A fixed download address.
struct CdnUrl {
  std::string url;
  bool operator==(const CdnUrl&) const = default;
};
// A signed address that stops working at `expires_at`; a fresh one may be
// asked of `refresh_endpoint`.
struct PresignedUrl {
  std::string url;
  json::Timestamp expires_at;
  std::optional<std::string> refresh_endpoint;
  bool operator==(const PresignedUrl&) const = default;
};
// A service endpoint that hands out an address on demand.
struct ServerGeneratedUrl {
  std::string endpoint;
  bool operator==(const ServerGeneratedUrl&) const = default;
};
// Tagged by its member "type": "cdn", "presigned" or "server_generated".
using UrlConfig = std::variant<CdnUrl, PresignedUrl, ServerGeneratedUrl>;

struct ResourceMetadata {
  std::string id;
  ResourceCategory category = ResourceCategory::Other;
  std::string display_name;
  std::string description;
  std::string version;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // of the download, hexadecimal
  UrlConfig url_config;
  std::vector<std::string> dependencies;
  bool required = false;
  json::Timestamp updated_at;
  std::map<std::string, json::BoxedValue> extra;
  // A minisign signature of the download by the service's resource signing
  // key; native code (runtime entries) is refused without one. Not written
  // when absent.
  std::optional<std::string> signature;
  // For native code: a minisign signature, by the same key, of the listing of
  // what the download installs (each file with its size and SHA-256, see
  // models::integrity::contents_text). The seal of the installed folder keeps
  // it, and a library loads only from a folder whose seal verifies. Not
  // written when absent.
  std::optional<std::string> contents_signature;
  bool operator==(const ResourceMetadata&) const = default;
};

struct ResourceManifest {
  std::uint32_t version = 0;
  json::Timestamp generated_at;
  std::map<std::string, ResourceMetadata> resources;  // keyed by resource id
  std::uint32_t schema_version = 0;
  // The language pairs the cloud translation service translates, when the catalogue lists them: a
  // pair outside the list is one the service does not offer. None: the catalogue does not say, and
  // only the service's answers tell. Not written when none.
  std::optional<std::vector<LanguagePair>> service_pairs;

  // Version 1, generated now, no resources, schema version 1.
  static ResourceManifest empty();
  bool operator==(const ResourceManifest&) const = default;
};

struct ManifestDelta {
  std::vector<std::string> added;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
};

struct UrlRefreshResponse {
  std::string url;
  std::optional<json::Timestamp> expires_at;  // none: no expiry given
};

// Whether a recorded download address is fixed or signed and expiring.
enum class UrlKind : std::uint8_t { Cdn, Presigned };

struct AssetFile {
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const AssetFile&) const = default;
};
// The files of a model slot's asset manifest, in file-name order.
using AssetFiles = std::map<std::string, AssetFile>;
// Reads the "files" object of an asset manifest (file name to AssetFile).
json::Result<AssetFiles> read_asset_files(std::string_view text);

}  // namespace kavrel::resources

KAVREL_JSON_DECLARE(kavrel::resources::CdnUrl);
KAVREL_JSON_DECLARE(kavrel::resources::PresignedUrl);
KAVREL_JSON_DECLARE(kavrel::resources::ServerGeneratedUrl);
KAVREL_JSON_DECLARE(kavrel::resources::UrlConfig);
KAVREL_JSON_DECLARE(kavrel::resources::ResourceMetadata);
KAVREL_JSON_DECLARE(kavrel::resources::LanguagePair);
KAVREL_JSON_DECLARE(kavrel::resources::ResourceManifest);
KAVREL_JSON_DECLARE(kavrel::resources::ManifestDelta);
KAVREL_JSON_DECLARE(kavrel::resources::UrlRefreshResponse);
KAVREL_JSON_DECLARE(kavrel::resources::UrlKind);
KAVREL_JSON_DECLARE(kavrel::resources::AssetFile);
