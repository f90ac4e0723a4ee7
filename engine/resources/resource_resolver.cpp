/*
 * Finds the folder of a resource by probing the disk, without asking the manager. resolve walks
 * its candidates from the override root to the shipped copy and stops at the first that holds the
 * wanted file, while path_for names the installed location and resolve does the looking. In both,
 * a role's folder goes before the plain store layout. The object's only state is its roots, which
 * no method here changes.
 */
#include "engine/resources/resource_resolver.h"

#include <cstdlib>
#include <system_error>

#include "core/log/log.h"
#include "engine/models/model_locations.h"
#include "engine/models/roles.h"

namespace kavrel::resources {
namespace {

namespace stdfs = std::filesystem;

// The error_code overloads make a failed look, such as a denied folder, count as absent, so the
// search moves on instead of throwing.
bool holds(const stdfs::path& dir, std::string_view file) {
  std::error_code ec;
  return file.empty() ? stdfs::exists(dir, ec) : stdfs::exists(dir / file, ec);
}

}  // namespace

std::expected<ResourceKey, std::string> ResourceKey::parse(std::string_view id) {
  const std::size_t slash = id.find('/');
  if (slash == std::string_view::npos) return std::unexpected("ResourceKey::parse: missing '/' in " + std::string(id));
  return ResourceKey{std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

// For example "asr/zipformer-en" gives KAVREL_RESOURCE_PATH_ASR_ZIPFORMER_EN. Ids that differ only
// in "-" and "_" share a name.
std::string ResourceKey::override_variable() const {
  std::string out = "KAVREL_RESOURCE_PATH_";
  for (char c : category + "_" + name) {
    if (c == '-' || c == '.' || c == '/') {
      out.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ResourceResolver ResourceResolver::from_places(const models::ModelPlaces& places) {
  Roots roots;
  roots.store_root = places.data_dir / "models";
  roots.content_root = places.content_root;
  roots.bundle_dir = places.resources_dir;
  return ResourceResolver(std::move(roots));
}

std::optional<stdfs::path> ResourceResolver::resolve(const ResourceKey& key, std::string_view file) const {
  const std::string variable = key.override_variable();
  // Only the presence of the variable is tested; its value is never used.
  if (std::getenv(variable.c_str()) != nullptr) {
    KLOG_WARN("[resolver] resource path env override ignored by this build (resource={}, variable={})", key.display(),
              variable);
  }
  if (roots_.override_root) {
    if (stdfs::path c = *roots_.override_root / key.relative_path(); holds(c, file)) return c;
  }
  if (stdfs::path c = path_for(key); holds(c, file)) return c;
  if (roots_.bundle_dir) {
    const stdfs::path fallback = *roots_.bundle_dir / "models" / key.relative_path();
    const stdfs::path c = storage::roles::resolve_existing(*roots_.bundle_dir, key.display(), fallback);
    // Nothing here has checked the fallback yet, so this answer must pass the same test as the
    // others.
    if (holds(c, file)) return c;
  }
  return std::nullopt;
}

stdfs::path ResourceResolver::path_for(const ResourceKey& key) const {
  if (auto role = storage::roles::resolve_in(roots_.content_root, roots_.store_root, key.display())) return *role;
  return roots_.store_root / key.relative_path();
}

// Unlike path_for, this never falls back to the store layout.
std::optional<stdfs::path> ResourceResolver::role_path_if_present(std::string_view id) const {
  const auto* row = storage::roles::find(id);
  if (!row) return std::nullopt;
  stdfs::path p = storage::roles::join_components(*row, roots_.content_root);
  if (row->present(p)) return p;
  return std::nullopt;
}

std::optional<stdfs::path> ResourceResolver::bundle_resources_dir() const {
  if (!roots_.bundle_dir) return std::nullopt;
  return *roots_.bundle_dir / "models";
}

}  // namespace kavrel::resources
