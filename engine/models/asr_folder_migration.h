#pragma once
// Older builds read speech models from "<data>/asr/<name>"; the engine now
// keeps every installed model where the resource manager installs it:
// "<data>/models/asr/<name>" for a model without a role folder, and the role
// folder under the content root for one with a role (the layout migration
// moves it there from "<data>/models"). This moves the folders of the old
// place into "<data>/models/asr" once per process, before the layout
// migration runs.
//
// Each folder moves by one rename. When "<data>/models/asr/<name>" already
// exists the folders are merged file by file: a file the target lacks moves
// in, a file both hold stays in the old folder, so nothing is lost and the
// old folder remains only while it holds such files. Emptied old folders are
// removed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/models/roles.h"

namespace kavrel::storage::asr_folders {

struct MoveReport {
  std::vector<std::string> moved;  // folder names moved or merged completely
  std::vector<std::string> kept;   // folder names left (partly) in the old place
  std::optional<std::string> failure;  // the first I/O error
};

// The old place below a data folder: the sibling "asr" of `models_dir`.
std::filesystem::path old_root(const StorageDirs& dirs);
std::filesystem::path new_root(const StorageDirs& dirs);

// One run; nothing to do when the old place does not exist.
MoveReport migrate(const StorageDirs& dirs);
// migrate() once per process and data folder.
void migrate_once(const StorageDirs& dirs);

}  // namespace kavrel::storage::asr_folders
