#pragma once
// What main and the set-up step use while the application starts: the
// preflight (problems that block the launch, the report of a launch that was
// blocked), the "--debug" switch and the default log folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavrel::config {

namespace startup_preflight {

struct FilesMissing {
  std::vector<std::string> names;
};
struct RuntimeLoadFailed {
  std::uint32_t code = 0;
};
struct RuntimeIncompatible {
  std::string reason;
};
struct LibraryUnusable {
  std::string reason;
};

// A problem that blocks the launch. This build raises only LibraryUnusable.
using Problem = std::variant<FilesMissing, RuntimeLoadFailed, RuntimeIncompatible, LibraryUnusable>;

// "missing: a, b", "onnxruntime.dll failed to load (error 126)",
// "onnxruntime.dll incompatible: <text>", "kavrel_sdk.dll unusable: <text>".
std::string summary(const Problem& problem);

// Writes "[PREFLIGHT] kavrel_sdk.dll unusable: <error>" and a line feed to
// standard error and ends the process with status 1.
[[noreturn]] void library_unusable(std::string_view error);

// Loads the engine library through `load` (the engine binding: locate, load,
// bind); an error ends the launch through library_unusable.
using EngineLoader = std::function<std::expected<void, std::string>()>;
void check_engine_library(const EngineLoader& load);

// Records a crash report of the kind "previous start-up failure" (crash::record).
using CrashRecorder = std::function<std::expected<void, std::string>(std::string_view message)>;

// At the launch after a blocked one: reads and deletes "startup_preflight.json"
// in the updater folder, logs "[PREFLIGHT] previous launch: startup preflight
// blocked launch (<summary>); shown by <version>" and records that text
// through `record`. Silent when there is no such file.
void report_previous_failure(const CrashRecorder& record);
void report_previous_failure(const std::filesystem::path& updater_dir, const CrashRecorder& record);

}  // namespace startup_preflight

namespace debug_mode {

// True and the switch on when one argument (the program name included) is
// exactly "--debug". The switch is never turned off again.
bool init_from_args(std::span<const std::string_view> args);
// The same over the process's own arguments (/proc/self/cmdline).
bool init_from_args();
// Whether debug mode is on.
bool enabled() noexcept;

}  // namespace debug_mode

namespace log_dir {

// "<data folder>/logs"; nothing without a home folder. Creates nothing.
std::optional<std::filesystem::path> default_log_dir();

}  // namespace log_dir
}  // namespace kavrel::config
