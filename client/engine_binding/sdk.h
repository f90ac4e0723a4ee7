#pragma once
// The engine library, opened once per process with the dynamic loader: its
// twenty exports bound by name into a table, the ABI checked, and the helper
// entry offered the command line before anything else runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/engine_binding/error.h"
#include "engine/capi/kavrel_sdk.h"

namespace kavrel::engine_binding {

// The ABI number this binding speaks.
inline constexpr std::uint32_t kBindingAbi = 1;
// The library's file name, and where an installed tree keeps it relative to
// the executable's folder.
inline constexpr const char* kLibraryFileName = "libkavrel_sdk.so";
inline constexpr const char* kInstalledRuntimeFolder = "../lib/kavrel/runtime";

namespace sys {

// One pointer per export, in the order of the look-ups.
struct Api {
  decltype(&kavrel_sdk_abi_version) abi_version;
  decltype(&kavrel_sdk_version) version;
  decltype(&kavrel_sdk_last_error) last_error;
  decltype(&kavrel_sdk_engine_create) engine_create;
  decltype(&kavrel_sdk_engine_create_with) engine_create_with;
  decltype(&kavrel_sdk_engine_set_host_call) engine_set_host_call;
  decltype(&kavrel_sdk_process_main) process_main;
  decltype(&kavrel_sdk_engine_set_access_token) engine_set_access_token;
  decltype(&kavrel_sdk_engine_set_host_state) engine_set_host_state;
  decltype(&kavrel_sdk_engine_destroy) engine_destroy;
  decltype(&kavrel_sdk_invoke) invoke;
  decltype(&kavrel_sdk_invoke_async) invoke_async;
  decltype(&kavrel_sdk_string_free) string_free;
  decltype(&kavrel_sdk_session_start) session_start;
  decltype(&kavrel_sdk_session_push_mic) session_push_mic;
  decltype(&kavrel_sdk_session_push_desktop) session_push_desktop;
  decltype(&kavrel_sdk_session_set_profile) session_set_profile;
  decltype(&kavrel_sdk_session_is_running) session_is_running;
  decltype(&kavrel_sdk_session_stop) session_stop;
  decltype(&kavrel_sdk_session_destroy) session_destroy;

  // Binds the twenty names in table order; the loader's text of the first
  // name that does not resolve.
  static std::expected<Api, std::string> load(void* handle);
};

}  // namespace sys

class Sdk {
 public:
  // Where the library is expected: next to the executable, else in the
  // installed runtime folder; the first place when neither holds it.
  static std::expected<std::filesystem::path, Error> locate();
  // Where the library is expected relative to the executable `exe`.
  static std::filesystem::path locate_for(const std::filesystem::path& exe);
  // Opens, binds and checks the library at `path`. A failed load closes the
  // library again; a loaded one is never closed.
  static std::expected<Sdk, Error> load_from(const std::filesystem::path& path);

  // Offers the whole command line (program path first) to the engine's helper
  // entry: the helper's exit code, or nothing when the process is to go on as
  // the application. NUL bytes inside an argument are left out.
  std::optional<std::int32_t> process_main(const std::vector<std::string>& args) const;

  const sys::Api& api() const noexcept { return api_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  Sdk(void* handle, std::filesystem::path path, sys::Api api)
      : handle_(handle), path_(std::move(path)), api_(api) {}
  void* handle_;
  std::filesystem::path path_;
  sys::Api api_;
};

// The process's one library. The first call loads it, from `path` when one is
// given and otherwise from Sdk::locate(); every later call (from any thread)
// returns that first outcome and ignores its argument.
const std::expected<const Sdk*, Error>& process_sdk(const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace kavrel::engine_binding
