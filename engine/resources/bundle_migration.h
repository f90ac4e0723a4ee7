#pragma once
// Moving the model folders that ship with the application into the engine's
// own storage, once per process, to the folders where the role layout keeps
// them. Each entry goes through a staging folder beside its destination, so a
// run that stops half way is finished by a later one; the destination comes
// into being by one rename of a complete staging folder, so a reader finds
// either no destination or a complete one. A Steam installation is never
// touched. Each entry gets one outcome, which start-up reads to seal and mark
// the moved resources.
//
// Shipped folders that this user may not change (a system-wide install) and
// those of a build tree are copied instead of moved: the installation stays
// intact.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client_identity.h"
#include "engine/resources/bundle_copies.h"

namespace kavrel::resources::bundle_migration {

using PayloadCheck = bool (*)(const std::filesystem::path& folder);

struct BundleEntry {
  std::string_view id;
  std::string_view label;       // word of the storage report
  std::string_view bundle_rel;  // below the shipped resources folder
  std::string_view legacy_rel;  // below the data folder, in the old layout
  PayloadCheck payload = nullptr;
  bool seal = false;
  bool mark_ready = false;
};
const std::vector<BundleEntry>& table();
const BundleEntry* find(std::string_view id);

struct Outcome {
  enum class Kind { Migrated, Durable, NoSource, PartialSource, Steam, Failed };
  Kind kind = Kind::NoSource;
  std::string failure;  // Failed: "clear_dst:…", "move:…", "finalize:…" or "incomplete"
  std::string id;
  std::string label;
  // The storage report's word: label "=migrated", "=durable", "=nosrc", ...
  std::string word() const;
};

struct Roots {
  std::filesystem::path data_dir;      // the models folder of older builds
  std::filesystem::path content_root;  // root of the role layout
};
// The roots of this installation (storage_dirs of the process).
Roots roots();

std::filesystem::path destination_dir(const BundleEntry& entry, const Roots& roots);
std::filesystem::path staging_dir(const BundleEntry& entry, const Roots& roots);
// The shipped copy's folder; none when the shipped resources are unknown.
std::optional<std::filesystem::path> bundle_dir(const BundleEntry& entry, const BundlePlaces& places);
// The payload is complete at the destination, or at the legacy folder when that is another path.
bool is_durable(const BundleEntry& entry, const Roots& roots);

// Moves (or, with `keep_source`, copies) a folder tree into `target`; the
// first I/O error ends it, and what was moved so far stays in the target.
std::optional<std::string> move_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                     bool keep_source = false);

struct RunInput {
  BundlePlaces places;
  Roots roots;
  http::Distribution distribution = http::Distribution::Standalone;
  bool from_build_tree = false;
};
// One migration. Never fails as a whole: each entry carries its outcome.
std::vector<Outcome> run(const RunInput& input);

// Runs the migration of this process once (the storage layout migration
// first); callers that come meanwhile wait for it.
void ensure_ran();
// The outcomes of this process's run; none until it has completed.
std::optional<std::vector<Outcome>> outcomes();

// The layout migration's texts, then the bundle words when some outcome is
// Migrated or Failed, joined with single spaces; none when neither is present.
std::optional<std::string> storage_report(const std::optional<std::vector<std::string>>& layout_report,
                                          const std::optional<std::vector<Outcome>>& outcomes);
std::optional<std::string> storage_report();

}  // namespace kavrel::resources::bundle_migration
