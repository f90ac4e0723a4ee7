/*
 * Opens shared libraries through dlopen and hands out their symbols, with one object owning each
 * handle. The checked way in resolves links, verifies the sealed folder for files under the store,
 * then joins the plain open. Moves hand the handle on and leave null behind, so a single
 * destructor closes it.
 */
#include "engine/inference/shared_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine/models/integrity.h"

namespace kavrel::inference {

std::expected<SharedLibrary, LoadError> SharedLibrary::open(const std::string& path) {
  // Clears any earlier loader error, so the text read after a failure belongs to this dlopen.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(
        LoadError::make(LoadErrorCode::library_not_found, why != nullptr ? std::string{why} : path));
  }
  return SharedLibrary{handle, path};
}

std::expected<SharedLibrary, LoadError> SharedLibrary::open_checked(const std::string& path,
                                                                    const std::filesystem::path& store_root) {
  if (store_root.empty() || path.find('/') == std::string::npos) return open(path);
  // Links resolved, so a path that leads into the store by one is checked too.
  std::error_code root_error, file_error;
  const std::filesystem::path root = std::filesystem::weakly_canonical(store_root, root_error);
  const std::filesystem::path file = std::filesystem::weakly_canonical(path, file_error);
  if (root_error || file_error || root.empty() || file.empty()) return open(path);
  // Compares whole path components: root /data/store covers /data/store/a/b.so but not
  // /data/store2/b.so.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end()) return open(path);
  auto sealed = models::integrity::verify_sealed_file(root, file);
  if (!sealed) return std::unexpected(LoadError::make(LoadErrorCode::integrity_refused, path + ": " + sealed.error().text()));
  // Opens the resolved path that was just verified, not the caller's spelling, which may run
  // through links.
  return open(file.string());
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      keep_(other.keep_),
      path_(std::move(other.path_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    keep_ = other.keep_;
    path_ = std::move(other.path_);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

void SharedLibrary::close() noexcept {
  // A kept library loses only its handle here; it stays mapped, so addresses taken from it remain
  // valid.
  if (handle_ != nullptr && !keep_) {
    dlclose(handle_);
  }
  handle_ = nullptr;
}

void SharedLibrary::keep_loaded() noexcept { keep_ = true; }

std::expected<void*, LoadError> SharedLibrary::symbol(const char* name) const {
  // An object without a handle, such as one moved from, reports symbol_missing like an absent
  // name.
  void* address = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
  if (address == nullptr) {
    return std::unexpected(
        LoadError::make(LoadErrorCode::symbol_missing, std::string{name} + " in " + path_));
  }
  return address;
}

}  // namespace kavrel::inference
