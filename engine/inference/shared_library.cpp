#include "engine/inference/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace kavrel::inference {

std::expected<SharedLibrary, LoadError> SharedLibrary::open(const std::string& path) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(
        LoadError::make(LoadErrorCode::library_not_found, why != nullptr ? std::string{why} : path));
  }
  return SharedLibrary{handle, path};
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
  if (handle_ != nullptr && !keep_) {
    dlclose(handle_);
  }
  handle_ = nullptr;
}

void SharedLibrary::keep_loaded() noexcept { keep_ = true; }

std::expected<void*, LoadError> SharedLibrary::symbol(const char* name) const {
  void* address = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
  if (address == nullptr) {
    return std::unexpected(
        LoadError::make(LoadErrorCode::symbol_missing, std::string{name} + " in " + path_));
  }
  return address;
}

}  // namespace kavrel::inference
