/* A scripted fake of the engine library, for the loading failures the real
 * library cannot show: a wrong ABI number (FAKE_ABI) and a missing export
 * (FAKE_WITHOUT_SESSION_DESTROY). Nothing here does real work. */
#include "engine/capi/kavrel_sdk.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

FAKE_EXPORT uint32_t kavrel_sdk_abi_version(void) { return FAKE_ABI; }
FAKE_EXPORT const char* kavrel_sdk_version(void) { return "fake"; }
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_engine_create(const KavrelSdkHostRecord* h, KavrelSdkEngine** o) {
  (void)h; (void)o; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_engine_create_with(const KavrelSdkHostRecord* h, const char* c,
                                                          KavrelSdkEngine** o) {
  (void)h; (void)c; (void)o; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT void kavrel_sdk_engine_destroy(KavrelSdkEngine* e) { (void)e; }
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_engine_set_access_token(KavrelSdkEngine* e, const char* t) {
  (void)e; (void)t; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_engine_set_host_call(KavrelSdkEngine* e, KavrelSdkHostCallFn f) {
  (void)e; (void)f; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_engine_set_host_state(KavrelSdkEngine* e, const char* s) {
  (void)e; (void)s; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_invoke(KavrelSdkEngine* e, const char* op, const char* a, char** out) {
  (void)e; (void)op; (void)a; *out = 0; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_invoke_async(KavrelSdkEngine* e, const char* op, const char* a,
                                                    uint64_t id) {
  (void)e; (void)op; (void)a; (void)id; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT const char* kavrel_sdk_last_error(void) { return "fake"; }
FAKE_EXPORT void kavrel_sdk_string_free(char* t) { (void)t; }
FAKE_EXPORT int32_t kavrel_sdk_process_main(int32_t argc, const char* const* argv) {
  (void)argc; (void)argv; return -1;
}
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_session_start(KavrelSdkEngine* e, const KavrelSdkSessionConfig* c,
                                                     KavrelSdkSession** o) {
  (void)e; (void)c; (void)o; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_session_stop(KavrelSdkSession* s) { (void)s; return KAVREL_SDK_ENGINE; }
#ifndef FAKE_WITHOUT_SESSION_DESTROY
FAKE_EXPORT void kavrel_sdk_session_destroy(KavrelSdkSession* s) { (void)s; }
#endif
FAKE_EXPORT bool kavrel_sdk_session_is_running(const KavrelSdkSession* s) { (void)s; return false; }
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_session_push_mic(KavrelSdkSession* s, const float* f, size_t n) {
  (void)s; (void)f; (void)n; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_session_push_desktop(KavrelSdkSession* s, const float* f, size_t n) {
  (void)s; (void)f; (void)n; return KAVREL_SDK_ENGINE;
}
FAKE_EXPORT KavrelSdkStatus kavrel_sdk_session_set_profile(KavrelSdkSession* s, const char* p) {
  (void)s; (void)p; return KAVREL_SDK_ENGINE;
}
