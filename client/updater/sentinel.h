#pragma once
// The boot sentinel, update_sentinel.json in the updater's data folder: armed
// right before a staged update is handed to the installer, naming the version
// and how many hand-overs of that same version happened in a row; read and
// removed by the next start-up, which reports a version handed over twice or
// more without a clean start in between as a rollback.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::client::updater::sentinel {

inline constexpr const char* kFileName = "update_sentinel.json";

struct Sentinel {
  std::string attempted_version;
  std::uint32_t attempt_count = 1;
  std::string armed_at;  // RFC 3339 UTC with "+00:00"
  friend bool operator==(const Sentinel&, const Sentinel&) = default;
};

// Writes the sentinel for `version`: a count one above the present one for
// the same version (held at the 32-bit maximum), else 1.
std::expected<void, std::string> arm(const std::filesystem::path& dir, std::string_view version);
// The sentinel; none when there is no file or it was unreadable (then removed, with a warning).
std::expected<std::optional<Sentinel>, std::string> read(const std::filesystem::path& dir);
// Removes the file; success when it is already gone.
std::expected<void, std::string> clear(const std::filesystem::path& dir);

// The start-up evaluation: reports what the sentinel says (a rollback update
// event for two or more hand-overs) and removes it.
void evaluate_at_startup(const std::filesystem::path& dir);

}  // namespace kavrel::client::updater::sentinel

KAVREL_JSON_DECLARE(kavrel::client::updater::sentinel::Sentinel);
