#pragma once
/* The on-device translation bridge: plain C functions over the system's
 * translation framework. Every blocking function holds the calling thread
 * until it has an answer; call them from blocking worker threads only.
 *
 * Texts are NUL-terminated UTF-8; a null language pointer reads as "".
 * A batch request is a JSON array of strings; its reply is a JSON array of
 * as many strings, in request order ("" where nothing came back).
 *
 * This host has no such framework: available() and probe() answer 0, a pair
 * is unsupported (0), preparing fails (-2), a translation gives null (a
 * request that is not a JSON array of strings is refused before anything
 * else) and the language list is "[]". */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the bridge can translate on this host, else 0. */
int32_t kavrel_apple_mt_available(void);
int32_t kavrel_apple_mt_probe(void);
/* 0 unsupported (also every unknown status), 1 supported, 2 installed. */
int32_t kavrel_apple_mt_pair_status(const char* source, const char* target);
/* 0 prepared, -2 failed. */
int32_t kavrel_apple_mt_prepare_pair(const char* source, const char* target);
/* The batch reply, owned by the caller (release with kavrel_apple_mt_string_free), or null. */
char* kavrel_apple_mt_translate(const char* source, const char* target, const char* request_json);
/* A JSON array of language identifiers, owned by the caller (release with kavrel_apple_mt_languages_free). */
char* kavrel_apple_mt_supported_languages(void);
/* Both release functions ignore null. */
void kavrel_apple_mt_string_free(char* text);
void kavrel_apple_mt_languages_free(char* text);

#ifdef __cplusplus
}
#endif
