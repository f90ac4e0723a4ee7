#pragma once
// Where the engine keeps each model and runtime package on disk.
//
// Every known package has a role folder under the content root, named by what
// it does (speech/standard/encoder, text/translate) rather than by its id.
// Older builds kept a package in a folder derived from its id under the models
// folder; resolution still finds it there until the layout migration moves it.
//
// On Linux the engine's folders all live in the one data folder that
// platform/paths resolves ("…/kavrel"): its "content", "models" and "voice"
// sub-folders. The layout never splits into two spellings of that folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform {
struct PathEnv;
}

namespace kavrel::storage {

struct StorageDirs {
  std::filesystem::path content_root;      // <data>/content
  std::filesystem::path data_dir;          // <data>/models, the folder of older builds
  std::filesystem::path voice_dir;         // <data>/voice
  std::filesystem::path voice_cache_dir;   // <content>/voice/cache
  std::filesystem::path legacy_voice_dir;  // <models>/tts/voice
};

// The folders below a data folder; without one (no home folder) below the
// relative folder "./kavrel".
StorageDirs storage_dirs(const std::optional<std::filesystem::path>& data_folder);
StorageDirs storage_dirs(const platform::PathEnv& env);

}  // namespace kavrel::storage

namespace kavrel::storage::roles {

using PresenceCheck = bool (*)(const std::filesystem::path& folder);
// The new name of a file (relative to the role folder, "/" between parts); none keeps it.
using RenameRule = std::optional<std::string> (*)(std::string_view file);

struct StorageRole {
  std::string id;                         // compared byte for byte
  std::vector<std::string> role_path;     // below the content root
  std::string key;                        // short name for logs and reports
  PresenceCheck present = nullptr;        // a complete copy lies in the folder
  std::vector<std::string> legacy_path;   // below the models folder; empty: category/name of the id
  RenameRule rename = nullptr;            // null: names are kept
};

// The table, searched in order.
const std::vector<StorageRole>& table();
const StorageRole* find(std::string_view id);

std::filesystem::path join_components(const StorageRole& role, const std::filesystem::path& base);
// base joined with the id's legacy path (category / name for ids without one
// and for ids outside the table).
std::filesystem::path relative_path(const std::filesystem::path& base, std::string_view id);

// The role folder when the package is complete there, else the legacy folder
// when it is complete there, else the role folder; none outside the table.
std::optional<std::filesystem::path> resolve_in(const std::filesystem::path& root,
                                                const std::filesystem::path& legacy_base, std::string_view id);
std::optional<std::filesystem::path> resolve(const StorageDirs& dirs, std::string_view id);

// base/"seed"/role path, for table ids and the two ids with role folders but no row.
std::optional<std::filesystem::path> seed_path(const std::filesystem::path& base, std::string_view id);
std::filesystem::path resolve_existing(const std::filesystem::path& base, std::string_view id,
                                       const std::filesystem::path& fallback);
// base/"models"/legacy location.
std::optional<std::filesystem::path> legacy_models_path(const std::filesystem::path& base, std::string_view id);
// A legacy folder inside the installed resources mapped to its seed location.
std::filesystem::path resolve_legacy_dir(const std::filesystem::path& base, const std::filesystem::path& path);
// One model file of "vad" or "segmenters/sat-3l-sm-int8": the seed copy, else the legacy one.
std::optional<std::filesystem::path> resolve_model_file(const std::filesystem::path& base, std::string_view id,
                                                        std::string_view file);
std::filesystem::path path_for_legacy_dir(const std::filesystem::path& root, const std::filesystem::path& legacy_base,
                                          const std::filesystem::path& path);

// root/"resources"/category/name, and the packages installed there by version.
std::filesystem::path resources_dir(const std::filesystem::path& root, std::string_view id);
std::optional<std::filesystem::path> resources_package_path(const std::filesystem::path& root, std::string_view id,
                                                            std::string_view sub);
std::optional<std::filesystem::path> newest_version_dir(const std::filesystem::path& root, std::string_view id);
// The sub-folder of `folder` with the highest version name (numeric parts compared in order).
std::optional<std::filesystem::path> newest_version_in(const std::filesystem::path& folder);
std::vector<std::uint64_t> version_parts(std::string_view text);

std::optional<std::string> rename_rule(std::string_view id, std::string_view file);
// The recognizer part-file rule, exposed for its table of cases.
std::optional<std::string> recognizer_part_name(std::string_view file);

// Some entry's lower-cased name ends with suffix and it is a non-empty regular file.
bool dir_has_suffix(const std::filesystem::path& folder, std::string_view suffix);

enum class Category { asr, segmenter, voice_profile, mt, runtime, other };
Category category_of(const StorageRole& role);

}  // namespace kavrel::storage::roles
