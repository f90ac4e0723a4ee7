/*
 * Finds an ONNX Runtime library, has the loader bring it up, and publishes success through one
 * atomic flag. init_onnx_runtime drives the sequence: it takes the copy already in the process,
 * else searches the folders that runtime_locations derived from the environment, then loads the
 * library and creates the shared environment. The flag is stored last, so a reader that sees it
 * true finds both in place. The folder inventory and the check logging stand apart from this path.
 */
#include "engine/inference/ort/onnx_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>

#include "core/log/log.h"
#include "engine/inference/ort/ort_loader.h"
#include "platform/paths/paths.h"

namespace kavrel::inference::runtime {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> ready_flag{false};

// The error_code overload keeps exists from throwing: a path that cannot be examined counts as
// absent, and the search moves on.
bool exists_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Taking each character as unsigned char matters, since tolower is undefined for negative values,
// which bytes of a UTF-8 name can be where char is signed.
std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

void log_failures(const std::vector<RuntimeCheck>& checks) {
  for (const auto& check : checks) {
    if (check.passed) {
      continue;
    }
    log::warn("Runtime check failed: {}", check.message);
    if (check.conflicting_file) {
      log::warn("  Conflicting DLL: {}", check.conflicting_file->string());
    }
    if (check.file_size) {
      // Decimal megabytes: 2,500,000 bytes are logged as 2.5.
      log::warn("  File size: {} MB", static_cast<double>(*check.file_size) / 1'000'000.0);
    }
  }
}

std::optional<fs::path> runtime_dir(const platform::PathEnv& env) {
  auto paths = platform::resolve_paths(env);
  if (!paths) {
    return std::nullopt;
  }
  return paths->data_dir / "runtime";
}

RuntimeLocations runtime_locations(const platform::PathEnv& env) {
  RuntimeLocations where;
  // Without resolved paths the install folder stays empty and the support folder unset; the
  // finders skip both, so only the executable's folder is left to search.
  if (auto paths = platform::resolve_paths(env)) {
    where.install_runtime_dir = paths->runtime_dir;
    where.support_runtime_dir = paths->data_dir / "runtime";
  }
  if (!env.executable.empty()) {
    where.executable_dir = env.executable.parent_path();
  }
  return where;
}

std::optional<fs::path> find_onnx_runtime_in_app(const RuntimeLocations& where) {
  if (where.install_runtime_dir.empty()) {
    return std::nullopt;
  }
  fs::path candidate = where.install_runtime_dir / kOnnxRuntimeFile;
  return exists_file(candidate) ? std::optional{candidate} : std::nullopt;
}

std::optional<fs::path> find_onnx_runtime(const RuntimeLocations& where) {
  if (auto in_app = find_onnx_runtime_in_app(where)) {
    return in_app;
  }
  for (const fs::path* dir : {&where.executable_dir, where.support_runtime_dir ? &*where.support_runtime_dir : nullptr}) {
    if (dir != nullptr && !dir->empty() && exists_file(*dir / kOnnxRuntimeFile)) {
      return *dir / kOnnxRuntimeFile;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> loaded_onnx_runtime() {
  // RTLD_NOLOAD makes dlopen answer null instead of loading a library, so this only asks whether
  // one is present.
  void* handle = ::dlopen(std::string{kOnnxRuntimeFile}.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return std::nullopt;
  }
  std::optional<fs::path> file;
  // The handle does not tell which file it came from, so the address of an exported function is
  // traced back to its file. The name is copied into `file` before dlclose.
  if (void* symbol = ::dlsym(handle, "OrtGetApiBase")) {
    Dl_info info{};
    if (::dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
      file = fs::path{info.dli_fname};
    }
  }
  ::dlclose(handle);  // drops only the reference RTLD_NOLOAD added
  return file;
}

std::expected<void, std::string> init_onnx_runtime(const RuntimeLocations& where) {
  log_failures({RuntimeCheck{true, "ORT load-path check not applicable on this platform", {}, {}}});
  std::optional<fs::path> path = loaded_onnx_runtime();
  if (!path) {
    path = find_onnx_runtime(where);
  }
  if (!path) {
    // A missing home folder is an error only here, after both lookups failed; a runtime found
    // elsewhere starts without one.
    if (!where.support_runtime_dir) {
      return std::unexpected(std::string{"no home folder: cannot look for ONNX Runtime"});
    }
    log::warn("ONNX Runtime not found at {}, ML features will be disabled until downloaded",
              (*where.support_runtime_dir / kOnnxRuntimeFile).string());
    return {};
  }
  log::info("Initializing ONNX Runtime from: {}", path->string());
  // The support folder lies in the data folder: a copy there loads only as installed and sealed.
  const fs::path store = where.support_runtime_dir ? where.support_runtime_dir->parent_path() : fs::path{};
  // This must precede shared_onnxruntime_env, which would otherwise load from the loader's own
  // default path instead of the one chosen here.
  if (auto loaded = init_onnxruntime_from(path->string(), store); !loaded) {
    return std::unexpected(loaded.error().message);
  }
  if (auto env = shared_onnxruntime_env(); !env) {
    return std::unexpected(env.error().message);
  }
  // The release store pairs with the acquire load in onnx_runtime_ready, making the loader's
  // writes visible to a thread that reads true.
  ready_flag.store(true, std::memory_order_release);
  log::info("ONNX Runtime initialized successfully");
  return {};
}

bool onnx_runtime_ready() noexcept { return ready_flag.load(std::memory_order_acquire); }

std::vector<std::pair<std::string, std::vector<std::string>>> inventory_dirs(
    bool enabled, const std::vector<std::pair<std::string, fs::path>>& dirs) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  if (!enabled) {
    return out;
  }
  for (const auto& [id, dir] : dirs) {
    std::error_code ec;
    fs::directory_iterator it{dir, ec};
    // An unreadable folder gets no entry at all, while a readable one without matches appears with
    // an empty list.
    if (ec) {
      continue;
    }
    std::vector<std::string> names;
    for (; it != fs::directory_iterator{}; it.increment(ec)) {
      if (ec) {
        break;
      }
      const std::string name = it->path().filename().string();
      const std::string ext = lower_ascii(it->path().extension().string());
      if (ext == ".dll" || ext == ".exe") {
        names.push_back(name);
      }
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::ranges::sort(names);
    out.emplace_back(id, std::move(names));
  }
  return out;
}

}  // namespace kavrel::inference::runtime
