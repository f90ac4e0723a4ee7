/* The engine library's C interface: twenty functions whose names begin with
 * kavrel_sdk_. Texts are NUL-terminated UTF-8. A fallible function returns a
 * KavrelSdkStatus and leaves a message in the calling thread's last error
 * (kavrel_sdk_last_error); a successful one clears it.
 *
 * Ownership, in short (each function says it again):
 *   - every pointer the host passes in is only borrowed for the call; records
 *     and texts are copied when the library keeps them;
 *   - a text the library returns through an out-parameter (the `out` of
 *     kavrel_sdk_invoke) belongs to the host: release it with
 *     kavrel_sdk_string_free, never with free;
 *   - an engine or session the library creates belongs to the host: release it
 *     with kavrel_sdk_engine_destroy or kavrel_sdk_session_destroy;
 *   - a text the library returns as the function's value (the version, the last
 *     error) and every text passed into a callback stay the library's: do not
 *     free them, and copy them to keep them. */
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

/* A named event with its JSON payload. Both texts are the library's and valid
 * only during the call. */
typedef void (*KavrelSdkEventFn)(void* user_data, const char* name, const char* payload_json);
/* One log line; level 1 error, 2 warning, 3 information, 4 debug, 5 trace.
 * Both texts are the library's and valid only during the call. */
typedef void (*KavrelSdkLogFn)(void* user_data, uint32_t level, const char* target, const char* message);
/* The library's answer function for host calls. It must be called before the
 * host-call function returns; later answers are dropped. The answer text and
 * bytes stay the host's: the library copies what it keeps. */
typedef void (*KavrelSdkHostReplyFn)(uint64_t request_id, const char* answer_json, const uint8_t* bytes,
                                     ptrdiff_t bytes_len);
/* A host call: returns 0 when the host handled it. Name, arguments and bytes
 * are the library's and valid only during the call. */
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
  uint8_t conversation_mode;         /* non-zero: conversation mode on */
  uint8_t transcription_only;        /* non-zero: recognise without translating */
  const char* asr_model_id;          /* may be NULL */
  const char* mt_model_id;           /* may be NULL */
} KavrelSdkSessionConfig;

/* KAVREL_SDK_ABI of this library. Never fails. */
uint32_t kavrel_sdk_abi_version(void);

/* The library's version, e.g. "0.1.11". The text is the library's, static:
 * never free it. */
const char* kavrel_sdk_version(void);

/* Creates an engine with default options. On status 0 *out holds the new
 * engine, which belongs to the host until kavrel_sdk_engine_destroy; on any
 * other status *out is NULL. `host` is read only during the call. */
KavrelSdkStatus kavrel_sdk_engine_create(const KavrelSdkHostRecord* host, KavrelSdkEngine** out);

/* As kavrel_sdk_engine_create, with the JSON options document `config_json`
 * (NULL or blank: no options), read only during the call. */
KavrelSdkStatus kavrel_sdk_engine_create_with(const KavrelSdkHostRecord* host, const char* config_json,
                                              KavrelSdkEngine** out);

/* Stops and releases an engine created by this library; NULL is ignored. The
 * pointer is invalid afterwards. */
void kavrel_sdk_engine_destroy(KavrelSdkEngine* engine);

/* Sets the access token (NULL: none); the text is copied. */
KavrelSdkStatus kavrel_sdk_engine_set_access_token(KavrelSdkEngine* engine, const char* token);

/* Installs (NULL: removes) the host-call function; it is called with the host
 * record's user_data. */
KavrelSdkStatus kavrel_sdk_engine_set_host_call(KavrelSdkEngine* engine, KavrelSdkHostCallFn host_call);

/* Replaces the host state with the JSON document `state_json`; the text is
 * copied. */
KavrelSdkStatus kavrel_sdk_engine_set_host_state(KavrelSdkEngine* engine, const char* state_json);

/* Runs the operation `op` with the JSON arguments `args_json` (NULL or blank:
 * none) on the calling thread. *out is set to NULL first; on status 0 it holds
 * the reply, on a failed operation the error as JSON, and on an argument or
 * guard failure it stays NULL. A non-NULL *out belongs to the host: release it
 * with kavrel_sdk_string_free. */
KavrelSdkStatus kavrel_sdk_invoke(KavrelSdkEngine* engine, const char* op, const char* args_json, char** out);

/* Starts the operation as a task and returns at once; the outcome arrives as
 * the event "sdk-op-result" carrying `request_id`. The texts are copied. */
KavrelSdkStatus kavrel_sdk_invoke_async(KavrelSdkEngine* engine, const char* op, const char* args_json,
                                        uint64_t request_id);

/* The calling thread's last error, or NULL after a success. The text is the
 * library's: never free it; it stays valid until the thread's next call into
 * the library. */
const char* kavrel_sdk_last_error(void);

/* Releases a text that the library handed to the host through an
 * out-parameter (kavrel_sdk_invoke's `out`); NULL is ignored. Use it for no
 * other pointer. */
void kavrel_sdk_string_free(char* text);

/* The entry of the library's helper processes: the host's main calls it first
 * with its own arguments (read only during the call) and returns its result
 * when it is not -1. */
int32_t kavrel_sdk_process_main(int32_t argc, const char* const* argv);

/* Starts a session on audio the host pushes. `config` is read only during the
 * call; its texts are copied. On status 0 *out holds the running session,
 * which belongs to the host until kavrel_sdk_session_destroy; otherwise *out
 * is NULL. */
KavrelSdkStatus kavrel_sdk_session_start(KavrelSdkEngine* engine, const KavrelSdkSessionConfig* config,
                                         KavrelSdkSession** out);

/* Stops a session (a stopped one: nothing to do, status 0); the session stays
 * allocated until destroyed and cannot be started again. */
KavrelSdkStatus kavrel_sdk_session_stop(KavrelSdkSession* session);

/* Stops (when running) and releases a session; NULL is ignored. The pointer is
 * invalid afterwards. */
void kavrel_sdk_session_destroy(KavrelSdkSession* session);

/* True while the session runs; false for NULL. Never touches the last error. */
bool kavrel_sdk_session_is_running(const KavrelSdkSession* session);

/* Appends `count` samples (16 kHz mono) to the session's microphone or
 * desktop lane; NaN and infinite samples go in as 0.0. The samples are copied
 * before the call returns; `samples` may be NULL when `count` is 0. A stopped
 * session refuses with KAVREL_SDK_STOPPED. */
KavrelSdkStatus kavrel_sdk_session_push_mic(KavrelSdkSession* session, const float* samples, size_t count);
KavrelSdkStatus kavrel_sdk_session_push_desktop(KavrelSdkSession* session, const float* samples, size_t count);

/* Changes the acoustic profile ("gaming", "meeting" or "noisy"); the text is
 * copied. */
KavrelSdkStatus kavrel_sdk_session_set_profile(KavrelSdkSession* session, const char* profile);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_SDK_H */
