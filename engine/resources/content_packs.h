#pragma once
// The engine's content packs as the resource manager sees them: per-game packs
// (hotword dictionaries, NPC voice profiles, language models, chat data)
// installed into slots under the packs folder ("data" in the engine's folder),
// and the pack state file "state.json" there that lists what is installed.
// A resource whose slot an installed pack serves needs no download.
//
// A pack lives at <packs folder>/packs/<kind>/<game>[/<lang>] and counts as
// installed when the state file lists its slot and its folder holds something.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/enums.h"
#include "core/contract/pack_records.h"
#include "core/json/io.h"

namespace kavrel::resources {
class ResourceManagerCore;
}

namespace kavrel::resources::packs {

inline constexpr std::string_view kStateFileName = "state.json";

// The installed-packs state, {"schema": 1, "packs": {pack key: InstalledPack}},
// shared with the application (core/contract/pack_records.h). A pack's key is
// the resource id of its slot; a key that names no slot serves nothing.
using StateFile = ops::records::PackState;

// The packs folder of a data root: <data root>/kavrel/data.
std::filesystem::path packs_folder(const std::filesystem::path& data_root);

// The state file of the packs folder. A missing file is an empty state; an
// unreadable one is logged and read as empty (nothing is served from it). The
// engine never writes the file, so an unreadable one is left where it is for
// the application's pack code, which writes it.
StateFile read_state_file(const std::filesystem::path& packs_folder);

// Where the pack of a slot lives; none for a screen_chat slot, which holds no files.
std::optional<std::filesystem::path> pack_folder(const std::filesystem::path& packs_folder, ops::PackSlotKind kind,
                                                 std::string_view game, const std::optional<std::string>& lang);

// Whether an installed pack serves the slot that `id` names (false for an id
// that names no slot). Languages compare without regard to ASCII case.
bool installed_pack_serves(const StateFile& state, const std::filesystem::path& packs_folder, std::string_view id);
// The same, reading the state file of `packs_folder`.
bool installed_pack_dir(const std::filesystem::path& packs_folder, std::string_view id);

// The chat data generation of a game: 1 until its chat pack is replaced, then
// one more at each replacement. Readers of a game's chat data compare it to
// notice new data.
std::uint64_t chat_generation(std::string_view game);
void bump_chat_generation(std::string_view game);

// True when an installed content pack serves the id for this manager: a slot
// the host owns, or a pack installed under the manager's data root.
bool served_by_installed_pack(const ResourceManagerCore& core, std::string_view id);

}  // namespace kavrel::resources::packs

