// The engine's exported C interface. Each export only hands its arguments to
// the C++ side (api.h) inside the fault boundary: no exception ever reaches
// the host; a fault is reported as status 7 with "panic: " and its text, and
// the engine keeps serving.

#include <cstdlib>
#include <exception>

#include "core/log/log.h"
#include "engine/capi/api.h"
#include "engine/capi/kavrel_sdk.h"
#include "engine/capi/last_error.h"
#include "core/version.h"

#define KAVREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace kavrel::capi {

namespace {

template <class F>
KavrelSdkStatus guarded(F&& body) noexcept {
  try {
    return static_cast<KavrelSdkStatus>(body());
  } catch (...) {
    try {
      std::string message = panic_message(std::current_exception());
      log::error("[FFI] {}", message);
      set_last_error(message);
    } catch (...) {
      set_last_error("panic: panic");
    }
    return static_cast<KavrelSdkStatus>(StatusCode::Panic);
  }
}

template <class F>
void guarded_void(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    try {
      log::error("[FFI] {}", panic_message(std::current_exception()));
    } catch (...) {
    }
  }
}

}  // namespace

}  // namespace kavrel::capi

using namespace kavrel::capi;

KAVREL_EXPORT uint32_t kavrel_sdk_abi_version(void) { return KAVREL_SDK_ABI; }

KAVREL_EXPORT const char* kavrel_sdk_version(void) { return kavrel::kEngineVersion; }

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_engine_create(const KavrelSdkHostRecord* host, KavrelSdkEngine** out) {
  return guarded([&] { return engine_create(host, nullptr, out); });
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_engine_create_with(const KavrelSdkHostRecord* host, const char* config_json,
                                                           KavrelSdkEngine** out) {
  return guarded([&] { return engine_create(host, config_json, out); });
}

KAVREL_EXPORT void kavrel_sdk_engine_destroy(KavrelSdkEngine* engine) {
  guarded_void([&] { engine_destroy(engine); });
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_engine_set_access_token(KavrelSdkEngine* engine, const char* token) {
  return guarded([&] { return set_access_token(engine, token); });
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_engine_set_host_call(KavrelSdkEngine* engine, KavrelSdkHostCallFn fn) {
  return guarded([&] { return set_host_call(engine, fn); });
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_engine_set_host_state(KavrelSdkEngine* engine, const char* state_json) {
  return guarded([&] { return set_host_state(engine, state_json); });
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_invoke(KavrelSdkEngine* engine, const char* op, const char* args_json,
                                               char** out) {
  return guarded([&] { return invoke(engine, op, args_json, out); });
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_invoke_async(KavrelSdkEngine* engine, const char* op, const char* args_json,
                                                     uint64_t request_id) {
  return guarded([&] { return invoke_async(engine, op, args_json, request_id); });
}

KAVREL_EXPORT const char* kavrel_sdk_last_error(void) { return last_error(); }

KAVREL_EXPORT void kavrel_sdk_string_free(char* text) { std::free(text); }

KAVREL_EXPORT int32_t kavrel_sdk_process_main(int32_t argc, const char* const* argv) {
  return process_main(argc, argv);
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_session_start(KavrelSdkEngine* engine, const KavrelSdkSessionConfig* config,
                                                      KavrelSdkSession** out) {
  return guarded([&] { return session_start(engine, config, out); });
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_session_stop(KavrelSdkSession* session) {
  return guarded([&] { return session_stop(session); });
}

KAVREL_EXPORT void kavrel_sdk_session_destroy(KavrelSdkSession* session) {
  guarded_void([&] { session_destroy(session); });
}

KAVREL_EXPORT bool kavrel_sdk_session_is_running(const KavrelSdkSession* session) {
  return session_is_running(session);
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_session_push_mic(KavrelSdkSession* session, const float* samples,
                                                         size_t count) {
  return guarded([&] { return session_push(session, kavrel::ops::Lane::Mic, samples, count); });
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_session_push_desktop(KavrelSdkSession* session, const float* samples,
                                                             size_t count) {
  return guarded([&] { return session_push(session, kavrel::ops::Lane::Desktop, samples, count); });
}

KAVREL_EXPORT KavrelSdkStatus kavrel_sdk_session_set_profile(KavrelSdkSession* session, const char* profile) {
  return guarded([&] { return session_set_profile(session, profile); });
}
