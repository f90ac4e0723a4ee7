#pragma once
// What a helper process may be pointed at. A helper mode loads native
// libraries and model files named on its command line; confinement limits
// those to the engine's own folders:
//   runtime directories  the folders a llama.cpp runtime may be loaded from; a
//                        `<bin>` argument must be one of them exactly
//   trusted roots        folders under which every model file must lie
// Both are the install's own library folder and the data folder's runtime,
// content and model folders. The executable's folder and its parent are never
// roots: for an installed engine they are /usr/bin and /usr, which would let a
// helper load anything on the system.
// Native libraries are loaded only from a trusted root or from the file that
// ORT_DYLIB_PATH names.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform {
struct PathEnv;
}

namespace kavrel::inference::helper_process {

// The folders the record is built from; empty or absent entries contribute nothing.
struct RootInputs {
  std::filesystem::path install_runtime_dir;    // <prefix>/lib/kavrel/runtime (or the engine's build folder)
  std::optional<std::filesystem::path> data_dir;  // the data folder; none without a home folder

  static RootInputs from_process();
  static RootInputs from_env(const platform::PathEnv& env);
};

using Components = std::vector<std::string>;

struct Confinement {
  std::vector<Components> runtime_dirs;
  std::vector<Components> trusted_roots;
  // The data folder, where downloads are installed: a library below it loads
  // only when it matches its install's seal. Empty without a data folder.
  std::filesystem::path store_root;
};

// The resources whose folders hold a llama.cpp runtime.
inline constexpr std::string_view kLlamaRuntimeResources[] = {"runtime/llama-metal", "runtime/llama-vulkan-tts"};

enum class HelperPathRefusal { runtime_directory, model_file };
// The text printed after "refused: ".
std::string_view refusal_text(HelperPathRefusal reason);

// A path's components ("/a/b" -> "/", "a", "b").
Components path_components(const std::filesystem::path& path);

// A canonical absolute path: refused when empty, relative or holding "..";
// otherwise the deepest ancestor that canonicalises (symbolic links resolved),
// followed by the components that do not exist yet.
std::optional<std::filesystem::path> confined_canonical_path(std::string_view path);

// The install runtime folder's folder of llama.cpp.
inline constexpr std::string_view kInstallLlamaFolder = "llama";

// Runtime directories: the install runtime folder and its "llama" folder, <data>/runtime, and each
// llama runtime resource where the resource manager installs it: its role
// folder under <data>/content, or <data>/models/<id>.
// Trusted roots: the install runtime folder, <data>/content, <data>/runtime,
// <data>/models. Entries that do not canonicalise are dropped.
Confinement allowed_roots(const RootInputs& inputs);

// An empty path is allowed (an optional file not given); otherwise the
// canonical path must lie at or under a trusted root.
bool is_allowed_path(const Confinement& record, std::string_view path);
// The canonical path equals one of the runtime directories.
bool is_runtime_dir(const Confinement& record, std::string_view path);
// A native library may be loaded: it lies under a trusted root, or it is the
// file ORT_DYLIB_PATH names (`ort_dylib_path`, compared canonically).
bool is_allowed_library(const Confinement& record, std::string_view path,
                        std::optional<std::string_view> ort_dylib_path);

}  // namespace kavrel::inference::helper_process
