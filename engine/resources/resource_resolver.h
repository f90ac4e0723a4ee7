#pragma once
// Turning a resource id into a folder on disk without asking the resource
// manager: the installed layout (the storage role first, then the plain store
// layout) and finally the copy shipped with the application. Environment
// overrides of a resource's folder ("KAVREL_RESOURCE_PATH_...") are recognised
// and ignored with a warning: a variable never changes where models load from.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::models {
struct ModelPlaces;
}

namespace kavrel::resources {

struct ResourceKey {
  std::string category;
  std::string name;  // may hold further "/"

  // Splits at the first "/"; an id without one is refused with
  // "ResourceKey::parse: missing '/' in <id>".
  static std::expected<ResourceKey, std::string> parse(std::string_view id);
  std::string display() const { return category + "/" + name; }
  std::filesystem::path relative_path() const { return std::filesystem::path(category) / name; }
  // "KAVREL_RESOURCE_PATH_" + CATEGORY_NAME with "-", "." and "/" as "_".
  std::string override_variable() const;
};

class ResourceResolver {
 public:
  struct Roots {
    std::filesystem::path store_root;    // <data>/models
    std::filesystem::path content_root;  // <data>/content
    std::optional<std::filesystem::path> bundle_dir;  // the application's shipped resources
    std::optional<std::filesystem::path> override_root;
  };
  explicit ResourceResolver(Roots roots) : roots_(std::move(roots)) {}
  // The roots of an installation as platform/paths resolves it.
  static ResourceResolver from_places(const models::ModelPlaces& places);

  const Roots& roots() const noexcept { return roots_; }

  // The first candidate folder that holds `file` (with an empty file name: that
  // exists): the override root, the installed folder, the shipped copy.
  std::optional<std::filesystem::path> resolve(const ResourceKey& key, std::string_view file) const;
  // The installed folder of the key (never fails).
  std::filesystem::path path_for(const ResourceKey& key) const;
  // The role folder under the content root when the id has a role and it is complete there.
  std::optional<std::filesystem::path> role_path_if_present(std::string_view id) const;
  // The "models" folder of the shipped resources, or none.
  std::optional<std::filesystem::path> bundle_resources_dir() const;

 private:
  Roots roots_;
};

}  // namespace kavrel::resources
