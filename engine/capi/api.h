#pragma once
// The C++ side of the exports: each export in exports.cpp checks nothing
// itself and calls one of these inside the fault boundary. Every function
// that returns a status sets or clears the calling thread's last error.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/contract/enums.h"
#include "engine/capi/kavrel_sdk.h"
#include "engine/capi/status.h"

namespace kavrel::capi {

StatusCode engine_create(const KavrelSdkHostRecord* host, const char* config_json, KavrelSdkEngine** out);
void engine_destroy(KavrelSdkEngine* engine);
StatusCode set_access_token(KavrelSdkEngine* engine, const char* token);
StatusCode set_host_call(KavrelSdkEngine* engine, KavrelSdkHostCallFn fn);
StatusCode set_host_state(KavrelSdkEngine* engine, const char* state_json);
StatusCode invoke(KavrelSdkEngine* engine, const char* op, const char* args_json, char** out);
StatusCode invoke_async(KavrelSdkEngine* engine, const char* op, const char* args_json, std::uint64_t request_id);
std::int32_t process_main(std::int32_t argc, const char* const* argv);

StatusCode session_start(KavrelSdkEngine* engine, const KavrelSdkSessionConfig* config, KavrelSdkSession** out);
StatusCode session_stop(KavrelSdkSession* session);
void session_destroy(KavrelSdkSession* session);
bool session_is_running(const KavrelSdkSession* session);
StatusCode session_push(KavrelSdkSession* session, ops::Lane lane, const float* samples, std::size_t count);
StatusCode session_set_profile(KavrelSdkSession* session, const char* profile);

// Stores a failure as the last error and returns its status.
StatusCode fail(Failure f);
// Clears the last error and returns Ok.
StatusCode ok();

// "panic: " + the fault's text, or "panic: panic" when it carries none.
std::string panic_message(std::exception_ptr fault);

// A library-owned copy of `text` for the host (released with kavrel_sdk_string_free).
char* to_owned_c_string(const std::string& text);

}  // namespace kavrel::capi
