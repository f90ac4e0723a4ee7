/*
 * Loads an ONNX Runtime library, binds the C++ wrapper to its function table and owns the
 * process-wide environment. load_onnxruntime does the raw work on each call, init_onnxruntime_from
 * keeps the first success for the whole process, and shared_onnxruntime_env builds on that cached
 * runtime. Failures are not cached, so a later call tries again.
 */
#include "engine/inference/ort/ort_loader.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <onnxruntime_cxx_api.h>

#include "engine/inference/shared_library.h"

namespace kavrel::inference {

static_assert(kOrtApiVersion == ORT_API_VERSION,
              "kOrtApiVersion must match the ONNX Runtime headers we compile against");

// A variable set to the empty string counts as unset and gives the fallback.
std::string onnxruntime_library_path(std::string_view fallback) {
  const std::string variable{kOrtDylibPathVariable};
  const char* value = std::getenv(variable.c_str());
  if (value != nullptr && *value != '\0') {
    return value;
  }
  return std::string{fallback};
}

std::expected<OrtRuntime, LoadError> load_onnxruntime(const std::string& path, std::uint32_t api_version,
                                                      const std::filesystem::path& store_root) {
  auto library = SharedLibrary::open_checked(path, store_root);
  if (!library) {
    return std::unexpected(std::move(library.error()));
  }
  using GetApiBaseFn = const OrtApiBase* (*)();
  auto get_api_base = library->function<GetApiBaseFn>("OrtGetApiBase");
  if (!get_api_base) {
    return std::unexpected(std::move(get_api_base.error()));
  }
  // This is ONNX Runtime: it stays loaded whatever follows, since unloading it
  // strands the static state its initialisers set up.
  library->keep_loaded();
  const OrtApiBase* base = (*get_api_base)();
  if (base == nullptr) {
    return std::unexpected(LoadError::make(LoadErrorCode::symbol_missing, "OrtGetApiBase returned null in " + path));
  }
  const char* version = base->GetVersionString();
  // The version string may be null, and building a std::string from null is undefined, hence the
  // empty text.
  OrtRuntime runtime{nullptr, version != nullptr ? version : "", path};
  // GetApi answers null (and prints a line to stderr) for a version newer than the runtime's.
  runtime.api = base->GetApi(api_version);
  if (runtime.api == nullptr) {
    return std::unexpected(LoadError::make(
        LoadErrorCode::api_version_unsupported,
        "ONNX Runtime " + runtime.version + " at " + path + " does not provide API version " +
            std::to_string(api_version)));
  }
  return runtime;
}

std::expected<OrtRuntime, LoadError> init_onnxruntime() { return init_onnxruntime_from(onnxruntime_library_path()); }

std::expected<OrtRuntime, LoadError> init_onnxruntime_from(const std::string& path,
                                                           const std::filesystem::path& store_root) {
  static std::mutex mutex;
  static std::optional<OrtRuntime> loaded;
  // Held during the load too, so concurrent first callers wait and then share one result. After a
  // success, `path` and `store_root` are ignored: asking for a second file returns the first
  // runtime.
  std::lock_guard lock(mutex);
  if (loaded) {
    return *loaded;
  }
  auto runtime = load_onnxruntime(path, kOrtApiVersion, store_root);
  if (!runtime) {
    return runtime;
  }
  // The Ort:: classes call through this global table, so it must be set before any of them is
  // constructed.
  Ort::InitApi(runtime->api);
  loaded = *runtime;
  return runtime;
}

std::expected<const Ort::Env*, LoadError> shared_onnxruntime_env() {
  static std::mutex mutex;
  static const Ort::Env* env = nullptr;
  // This lock is held while init_onnxruntime takes its own; the reverse order never occurs, so the
  // two cannot deadlock.
  std::lock_guard lock(mutex);
  if (env != nullptr) {
    return env;
  }
  // Returns the cached runtime if init_onnxruntime_from has already succeeded; otherwise this call
  // loads one from the default path.
  if (auto runtime = init_onnxruntime(); !runtime) {
    return std::unexpected(std::move(runtime.error()));
  }
  try {
    // Never deleted: sessions may outlive any owner we could give it, and the
    // runtime itself stays loaded until the process ends.
    env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "default");
  } catch (const Ort::Exception& e) {
    // When the constructor throws, `env` is still null, so the next call attempts the creation
    // again with the runtime already loaded.
    return std::unexpected(LoadError::make(LoadErrorCode::environment_failed, e.what()));
  }
  return env;
}

}  // namespace kavrel::inference
