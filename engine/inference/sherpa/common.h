#pragma once
// What every sherpa-onnx family binding shares. The library publishes no C
// header with its binary package, so each family header (recognition.h,
// voice_activity.h, punctuation.h) declares the structs we use and the types
// of the functions that sherpa_loader.h binds by name.
//
// Field order: the JavaScript binding of the same release (1.13.8:
// sherpa-onnx-asr.js, sherpa-onnx-vad.js), which fills these structs field by
// field for wasm32 (4-byte pointers, every field 4 bytes). Here they are laid
// out with x86-64 natural alignment: 8-byte pointers, so a pointer that follows
// a 4-byte field gets 4 bytes of padding and a struct that holds a pointer is
// padded to a multiple of 8.
//
// The library's own debug print of a parsed config (config.debug = 1) is the
// check that this layout matches; tests/runtimes does it. A different release
// may reorder or add fields: the loader refuses any version but
// kSherpaLayoutVersion.

#include <string_view>

#include "core/sherpa/offline_tts.h"

namespace kavrel::inference::sherpa {

// The release whose binding the layouts were taken from (the voice's config, laid out in
// core for the stand-in too, is of the same release).
inline constexpr std::string_view kSherpaLayoutVersion = kavrel::sherpa::kLayoutVersion;

static_assert(sizeof(void*) == 8, "the layouts are for 64-bit targets");

extern "C" {
// Library release, e.g. "1.13.8". Static storage, never freed.
using SherpaOnnxGetVersionStrFn = const char* (*)();
}  // extern "C"

}  // namespace kavrel::inference::sherpa
