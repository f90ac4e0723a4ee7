/*
 * Turns the installed folders into lists of canonical path components and tests paths from the
 * command line against them. allowed_roots builds the record once, and the is_* checks then
 * canonicalise each candidate in the same way, so a symbolic link is judged by its target. Runtime
 * folders must match exactly, while model files and libraries may lie anywhere below a trusted
 * root.
 */
#include "engine/inference/helper_process/path_confinement.h"

#include "engine/models/roles.h"

#include <algorithm>
#include <system_error>

#include "platform/paths/paths.h"

namespace kavrel::inference::helper_process {

namespace fs = std::filesystem;

RootInputs RootInputs::from_env(const platform::PathEnv& env) {
  RootInputs in;
  if (auto paths = platform::resolve_paths(env)) {
    in.install_runtime_dir = paths->runtime_dir;
    in.data_dir = paths->data_dir;
  }
  // Without a home folder nothing resolves: the record stays empty and the
  // helper refuses every path, which is the safe narrowing.
  return in;
}

RootInputs RootInputs::from_process() { return from_env(platform::PathEnv::from_process()); }

std::string_view refusal_text(HelperPathRefusal reason) {
  switch (reason) {
    case HelperPathRefusal::runtime_directory: return "the runtime directory is not one the engine loads llama.cpp from";
    case HelperPathRefusal::model_file: return "a model file is outside the engine's directories";
  }
  return "";
}

Components path_components(const fs::path& path) {
  Components out;
  for (const auto& part : path) {
    // A trailing slash yields an empty last part; dropping it makes "/a/b/" equal to "/a/b".
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

std::optional<fs::path> confined_canonical_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  fs::path p{std::string(path)};
  for (const auto& part : p) {
    // Refused before anything is resolved, because missing components are appended as they stand
    // and a ".." among them could climb out of a root.
    if (part == "..") return std::nullopt;
  }
  std::vector<fs::path> missing;  // innermost first
  // Walks up until an ancestor resolves. For "/d/models/new/x.gguf" with only "/d/models" present,
  // missing collects "x.gguf" and "new", and the reversed loop puts them back as "new/x.gguf".
  while (true) {
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    if (!ec) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
      return canonical;
    }
    const fs::path name = p.filename();
    const fs::path parent = p.parent_path();
    if (parent == p) return std::nullopt;  // the root itself did not canonicalise
    // A trailing slash gives an empty name and "." names the same folder, so neither is put back.
    if (!name.empty() && name != ".") missing.push_back(name);
    p = parent;
  }
}

namespace {

void add_entry(std::vector<Components>& out, const fs::path& path) {
  if (path.empty()) return;
  if (auto canonical = confined_canonical_path(path.string())) {
    Components c = path_components(*canonical);
    // Folders that resolve to the same place, for instance through a link, are kept once.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
}

bool starts_with(const Components& path, const Components& root) {
  // Whole components are compared, so "/d/models2" is not under "/d/models". The size test comes
  // first because std::equal would otherwise read past a shorter path.
  return path.size() >= root.size() && std::equal(root.begin(), root.end(), path.begin());
}

}  // namespace

Confinement allowed_roots(const RootInputs& inputs) {
  Confinement record;
  add_entry(record.runtime_dirs, inputs.install_runtime_dir);
  // The install keeps llama.cpp and its back-end plugins in a folder of their own there.
  if (!inputs.install_runtime_dir.empty()) add_entry(record.runtime_dirs, inputs.install_runtime_dir / kInstallLlamaFolder);
  add_entry(record.trusted_roots, inputs.install_runtime_dir);
  // A relative data folder is ignored altogether, which leaves only the install folder's entries.
  if (inputs.data_dir && inputs.data_dir->is_absolute()) {
    const fs::path& data = *inputs.data_dir;
    record.store_root = data;
    add_entry(record.runtime_dirs, data / "runtime");
    // Where the resource manager installs them: the role folder under the
    // content root, or the legacy folder under the models root.
    for (std::string_view id : kLlamaRuntimeResources) {
      // An id without a role row still gets its legacy folder below.
      if (const auto* row = storage::roles::find(id))
        add_entry(record.runtime_dirs, storage::roles::join_components(*row, data / "content"));
      add_entry(record.runtime_dirs, data / "models" / id);
    }
    add_entry(record.trusted_roots, data / "content");
    add_entry(record.trusted_roots, data / "runtime");
    add_entry(record.trusted_roots, data / "models");
  }
  return record;
}

bool is_allowed_path(const Confinement& record, std::string_view path) {
  if (path.empty()) return true;
  auto canonical = confined_canonical_path(path);
  if (!canonical) return false;
  const Components c = path_components(*canonical);
  return std::any_of(record.trusted_roots.begin(), record.trusted_roots.end(),
                     [&](const Components& root) { return starts_with(c, root); });
}

bool is_runtime_dir(const Confinement& record, std::string_view path) {
  auto canonical = confined_canonical_path(path);
  if (!canonical) return false;
  const Components c = path_components(*canonical);
  // Only equality counts: a subfolder of a runtime directory is refused unless it is listed
  // itself. An empty path never gets this far, unlike in is_allowed_path.
  return std::find(record.runtime_dirs.begin(), record.runtime_dirs.end(), c) != record.runtime_dirs.end();
}

bool is_allowed_library(const Confinement& record, std::string_view path,
                        std::optional<std::string_view> ort_dylib_path) {
  // Needed because is_allowed_path accepts an empty path as an optional file not given, whereas a
  // library must be named.
  if (path.empty()) return false;
  if (ort_dylib_path && !ort_dylib_path->empty()) {
    auto named = confined_canonical_path(*ort_dylib_path);
    auto wanted = confined_canonical_path(path);
    // Both sides must resolve; if either does not, or they differ, the trusted roots decide.
    if (named && wanted && *named == *wanted) return true;
  }
  return is_allowed_path(record, path);
}

}  // namespace kavrel::inference::helper_process
