#pragma once
// The one value the shell is started with: the configuration, the package
// information, the default window icon, the access policy of the pages and
// the embedded front end. Built once before the shell exists, immutable after.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "client/context/access_policy.h"
#include "client/context/app_config.h"
#include "client/context/asset_table.h"
#include "client/context/window_icon.h"

namespace kavrel::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: no pre-release
  std::string build;  // empty: no build metadata
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "1.2.3", "1.2.3-rc.1+abc"; nothing for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package of the executable
};

enum class PageIsolation { none };

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  AccessPolicy access;
  PageIsolation isolation = PageIsolation::none;
  AssetTable assets;
  // No initialisation scripts of plugins.
};

// Assembles the context around the given front end. Fails only on a defect of
// the build (a constant that does not parse), with its message.
std::expected<AppContext, std::string> build_context(AssetTable assets);

}  // namespace kavrel::context
