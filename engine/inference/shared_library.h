#pragma once
// A shared library opened with dlopen, closed when the object goes unless it is
// kept loaded for the rest of the process.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "engine/inference/load_error.h"

namespace kavrel::inference {

class SharedLibrary {
 public:
  // dlopen(path, RTLD_NOW | RTLD_LOCAL). A path without '/' goes through the
  // loader's normal search (LD_LIBRARY_PATH, ld.so.cache, ...).
  static std::expected<SharedLibrary, LoadError> open(const std::string& path);
  // As open, for a library that may have been downloaded: one that lies below
  // `store_root` (the data folder, where the resource manager installs) opens
  // only when the sealed folder holding it matches its seal, and from that
  // path itself; an unsealed or altered one is refused (integrity_refused).
  // Outside the store, or with an empty root, this is open(path).
  static std::expected<SharedLibrary, LoadError> open_checked(const std::string& path,
                                                              const std::filesystem::path& store_root);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // Address of an exported symbol; symbol_missing names it and the library.
  std::expected<void*, LoadError> symbol(const char* name) const;

  // Typed variant for functions: FnPtr is the function pointer type.
  template <class FnPtr>
  std::expected<FnPtr, LoadError> function(const char* name) const {
    auto address = symbol(name);
    if (!address) {
      return std::unexpected(std::move(address.error()));
    }
    return reinterpret_cast<FnPtr>(*address);
  }

  // Never dlclose this library. Runtimes that own thread pools and static state
  // (ONNX Runtime and whatever links it) must not be unloaded while the process runs.
  void keep_loaded() noexcept;

  const std::string& path() const noexcept { return path_; }

 private:
  SharedLibrary(void* handle, std::string path) noexcept : handle_(handle), path_(std::move(path)) {}
  void close() noexcept;

  void* handle_ = nullptr;
  bool keep_ = false;
  std::string path_;
};

}  // namespace kavrel::inference
