#include "engine/resources/content_packs.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/log/log.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "engine/storage/game_id.h"
#include "engine/resources/resource_manager_core.h"

namespace kavrel::resources::packs {

namespace {

bool pack_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string pack_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_plain_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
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
  const auto file = folder / kStateFolder / kStateFileName;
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

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !pack_alnum(name.front()) || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (!std::ranges::all_of(name, [](char c) { return pack_alnum(c) || c == '-' || c == '.' || c == '_'; })) return false;
  const std::string stem = pack_upper(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return false;
  return true;
}

std::string pack_state_key(ops::PackSlotKind kind, std::string_view game, const std::optional<std::string>& lang) {
  const std::string language = lang ? text::ascii_lower(*lang) : std::string();
  const std::string g(game);
  switch (kind) {
    case ops::PackSlotKind::Hotword: return "hotword/games/" + g + "/" + language;
    case ops::PackSlotKind::NpcProfile: return "npc_profile/" + g + "/" + language;
    case ops::PackSlotKind::Rnnlm: return "rnnlm/games/" + g + "/" + language;
    case ops::PackSlotKind::OcrChat: return "ocr_chat/" + g;
    case ops::PackSlotKind::ScreenChat: return "screen_chat/" + g;
  }
  return {};
}

std::optional<std::filesystem::path> pack_folder(const std::filesystem::path& folder, ops::PackSlotKind kind,
                                                 std::string_view game, const std::optional<std::string>& lang,
                                                 std::string_view first_file) {
  if (!is_pack_game(game) || !is_safe_file_name(first_file)) return std::nullopt;
  const bool language_bound =
      kind == ops::PackSlotKind::Hotword || kind == ops::PackSlotKind::NpcProfile || kind == ops::PackSlotKind::Rnnlm;
  if (language_bound && (!lang || !is_pack_language(*lang))) return std::nullopt;
  if (kind == ops::PackSlotKind::NpcProfile && game::validate_game_id(game)) return std::nullopt;
  const std::string g(game);
  switch (kind) {
    case ops::PackSlotKind::Hotword: return folder / "hotwords" / "games" / g / *lang;
    case ops::PackSlotKind::NpcProfile: return folder / "voice_profiles" / "games" / g / *lang;
    case ops::PackSlotKind::Rnnlm: return folder / "rnnlm" / "games" / g / *lang;
    case ops::PackSlotKind::OcrChat: return folder / "ocr_chat" / g;
    case ops::PackSlotKind::ScreenChat: return folder / "screen_chat" / g;
  }
  return std::nullopt;
}

const ops::records::InstalledPack* find_installed_pack(const StateFile& state, const std::filesystem::path& folder,
                                                       ops::PackSlotKind kind, std::string_view game,
                                                       const std::optional<std::string>& lang) {
  const auto entry = state.packs.find(pack_state_key(kind, game, lang));
  if (entry == state.packs.end()) return nullptr;
  const ops::records::InstalledPack& pack = entry->second;
  if (pack.kind != ops::to_word(kind) || pack.files.empty()) return nullptr;
  const auto where = pack_folder(folder, kind, game, lang, pack.files.front());
  if (!where) return nullptr;
  for (const auto& name : pack.files)
    if (!is_safe_file_name(name) || !is_plain_file(*where / name)) return nullptr;
  return &pack;
}

bool installed_pack_serves(const StateFile& state, const std::filesystem::path& folder, std::string_view id) {
  const std::optional<PackSlotKey> key = pack_slot_key(id);
  if (!key) return false;
  return find_installed_pack(state, folder, key->kind, key->game, key->lang) != nullptr;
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
