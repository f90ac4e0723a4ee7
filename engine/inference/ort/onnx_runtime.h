#pragma once
// Finding and starting the process's one ONNX Runtime. When sherpa-onnx has
// already brought its libonnxruntime.so into the process, that copy is the
// runtime; otherwise the first of the installed copies is loaded. A missing
// runtime is not an error: the machine-learning features stay unavailable
// (onnx_runtime_ready() is false) until it is installed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::platform {
struct PathEnv;
}

namespace kavrel::inference::runtime {

inline constexpr std::string_view kOnnxRuntimeFile = "libonnxruntime.so";

// One finding of the checks run before loading.
struct RuntimeCheck {
  bool passed = true;
  std::string message;
  std::optional<std::filesystem::path> conflicting_file;
  std::optional<std::uint64_t> file_size;  // bytes
};

// Warns "Runtime check failed: <message>", then "  Conflicting DLL: <path>" and
// "  File size: <size / 1,000,000> MB" when present, for each failed check.
void log_failures(const std::vector<RuntimeCheck>& checks);

// Where an installed runtime may be, in the order they are tried.
struct RuntimeLocations {
  std::filesystem::path install_runtime_dir;  // <prefix>/lib/kavrel/runtime (or the build tree); may be empty
  std::filesystem::path executable_dir;       // may be empty
  std::optional<std::filesystem::path> support_runtime_dir;  // runtime_dir(); none without a home folder
};
RuntimeLocations runtime_locations(const platform::PathEnv& env);

// <data folder>/runtime: where a downloaded runtime is kept; none without a home folder.
std::optional<std::filesystem::path> runtime_dir(const platform::PathEnv& env);

// The first existing libonnxruntime.so of: the install runtime folder, the
// executable's folder, the support runtime folder.
std::optional<std::filesystem::path> find_onnx_runtime(const RuntimeLocations& where);
// The install runtime folder's copy only.
std::optional<std::filesystem::path> find_onnx_runtime_in_app(const RuntimeLocations& where);

// The file of the ONNX Runtime already loaded into the process (by sherpa-onnx), if any.
std::optional<std::filesystem::path> loaded_onnx_runtime();

// Loads the runtime once per process and creates its shared environment. A
// copy in the data folder (the support folder's) loads only when it matches
// the seal of the install that holds it.
// Not found anywhere: logs a warning and succeeds with the ready flag false.
// Error: the runtime's own text (and no home folder while nothing was found).
std::expected<void, std::string> init_onnx_runtime(const RuntimeLocations& where);

// Set once init_onnx_runtime has loaded the runtime.
bool onnx_runtime_ready() noexcept;

// For each readable folder: its id and the sorted names of its files whose
// extension is "dll" or "exe" (any letter case). Nothing when `enabled` is false.
std::vector<std::pair<std::string, std::vector<std::string>>> inventory_dirs(
    bool enabled, const std::vector<std::pair<std::string, std::filesystem::path>>& dirs);

}  // namespace kavrel::inference::runtime
