/*
 * Loads and stores the gaming-mode settings as a small JSON document. read() and persist() pass
 * their input through the same parse(), so a file from disk and a reply from the engine meet the
 * same checks, and persist() hands the result to write(). No state is kept between calls; each one
 * resolves the path anew.
 */
#include "client/game/gaming_mode_file.h"

#include <nlohmann/json.hpp>

#include "client/config/write_back.h"
#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "platform/paths/paths.h"

namespace kavrel::client::game::gaming_mode_persist {

namespace {

// Missing keys keep the defaults of GamingModeFile, so {} is accepted as "auto" with downloads on.
// A key of the wrong type, such as "auto_download": "yes", rejects the whole document instead of
// being skipped.
std::optional<GamingModeFile> parse(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  GamingModeFile out;
  try {
    if (auto it = doc.find("schema_version"); it != doc.end()) out.schema_version = it->get<std::uint32_t>();
    if (auto it = doc.find("activation_mode"); it != doc.end()) out.activation_mode = it->get<std::string>();
    if (auto it = doc.find("auto_download"); it != doc.end()) out.auto_download = it->get<bool>();
    if (auto it = doc.find("manual_enabled"); it != doc.end()) out.manual_enabled = it->get<bool>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (out.activation_mode != "auto" && out.activation_mode != "manual") return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::filesystem::path> path(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir) return *data_dir / "gaming_mode.json";
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->data_dir / "gaming_mode.json";
}

std::optional<GamingModeFile> read(const std::optional<std::filesystem::path>& data_dir) {
  auto at = path(data_dir);
  if (!at) return std::nullopt;
  auto text = fs::read_file(*at, 64 * 1024);
  if (!text) return std::nullopt;
  auto file = parse(*text);
  if (!file) log::warn("gaming_mode.json: failed to parse, ignoring (path {})", at->string());
  return file;
}

std::expected<void, std::string> write(const GamingModeFile& file, const std::optional<std::filesystem::path>& data_dir) {
  auto at = path(data_dir);
  if (!at) return std::unexpected(std::string("resolving data dir"));
  nlohmann::ordered_json doc;
  doc["schema_version"] = 1;
  // Any mode other than "manual" is stored as "auto", so the written value passes the mode check
  // in parse() on the next read.
  doc["activation_mode"] = file.activation_mode == "manual" ? "manual" : "auto";
  doc["auto_download"] = file.auto_download;
  doc["manual_enabled"] = file.manual_enabled;
  const std::string text = doc.dump(2);
  if (auto written = config::write_back::write_file(*at, text); !written)
    return std::unexpected("writing " + at->string() + ": " + written.error().message());
  log::info("gaming_mode persisted: mode={}, auto_download={}, manual_enabled={}",
            file.activation_mode == "manual" ? "Manual" : "Auto", file.auto_download, file.manual_enabled);
  return {};
}

void persist(const nlohmann::json& reply, const std::optional<std::filesystem::path>& data_dir) {
  if (!reply.is_object() || reply.value("persist", false) != true) return;
  auto ui = reply.find("ui_settings");
  if (ui == reply.end() || !ui->is_object()) return;
  // The reply replaces the stored settings and is not merged with them: {"activation_mode":
  // "manual"} alone also writes auto_download as true and manual_enabled as false.
  auto file = parse(ui->dump());
  if (!file) return;
  if (auto written = write(*file, data_dir); !written)
    log::warn("Failed to persist gaming mode settings: {}", written.error());
}

}  // namespace kavrel::client::game::gaming_mode_persist
