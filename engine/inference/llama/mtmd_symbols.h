#pragma once
// Binding the multimodal library's functions by name, once the library has
// been opened (opening it is the multimodal runtime's business). The library
// is not shipped on every platform; where it was never opened, every bind
// answers that it is not available.

#include <expected>
#include <string>
#include <string_view>

namespace kavrel::inference::mtmd {

// Opaque handles of the multimodal library; only pointers to them cross.
struct MtmdContext;
struct MtmdInputChunk;

using SupportAudioFn = bool (*)(MtmdContext*);
using GetOutputEmbdFn = float* (*)(MtmdContext*);
using InputChunkGetTypeFn = int (*)(const MtmdInputChunk*);

// The address `name` has in the library `handle` (from dlopen). A name may
// carry one trailing NUL; an inner NUL is refused. A null address is returned
// as found when the loader reports no error (a symbol may be defined as 0).
// Errors read "<name>: <loader message>".
std::expected<void*, std::string> bind_symbol(void* handle, std::string_view name);

std::expected<SupportAudioFn, std::string> bind_support_audio(void* handle);
std::expected<GetOutputEmbdFn, std::string> bind_get_output_embd(void* handle);
std::expected<InputChunkGetTypeFn, std::string> bind_input_chunk_get_type(void* handle);

}  // namespace kavrel::inference::mtmd
