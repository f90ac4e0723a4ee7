#pragma once
// The pack state file "state.json" of a packs folder as the application's
// pack code reads and writes it whole (the record: core/contract/pack_records.h).

#include <expected>
#include <filesystem>
#include <string>

#include "core/contract/pack_records.h"

namespace kavrel::client::secure_packs {

inline constexpr const char* kStateFileName = "state.json";

// The state of `folder`: no packs when the file is missing, and also when it
// does not read (one malformed pack fails the whole file), in which case the
// file is kept aside first ("state.json.corrupt-<time>") so that the next
// write does not replace the record of what is installed unseen.
ops::records::PackState read_pack_state(const std::filesystem::path& folder);

// Replaces the state file of `folder` atomically; the error text on failure.
std::expected<void, std::string> write_pack_state(const std::filesystem::path& folder,
                                                  const ops::records::PackState& state);

}  // namespace kavrel::client::secure_packs
