#pragma once
// The records of per-game content packs that the application and the engine
// share: one pack as the signed pack manifest lists it, and the pack state
// file "state.json" that says what is installed. (The slots the application
// owns, sent with "resource.set_owned_slots", are `OwnedSlot` in enums.h.)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/io.h"

namespace kavrel::ops::records {

// One element of the manifest's "packs" list. Only the types are checked
// here; the pack code judges the values (game id, key, language, file name,
// version) after reading. "kind" is free text: an unknown kind reads.
struct PackEntry {
  std::string id;
  std::string key;  // the pack key, which names the pack's slot
  std::string kind;
  std::string game_id;
  std::optional<std::string> lang;  // none: the pack does not depend on a language
  std::string version;
  std::string filename;
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;  // the content's SHA-256 as text
  friend bool operator==(const PackEntry&, const PackEntry&) = default;
};

// One installed pack of the state file; every key is required.
struct InstalledPack {
  std::string version;
  std::string id;
  std::string kind;
  std::string sub;  // the subject the installer stores with the pack
  std::uint64_t size = 0;
  std::vector<std::string> files;  // the file names installed into the slot
  std::int64_t installed_at = 0;   // seconds since 1970-01-01 UTC (0 for an earlier clock)
  friend bool operator==(const InstalledPack&, const InstalledPack&) = default;
};

inline constexpr std::uint32_t kPackStateSchema = 1;

// The pack state file "state.json": {"schema", "packs": {pack key: InstalledPack}}.
// The pack key is the resource id of the pack's slot ("hotword/games/<game>/<lang>",
// "npc_profile/<game>/<lang>", "rnnlm/games/<game>/<lang>", "ocr_chat/<game>", ...).
// One malformed pack fails the whole file.
struct PackState {
  std::uint32_t schema = kPackStateSchema;
  std::map<std::string, InstalledPack> packs;
  friend bool operator==(const PackState&, const PackState&) = default;
};

// The file's text: two-space indentation, "schema" then "packs" (its members in
// byte order of the keys), each pack's keys in declared order.
std::string pack_state_file_text(const PackState& state);

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::PackEntry);
KAVREL_JSON_DECLARE(kavrel::ops::records::InstalledPack);
KAVREL_JSON_DECLARE(kavrel::ops::records::PackState);
