#pragma once
// Loads ONNX Runtime at run time. One runtime per process: the libonnxruntime.so
// that ships with sherpa-onnx serves our own sessions too.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/inference/load_error.h"

struct OrtApi;  // onnxruntime_c_api.h, included only where sessions are run
namespace Ort {
struct Env;  // onnxruntime_cxx_api.h
}

namespace kavrel::inference {

// The API version our code is compiled against (ORT_API_VERSION of the headers
// in use; checked in ort_loader.cpp). A runtime of this version or newer serves it.
inline constexpr std::uint32_t kOrtApiVersion = 21;

inline constexpr std::string_view kOrtDylibPathVariable = "ORT_DYLIB_PATH";
inline constexpr std::string_view kOrtDefaultLibraryName = "libonnxruntime.so";

struct OrtRuntime {
  const OrtApi* api = nullptr;
  std::string version;  // the runtime's own version string, e.g. "1.21.0"
  std::string path;     // what was passed to dlopen
};

// $ORT_DYLIB_PATH when set and not empty, else `fallback`: by default
// kOrtDefaultLibraryName (found by the dynamic loader's search).
std::string onnxruntime_library_path(std::string_view fallback = kOrtDefaultLibraryName);

// Opens the runtime at `path`, finds OrtGetApiBase and asks it for
// `api_version`. A library that exports OrtGetApiBase stays loaded for the rest
// of the process, even when it lacks the API version (ONNX Runtime cannot be
// unloaded cleanly); any other library is closed again. Does not touch the C++
// wrapper's global API pointer. A file below `store_root` opens only when it
// matches its install's seal (SharedLibrary::open_checked).
std::expected<OrtRuntime, LoadError> load_onnxruntime(const std::string& path,
                                                      std::uint32_t api_version = kOrtApiVersion,
                                                      const std::filesystem::path& store_root = {});

// The process's runtime: loaded once from onnxruntime_library_path(), then
// Ort::InitApi is called so the C++ wrapper (compiled with ORT_API_MANUAL_INIT)
// can be used. Later calls return the same runtime and ignore later changes to
// the environment; a failed attempt is not remembered, so a later call retries.
// Thread-safe.
std::expected<OrtRuntime, LoadError> init_onnxruntime();

// The same, loading from `path` when no runtime is loaded yet; once one is, it
// is returned whatever `path` says (one runtime per process).
std::expected<OrtRuntime, LoadError> init_onnxruntime_from(const std::string& path,
                                                           const std::filesystem::path& store_root = {});

// The process's one ONNX Runtime environment ("default", warnings and above),
// created on first use after init_onnxruntime() succeeds and shared by every
// session of the process. Thread-safe; never destroyed.
std::expected<const Ort::Env*, LoadError> shared_onnxruntime_env();

}  // namespace kavrel::inference
