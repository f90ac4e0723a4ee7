#include "engine/resources/content_packs.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/resources/resource_manager_core.h"

namespace kavrel::resources::packs {

namespace {

bool has_content(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return false;
  return std::filesystem::directory_iterator(folder, ec) != std::filesystem::directory_iterator();
}

struct ChatGenerations {
  std::mutex m;
  std::map<std::string, std::uint64_t, std::less<>> by_game;
};
ChatGenerations& chat_generations() {
  static ChatGenerations instance;
  return instance;
}

}  // namespace

std::filesystem::path packs_folder(const std::filesystem::path& data_root) { return data_root / "kavrel" / "data"; }

StateFile read_state_file(const std::filesystem::path& folder) {
  const auto file = folder / kStateFileName;
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  auto state = json::from_text<StateFile>(text.str());
  if (!state) {
    KLOG_WARN("[PACKS] The pack state {} is unreadable, no pack is served from it: {}",
              text::lossy_utf8(file.native()), state.error().text());
    return {};
  }
  return std::move(*state);
}

std::optional<std::filesystem::path> pack_folder(const std::filesystem::path& folder, ops::PackSlotKind kind,
                                                 std::string_view game, const std::optional<std::string>& lang) {
  if (kind == ops::PackSlotKind::ScreenChat) return std::nullopt;
  auto path = folder / "packs" / std::string(ops::to_word(kind)) / std::string(game);
  if (lang) path /= *lang;
  return path;
}

bool installed_pack_serves(const StateFile& state, const std::filesystem::path& folder, std::string_view id) {
  const std::optional<PackSlotKey> key = pack_slot_key(id);
  if (!key) return false;
  for (const auto& entry : state.packs) {
    // The pack's key names its slot; a key that names none serves nothing.
    const std::optional<PackSlotKey> slot = pack_slot_key(entry.first);
    if (!slot || slot->kind != key->kind || slot->game != key->game || slot->lang != key->lang) continue;
    // The state names the slot; the folder is the fixed one of the slot the id names.
    if (auto where = pack_folder(folder, key->kind, key->game, key->lang); where && has_content(*where)) return true;
  }
  return false;
}

bool installed_pack_dir(const std::filesystem::path& folder, std::string_view id) {
  if (!pack_slot_key(id)) return false;
  return installed_pack_serves(read_state_file(folder), folder, id);
}

std::uint64_t chat_generation(std::string_view game) {
  auto& g = chat_generations();
  std::lock_guard lock(g.m);
  auto it = g.by_game.find(game);
  return it == g.by_game.end() ? 1 : it->second;
}

void bump_chat_generation(std::string_view game) {
  auto& g = chat_generations();
  std::lock_guard lock(g.m);
  auto it = g.by_game.try_emplace(std::string(game), 1).first;
  ++it->second;
}

bool served_by_installed_pack(const ResourceManagerCore& core, std::string_view id) {
  if (owned_slot_lookup(id) == SlotOwnership::Owned) return true;
  return installed_pack_dir(packs_folder(core.data_root()), id);
}

}  // namespace kavrel::resources::packs
