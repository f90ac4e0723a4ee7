#pragma once
// Giving the files of a role folder their role-layout names.

#include <cstddef>
#include <filesystem>
#include <string>

#include "engine/models/roles.h"

namespace kavrel::storage::roles {

struct RenameOutcome {
  enum class Kind { none_needed, renamed, collision, io_error };
  Kind kind = Kind::none_needed;
  std::size_t count = 0;  // files that got new names (renamed)
  std::string error;      // io_error
};

// Walks the folder (entries starting with "." skipped), renames the files the
// rule gives new names, all or none: when two would share a name or a new name
// is taken, nothing is renamed; when a rename fails, the ones done are undone.
// An integrity sidecar in the folder is rewritten with the new names.
RenameOutcome apply_renames(const std::filesystem::path& folder, RenameRule rule);

}  // namespace kavrel::storage::roles
