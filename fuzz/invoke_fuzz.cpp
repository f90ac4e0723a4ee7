// libFuzzer target for kavrel_sdk_invoke. The input is split at its first
// line break: the operation name before it, the argument text after it (no
// line break: the whole input is the name and there are no arguments). The
// engine library is loaded with dlopen, as a host loads it, from
// KAVREL_SDK_LIBRARY.
//
// Only the C interface is used here, so the harness builds with clang's
// libFuzzer whichever compiler built the library.

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/capi/kavrel_sdk.h"

namespace {

struct Sdk {
  decltype(&kavrel_sdk_engine_create) engine_create = nullptr;
  decltype(&kavrel_sdk_invoke) invoke = nullptr;
  decltype(&kavrel_sdk_string_free) string_free = nullptr;
  decltype(&kavrel_sdk_last_error) last_error = nullptr;
  KavrelSdkEngine* engine = nullptr;
};

void ignore_event(void*, const char*, const char*) {}

template <class F>
void bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot) {
    std::fprintf(stderr, "invoke_fuzz: missing export %s\n", name);
    std::abort();
  }
}

Sdk& sdk() {
  static Sdk s = [] {
    void* lib = dlopen(KAVREL_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "invoke_fuzz: %s\n", dlerror());
      std::abort();
    }
    Sdk api;
    bind(lib, "kavrel_sdk_engine_create", api.engine_create);
    bind(lib, "kavrel_sdk_invoke", api.invoke);
    bind(lib, "kavrel_sdk_string_free", api.string_free);
    bind(lib, "kavrel_sdk_last_error", api.last_error);
    KavrelSdkHostRecord host{};
    host.abi_version = KAVREL_SDK_ABI;
    host.on_event = &ignore_event;
    if (api.engine_create(&host, &api.engine) != KAVREL_SDK_OK) std::abort();
    return api;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sdk& s = sdk();
  std::string input(reinterpret_cast<const char*>(data), size);
  // C strings end at the first NUL: the library never sees past it.
  std::string op = input;
  const char* args = nullptr;
  std::string args_text;
  if (auto nl = input.find('\n'); nl != std::string::npos) {
    op = input.substr(0, nl);
    args_text = input.substr(nl + 1);
    args = args_text.c_str();
  }
  char* out = nullptr;
  KavrelSdkStatus status = s.invoke(s.engine, op.c_str(), args, &out);
  // Every status is one of the ten codes; status 7 would mean a fault inside an operation.
  if (status < 0 || status > 9 || status == KAVREL_SDK_PANIC) {
    const char* e = s.last_error();
    std::fprintf(stderr, "invoke_fuzz: status %d for op '%s': %s\n", status, op.c_str(), e ? e : "(none)");
    std::abort();
  }
  // An operation's out text is always one JSON document; argument failures leave it null.
  if (out && std::strlen(out) == 0) std::abort();
  s.string_free(out);
  return 0;
}
