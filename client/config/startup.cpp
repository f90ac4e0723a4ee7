/*
 * Ends or reports on a launch, holds the debug switch and finds the log folder. A failed engine
 * load goes through check_engine_library to library_unusable, which prints the problem's summary
 * to standard error and exits. A launch blocked earlier is picked up from a JSON file that is
 * read, deleted, logged and then handed to the caller's recorder. The debug switch is one
 * process-wide atomic, false until init_from_args finds the argument, so enabled() is meaningful
 * only after that call.
 */
#include "client/config/startup.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "platform/paths/paths.h"

namespace kavrel::config {
namespace startup_preflight {
namespace {

constexpr std::string_view kPreflightFile = "startup_preflight.json";
constexpr std::size_t kMaxPreflightBytes = 1024 * 1024;

// Inherits the call operator of each lambda, so std::visit picks one by the alternative held. An
// alternative added to Problem without a lambda here fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A document that failed to parse is not an object, so it gives "unknown" just like an absent key
// or a value that is not a string.
std::string member_or_unknown(const nlohmann::json& doc, const char* key) {
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

}  // namespace

std::string summary(const Problem& problem) {
  return std::visit(Overloaded{
                        [](const FilesMissing& p) {
                          std::string out = "missing: ";
                          for (std::size_t i = 0; i < p.names.size(); ++i) {
                            if (i > 0) out.append(", ");
                            out.append(p.names[i]);
                          }
                          return out;
                        },
                        [](const RuntimeLoadFailed& p) {
                          return "onnxruntime.dll failed to load (error " + std::to_string(p.code) + ")";
                        },
                        [](const RuntimeIncompatible& p) { return "onnxruntime.dll incompatible: " + p.reason; },
                        [](const LibraryUnusable& p) { return "kavrel_sdk.dll unusable: " + p.reason; },
                    },
                    problem);
}

// std::exit runs atexit handlers and static destructors, but the locals of the callers are not
// destroyed.
void library_unusable(std::string_view error) {
  const std::string line = "[PREFLIGHT] " + summary(LibraryUnusable{std::string(error)}) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

void check_engine_library(const EngineLoader& load) {
  // Calling an empty std::function would throw std::bad_function_call, so a missing loader ends
  // the launch with its own text.
  if (!load) library_unusable("no engine loader");
  if (auto loaded = load(); !loaded) library_unusable(loaded.error());
}

void report_previous_failure(const std::filesystem::path& dir, const CrashRecorder& record) {
  const std::filesystem::path path = dir / kPreflightFile;
  auto text = fs::read_file(path, kMaxPreflightBytes);
  if (!text) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);  // first: a corrupt file is reported once, never again

  // Without exceptions, malformed text yields a discarded value, and the message becomes "startup
  // preflight blocked launch (unknown); shown by unknown".
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  const std::string message = "startup preflight blocked launch (" + member_or_unknown(doc, "summary") +
                              "); shown by " + member_or_unknown(doc, "app_version");
  log::warn("[PREFLIGHT] previous launch: {}", message);
  if (!record) {
    log::debug("[PREFLIGHT] could not record report: {}", "crash reports are not available");
    return;
  }
  if (auto recorded = record(message); !recorded) {
    log::debug("[PREFLIGHT] could not record report: {}", recorded.error());
  }
}

void report_previous_failure(const CrashRecorder& record) {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return;
  report_previous_failure(paths->updater_dir, record);
}

}  // namespace startup_preflight

namespace debug_mode {
namespace {
std::atomic<bool> g_debug{false};
}  // namespace

bool init_from_args(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg == "--debug") {
      g_debug.store(true);
      return true;
    }
  }
  return false;
}

bool init_from_args() {
  auto cmdline = fs::read_file("/proc/self/cmdline", std::size_t{4} << 20);
  if (!cmdline) return false;
  // The views point into *cmdline, which must outlive the call below. Each argument ends in a NUL:
  // "app\0--debug\0" is cut at 3, then at 7, giving "app" and "--debug".
  std::vector<std::string_view> args;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    args.push_back(rest.substr(0, end));
    // Text without a closing NUL is still taken whole as the last argument.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return init_from_args(args);
}

bool enabled() noexcept { return g_debug.load(); }

}  // namespace debug_mode

namespace log_dir {

std::optional<std::filesystem::path> default_log_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->logs_dir;
}

}  // namespace log_dir
}  // namespace kavrel::config
