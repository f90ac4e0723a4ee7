#pragma once
// gaming_mode.json in the application's data folder: the player's gaming-mode
// settings (activation mode, automatic downloads, the manual switch), written
// when the engine asks for it after a gaming setter, read at launch.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavrel::client::game {

struct GamingModeFile {
  std::uint32_t schema_version = 1;
  std::string activation_mode = "auto";  // "auto" or "manual"
  bool auto_download = true;
  bool manual_enabled = false;
  bool operator==(const GamingModeFile&) const = default;
};

namespace gaming_mode_persist {

// <data folder>/gaming_mode.json; none without a home folder. `data_dir` replaces the folder.
std::optional<std::filesystem::path> path(const std::optional<std::filesystem::path>& data_dir = std::nullopt);
// The stored settings; none when the file is missing, unreadable or not a settings document.
std::optional<GamingModeFile> read(const std::optional<std::filesystem::path>& data_dir = std::nullopt);
// Replaces the file as a whole; the error names the failed step.
std::expected<void, std::string> write(const GamingModeFile& file,
                                       const std::optional<std::filesystem::path>& data_dir = std::nullopt);
// After a gaming setter: writes the reply's "ui_settings" when its "persist" is true. A
// failure is logged, never passed on.
void persist(const nlohmann::json& reply, const std::optional<std::filesystem::path>& data_dir = std::nullopt);

}  // namespace gaming_mode_persist
}  // namespace kavrel::client::game
