/*
 * Renames the files below a folder by a rule, as one step that either completes or is rolled back.
 * apply_renames lists the files with collect, asks the rule for new names, checks the whole plan
 * for clashes before touching the disk, then renames and updates the integrity sidecar. A failure
 * in either of the last two steps runs the renames backwards.
 */
#include "engine/models/role_renames.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "core/fs/atomic_write.h"
#include "core/json/io.h"
#include "engine/models/integrity.h"

namespace kavrel::storage::roles {
namespace fs = std::filesystem;
namespace {

// Appends paths relative to `folder`, with "/" between parts, the form the rule expects. A symlink
// to a directory is listed like a file and not entered, so a link cycle cannot trap the walk. `ec`
// is shared by all levels and ends the walk at the first listing error.
void collect(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out, std::error_code& ec) {
  for (fs::directory_iterator it{folder / prefix, ec}; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) {
      continue;
    }
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      collect(folder, rel, out, ec);
      if (ec) {
        return;
      }
    } else {
      out.push_back(rel);
    }
  }
}

std::string io_text(const fs::path& path, const std::error_code& ec) {
  return path.string() + ": " + ec.message();
}

}  // namespace

RenameOutcome apply_renames(const fs::path& folder, RenameRule rule) {
  if (!rule) {
    return {};
  }
  std::vector<std::string> files;
  std::error_code ec;
  collect(folder, "", files, ec);
  if (ec) {
    return {RenameOutcome::Kind::io_error, 0, io_text(folder, ec)};
  }
  // Sorted so that the order of renames does not depend on the directory listing.
  std::ranges::sort(files);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& f : files) {
    if (auto renamed = rule(f); renamed && *renamed != f) {
      pairs.emplace_back(f, *renamed);
    }
  }
  if (pairs.empty()) {
    return {};
  }
  std::set<std::string> targets;
  for (const auto& [from, to] : pairs) {
    std::error_code exists_ec;
    // Two files mapped to one name clash, and so does a name already on disk, even one that is
    // itself due to be renamed. symlink_status makes a dangling link count as taken.
    if (!targets.insert(to).second || fs::exists(fs::symlink_status(folder / to, exists_ec))) {
      return {RenameOutcome::Kind::collision, 0, {}};
    }
  }
  auto undo = [&](std::size_t done) {
    for (std::size_t i = done; i-- > 0;) {
      std::error_code ignored;
      fs::rename(folder / pairs[i].second, folder / pairs[i].first, ignored);
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    fs::create_directories((folder / pairs[i].second).parent_path(), ec);
    if (!ec) {
      fs::rename(folder / pairs[i].first, folder / pairs[i].second, ec);
    }
    if (ec) {
      // Pair i was not renamed, so only pairs 0 to i-1 are put back.
      undo(i);
      return {RenameOutcome::Kind::io_error, 0, io_text(folder / pairs[i].first, ec)};
    }
  }
  // The sidecar lists every file by name; left stale, the renamed files would read as missing.
  auto sidecar = models::integrity::read_sidecar(folder);
  if (sidecar && *sidecar) {
    models::integrity::IntegrityRecord record = **sidecar;
    for (auto& file : record.files) {
      for (const auto& [from, to] : pairs) {
        // No new name equals an old one, since the check above refuses names that exist; a path
        // changed here cannot match a later pair.
        if (file.path == from) {
          file.path = to;
        }
      }
    }
    auto text = json::to_text(record);
    std::string failure;
    if (!text) {
      failure = "integrity sidecar not writable";
    } else if (auto written = ::kavrel::fs::write_json_atomic(folder / models::integrity::kSidecarName, *text);
               !written) {
      failure = written.error().message();
    }
    if (!failure.empty()) {
      // The old sidecar still lists the old names, so the files go back to them.
      undo(pairs.size());
      return {RenameOutcome::Kind::io_error, 0, failure};
    }
  }
  return {RenameOutcome::Kind::renamed, pairs.size(), {}};
}

}  // namespace kavrel::storage::roles
