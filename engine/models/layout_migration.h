#pragma once
// Moving an installation of older builds into the role layout: each known
// package from its id-named folder under the models folder into its role
// folder under the content root, voice clips into the voice folders, the
// superseded combined 0.6B recognizer retired, empty folders pruned and files
// given their role-layout names.
//
// Every package move goes through "<role>.migrating" (receives the files) and
// "<role>.migrating-from" (names the source); the role folder appears only by
// one rename once the copy is complete. A run stopped at any point finishes
// or undoes the move on the next run, and until then resolution still finds
// the package in its legacy folder. ".layout.json" in the content root records
// that the layout is done; three failed runs in a row stop further attempts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/models/roles.h"

namespace kavrel::storage::migrate {

inline constexpr std::uint32_t kRoleLayout = 8;

struct LayoutMarker {
  std::uint32_t layout = 0;
  std::uint32_t attempts = 0;
  bool done = false;
  bool operator==(const LayoutMarker&) const = default;
};

// Missing, unreadable or malformed: layout 0, attempts 0, not done.
LayoutMarker load_layout_marker(const std::filesystem::path& content_root);
// Empty on success, else the error text.
std::string write_layout_marker(const std::filesystem::path& content_root, const LayoutMarker& marker);

struct MoveOutcome {
  enum class Kind { migrated, durable, no_source, failed };
  std::string id;
  std::string key;
  Kind kind = Kind::no_source;
  std::string failure;  // "clear_dst:…", "move:…", "finalize:…" or "incomplete"
};

struct VoiceResult {
  enum class Kind { nothing_to_do, nothing_moved, moved, failed };
  Kind kind = Kind::nothing_to_do;
  std::string failure;  // "voice:" + error kind
};

struct RunOutcome {
  std::vector<MoveOutcome> moves;
  VoiceResult voice;
  std::optional<std::string> names_failure;  // "names:" + the first error
  std::vector<std::string> retired;
  bool skipped = false;  // the marker said done
  bool gave_up = false;
};

struct Layout {
  StorageDirs dirs;
  std::optional<std::filesystem::path> source_root;  // extra root of the resources-style packages
  // Called at each point where a crash would leave a distinct state on disk
  // (after each file moved, after each step of a move and of a run). Tests
  // stop a run there by throwing; empty in the engine.
  std::function<void(std::string_view point)> checkpoint;
};

// One run. Never fails: every problem is logged, recorded and left for the next run.
RunOutcome run(const Layout& layout);

// The steps of a run.
std::vector<MoveOutcome> move_roles(const Layout& layout);
VoiceResult move_voice_clips(const Layout& layout);
std::vector<std::string> retire_superseded(const Layout& layout);
void prune_models_dir(const std::filesystem::path& models_dir);
std::optional<std::string> rename_files(const std::filesystem::path& content_root);

// Moves what reached `temp` back to `source`; removes temp and the move's
// record when that worked.
void resume_interrupted_move(const std::filesystem::path& temp, const std::filesystem::path& role,
                             const std::filesystem::path& source);

// "<folder>" + suffix on its last component.
std::filesystem::path sibling_with_suffix(const std::filesystem::path& folder, std::string_view suffix);

// The report texts of a run; none when it was skipped with nothing to report.
std::optional<std::vector<std::string>> report(const RunOutcome& outcome);

// Per process: the extra source root (first value wins), the one run and its report.
void set_source_root(const std::filesystem::path& root);
void run_once(const StorageDirs& dirs);
std::optional<std::vector<std::string>> run_layout_migration();
// The outcome of this process's run; none until it has completed.
std::optional<RunOutcome> layout_outcome();

}  // namespace kavrel::storage::migrate
