#pragma once
// The engine's content packs as the resource manager sees them: per-game packs
// (hotword dictionaries, NPC voice profiles, language models, chat data)
// installed into slots under the packs folder ("data" in the engine's folder),
// and the pack state file "state.json" there that lists what is installed.
// A resource whose slot an installed pack serves needs no download.
//
// A pack's files live in its slot's folder below the packs folder:
// hotwords/games/<game>/<lang>, voice_profiles/games/<game>/<lang>,
// rnnlm/games/<game>/<lang>, ocr_chat/<game> or screen_chat/<game>, the same
// folders the resource manager installs those resources into. A pack counts
// as installed when the state file lists it under its slot's key with the
// slot's kind and every file it lists is a regular file in that folder.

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
// The folder of the state file below the packs folder.
inline constexpr std::string_view kStateFolder = "secure_packs";

// The installed-packs state, {"schema": 1, "packs": {pack key: InstalledPack}},
// shared with the application (core/contract/pack_records.h). A pack's key is
// the resource id of its slot; a key that names no slot serves nothing.
using StateFile = ops::records::PackState;

// The packs folder of a data root: <data root>/kavrel/data.
std::filesystem::path packs_folder(const std::filesystem::path& data_root);

// The state file of the packs folder (<packs folder>/secure_packs/state.json).
// A missing file is an empty state; an
// unreadable one is logged and read as empty (nothing is served from it). The
// engine never writes the file, so an unreadable one is left where it is for
// the application's pack code, which writes it.
StateFile read_state_file(const std::filesystem::path& packs_folder);

// A file name a pack may install: 1 to 128 bytes of ASCII letters, digits,
// "-", "." and "_", starting with a letter or digit, without "..", not ending
// in "." and not a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9)
// before its first ".".
bool is_safe_file_name(std::string_view name);

// The state key of a slot: "hotword/games/<game>/<lang>", "npc_profile/<game>/<lang>",
// "rnnlm/games/<game>/<lang>", "ocr_chat/<game>", "screen_chat/<game>"; the
// language lower-cased (ASCII), an empty text when there is none.
std::string pack_state_key(ops::PackSlotKind kind, std::string_view game, const std::optional<std::string>& lang);

// Where the pack of a slot lives, or none when the slot's game or language is
// not a pack's, a language-bound kind has none, `first_file` is not a safe
// file name, or (voice profiles) the game is not a valid game id.
std::optional<std::filesystem::path> pack_folder(const std::filesystem::path& packs_folder, ops::PackSlotKind kind,
                                                 std::string_view game, const std::optional<std::string>& lang,
                                                 std::string_view first_file);

// The installed pack serving the slot: listed under the slot's key with the
// slot's kind and at least one file, and every file a safe name present as a
// regular file in the pack's folder. Changes nothing.
const ops::records::InstalledPack* find_installed_pack(const StateFile& state,
                                                       const std::filesystem::path& packs_folder,
                                                       ops::PackSlotKind kind, std::string_view game,
                                                       const std::optional<std::string>& lang);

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

