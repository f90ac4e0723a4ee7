// The bridge on a host without an on-device translation framework: it keeps
// the C shape and answers "not available" everywhere.

#include <cstdlib>
#include <cstring>

#include "engine/mt/apple/kavrel_apple_mt.h"

extern "C" {

int32_t kavrel_apple_mt_available(void) { return 0; }

int32_t kavrel_apple_mt_probe(void) { return 0; }

int32_t kavrel_apple_mt_pair_status(const char*, const char*) { return 0; }

int32_t kavrel_apple_mt_prepare_pair(const char*, const char*) { return -2; }

// A malformed request and a well-formed one (which has no framework to go to) both give null.
char* kavrel_apple_mt_translate(const char*, const char*, const char*) { return nullptr; }

char* kavrel_apple_mt_supported_languages(void) { return strdup("[]"); }

void kavrel_apple_mt_string_free(char* text) { std::free(text); }

void kavrel_apple_mt_languages_free(char* text) { std::free(text); }

}  // extern "C"
