#include "client/engine_binding/sdk.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace kavrel::engine_binding {

namespace sys {

namespace {

const char* loader_text() {
  const char* text = dlerror();
  return text ? text : "dlopen failed, but system did not report the error";
}

template <class F>
bool bind(void* handle, const char* name, F& slot, std::string& error) {
  dlerror();  // clear a pending error first
  void* sym = dlsym(handle, name);
  if (!sym) {
    error = loader_text();
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

std::expected<Api, std::string> Api::load(void* handle) {
  Api a{};
  std::string e;
  bool ok = bind(handle, "kavrel_sdk_abi_version", a.abi_version, e) &&
            bind(handle, "kavrel_sdk_version", a.version, e) &&
            bind(handle, "kavrel_sdk_last_error", a.last_error, e) &&
            bind(handle, "kavrel_sdk_engine_create", a.engine_create, e) &&
            bind(handle, "kavrel_sdk_engine_create_with", a.engine_create_with, e) &&
            bind(handle, "kavrel_sdk_engine_set_host_call", a.engine_set_host_call, e) &&
            bind(handle, "kavrel_sdk_process_main", a.process_main, e) &&
            bind(handle, "kavrel_sdk_engine_set_access_token", a.engine_set_access_token, e) &&
            bind(handle, "kavrel_sdk_engine_set_host_state", a.engine_set_host_state, e) &&
            bind(handle, "kavrel_sdk_engine_destroy", a.engine_destroy, e) &&
            bind(handle, "kavrel_sdk_invoke", a.invoke, e) &&
            bind(handle, "kavrel_sdk_invoke_async", a.invoke_async, e) &&
            bind(handle, "kavrel_sdk_string_free", a.string_free, e) &&
            bind(handle, "kavrel_sdk_session_start", a.session_start, e) &&
            bind(handle, "kavrel_sdk_session_push_mic", a.session_push_mic, e) &&
            bind(handle, "kavrel_sdk_session_push_desktop", a.session_push_desktop, e) &&
            bind(handle, "kavrel_sdk_session_set_profile", a.session_set_profile, e) &&
            bind(handle, "kavrel_sdk_session_is_running", a.session_is_running, e) &&
            bind(handle, "kavrel_sdk_session_stop", a.session_stop, e) &&
            bind(handle, "kavrel_sdk_session_destroy", a.session_destroy, e);
  if (!ok) return std::unexpected(std::move(e));
  return a;
}

}  // namespace sys

namespace {

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);  // follows symbolic links
}

}  // namespace

std::filesystem::path Sdk::locate_for(const std::filesystem::path& exe) {
  std::filesystem::path parent = exe.has_parent_path() ? exe.parent_path() : std::filesystem::path(".");
  std::filesystem::path first = parent / kLibraryFileName;
  if (regular_file(first)) return first;
  std::filesystem::path second = parent / kInstalledRuntimeFolder / kLibraryFileName;
  if (regular_file(second)) return second;
  return first;
}

std::expected<std::filesystem::path, Error> Sdk::locate() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error::current_exe(ec.message()));
  return locate_for(exe);
}

std::expected<Sdk, Error> Sdk::load_from(const std::filesystem::path& path) {
  if (!regular_file(path)) return std::unexpected(Error::library_not_found(path.string()));
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return std::unexpected(Error::load(sys::loader_text()));
  auto api = sys::Api::load(handle);
  if (!api) {
    dlclose(handle);
    return std::unexpected(Error::load(std::move(api.error())));
  }
  std::uint32_t abi = api->abi_version();
  if (abi != kBindingAbi) {
    dlclose(handle);
    return std::unexpected(Error::abi_mismatch(abi, kBindingAbi));
  }
  return Sdk(handle, path, *api);
}

std::optional<std::int32_t> Sdk::process_main(const std::vector<std::string>& args) const {
  std::vector<std::string> texts;
  texts.reserve(args.size());
  for (const std::string& a : args) {
    std::string t;
    t.reserve(a.size());
    for (char c : a)
      if (c != '\0') t.push_back(c);
    texts.push_back(std::move(t));
  }
  std::vector<const char*> argv;
  argv.reserve(texts.size());
  for (const std::string& t : texts) argv.push_back(t.c_str());
  std::int32_t code = api_.process_main(static_cast<std::int32_t>(argv.size()), argv.data());
  if (code == -1) return std::nullopt;
  return code;
}

const std::expected<const Sdk*, Error>& process_sdk(const std::optional<std::filesystem::path>& path) {
  static std::once_flag once;
  static std::optional<Sdk> sdk;
  static std::expected<const Sdk*, Error> outcome(std::unexpected(Error::library_not_found("")));
  std::call_once(once, [&] {
    auto where = path ? std::expected<std::filesystem::path, Error>(*path) : Sdk::locate();
    if (!where) {
      outcome = std::unexpected(where.error());
      return;
    }
    auto loaded = Sdk::load_from(*where);
    if (!loaded) {
      outcome = std::unexpected(loaded.error());
      return;
    }
    sdk.emplace(std::move(*loaded));
    outcome = &*sdk;
  });
  return outcome;
}

}  // namespace kavrel::engine_binding
