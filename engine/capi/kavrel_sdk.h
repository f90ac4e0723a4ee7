/* The engine library's C interface: twenty functions whose names begin with
 * kavrel_sdk_. Texts are NUL-terminated UTF-8. A fallible function returns a
 * KavrelSdkStatus and leaves a message in the calling thread's last error
 * (kavrel_sdk_last_error); a successful one clears it.
 *
 * Ownership: texts handed to the host as results (the `out` text of
 * kavrel_sdk_invoke) belong to the host and are released with
 * kavrel_sdk_string_free. The version text, the last error and every text
 * passed into a callback belong to the library. */
#ifndef KAVREL_SDK_H
#define KAVREL_SDK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KavrelSdkStatus;
enum {
  KAVREL_SDK_OK = 0,
  KAVREL_SDK_NULL_ARGUMENT = 1,
  KAVREL_SDK_INVALID_ARGUMENT = 2,
  KAVREL_SDK_INVALID_UTF8 = 3,
  KAVREL_SDK_ABI_MISMATCH = 4,
  KAVREL_SDK_ENGINE = 5,
  KAVREL_SDK_STOPPED = 6,
  KAVREL_SDK_PANIC = 7,
  KAVREL_SDK_UNKNOWN_OP = 8,
  KAVREL_SDK_NOT_READY = 9
};

#define KAVREL_SDK_ABI 1u

typedef struct KavrelSdkEngine KavrelSdkEngine;
typedef struct KavrelSdkSession KavrelSdkSession;

/* A named event with its JSON payload. */
typedef void (*KavrelSdkEventFn)(void* user_data, const char* name, const char* payload_json);
/* One log line; level 1 error, 2 warning, 3 information, 4 debug, 5 trace. */
typedef void (*KavrelSdkLogFn)(void* user_data, uint32_t level, const char* target, const char* message);
/* The library's answer function for host calls. It must be called before the
 * host-call function returns; later answers are dropped. */
typedef void (*KavrelSdkHostReplyFn)(uint64_t request_id, const char* answer_json, const uint8_t* bytes,
                                     ptrdiff_t bytes_len);
/* A host call: returns 0 when the host handled it. */
typedef int32_t (*KavrelSdkHostCallFn)(void* user_data, const char* name, const char* args_json,
                                       const uint8_t* bytes, size_t bytes_len, uint64_t request_id,
                                       KavrelSdkHostReplyFn reply);

/* Read only during the create call; the texts are copied. */
typedef struct KavrelSdkHostRecord {
  uint32_t abi_version; /* must be KAVREL_SDK_ABI */
  void* user_data;
  KavrelSdkEventFn on_event;    /* may be NULL */
  KavrelSdkLogFn on_log;        /* may be NULL */
  const char* api_base;         /* may be NULL */
  const char* client_version;   /* may be NULL; empty or NULL reports "0.1.11" */
  const char* install_id;       /* may be NULL */
} KavrelSdkHostRecord;

/* Read only during kavrel_sdk_session_start; the texts are copied. */
typedef struct KavrelSdkSessionConfig {
  const char* native;
  const char* mic;
  const char* desktop;
  const char* profile;               /* may be NULL: "meeting" */
  const char* recognition_languages; /* may be NULL; comma-separated */
  uint8_t flag0;
  uint8_t flag1;
  const char* asr_model_id;          /* may be NULL */
  const char* mt_model_id;           /* may be NULL */
} KavrelSdkSessionConfig;

uint32_t kavrel_sdk_abi_version(void);
const char* kavrel_sdk_version(void);
KavrelSdkStatus kavrel_sdk_engine_create(const KavrelSdkHostRecord* host, KavrelSdkEngine** out);
KavrelSdkStatus kavrel_sdk_engine_create_with(const KavrelSdkHostRecord* host, const char* config_json,
                                              KavrelSdkEngine** out);
void kavrel_sdk_engine_destroy(KavrelSdkEngine* engine);
KavrelSdkStatus kavrel_sdk_engine_set_access_token(KavrelSdkEngine* engine, const char* token);
KavrelSdkStatus kavrel_sdk_engine_set_host_call(KavrelSdkEngine* engine, KavrelSdkHostCallFn host_call);
KavrelSdkStatus kavrel_sdk_engine_set_host_state(KavrelSdkEngine* engine, const char* state_json);
KavrelSdkStatus kavrel_sdk_invoke(KavrelSdkEngine* engine, const char* op, const char* args_json, char** out);
KavrelSdkStatus kavrel_sdk_invoke_async(KavrelSdkEngine* engine, const char* op, const char* args_json,
                                        uint64_t request_id);
const char* kavrel_sdk_last_error(void);
void kavrel_sdk_string_free(char* text);
int32_t kavrel_sdk_process_main(int32_t argc, const char* const* argv);
KavrelSdkStatus kavrel_sdk_session_start(KavrelSdkEngine* engine, const KavrelSdkSessionConfig* config,
                                         KavrelSdkSession** out);
KavrelSdkStatus kavrel_sdk_session_stop(KavrelSdkSession* session);
void kavrel_sdk_session_destroy(KavrelSdkSession* session);
bool kavrel_sdk_session_is_running(const KavrelSdkSession* session);
KavrelSdkStatus kavrel_sdk_session_push_mic(KavrelSdkSession* session, const float* samples, size_t count);
KavrelSdkStatus kavrel_sdk_session_push_desktop(KavrelSdkSession* session, const float* samples, size_t count);
KavrelSdkStatus kavrel_sdk_session_set_profile(KavrelSdkSession* session, const char* profile);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_SDK_H */
