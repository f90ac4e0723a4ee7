/*
 * Runs an audio projector through function pointers looked up in libmtmd and turns one utterance
 * into token and embedding segments. MtmdContext::init opens the library, recognises its parameter
 * layout from the default block, overwrites a few fields by byte offset and creates the context.
 * encode_audio then wraps the samples in a bitmap, tokenizes the media marker against it and walks
 * the resulting chunks in order, copying their data out. Everything libmtmd allocates is freed
 * through the same library handle, so bitmaps, chunk lists and the context must go before the
 * handle is closed.
 */
#include "engine/inference/llama/mtmd_context.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "engine/inference/llama/mtmd_symbols.h"
#include "engine/inference/llama/param_layouts.h"

namespace kavrel::inference::llama {

namespace fs = std::filesystem;

namespace {

// Byte offsets in the field order of MtmdParamsPositions. The marker pointer, for instance, sits
// at 16 in the first table and at 32 in the second, and a wrong table would make apply_mtmd_params
// write over unrelated fields.
constexpr MtmdParamsPositions kMtmdB9414{0, 1, 4, 16, 24, 28, 32, 0};
constexpr MtmdParamsPositions kMtmdV3{0, 16, 20, 32, 40, 44, 48, 96};

// Chunk type values as libmtmd returns them. encode_audio handles just these two, so a chunk of
// type 1 ends the utterance with an error.
constexpr std::int32_t kChunkText = 0;
constexpr std::int32_t kChunkAudio = 2;

// Copies the bytes instead of casting the address, which avoids alignment and aliasing trouble in
// a raw byte block. The caller must make sure that a whole pointer fits at `at`; nothing is
// checked here.
std::uintptr_t read_pointer(std::span<const std::uint8_t> block, std::size_t at) {
  std::uintptr_t value = 0;
  std::memcpy(&value, block.data() + at, sizeof value);
  return value;
}

void write_pointer(std::span<std::uint8_t> block, std::size_t at, const void* pointer) {
  std::memcpy(block.data() + at, &pointer, sizeof pointer);
}

// Tests the half-open range [from, to), so 8 to 16 covers exactly one 8-byte pointer.
bool zero_bytes(std::span<const std::uint8_t> block, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (block[i] != 0) return false;
  }
  return true;
}

// Casts without any check of the signature: FnPtr must match the library's C declaration exactly,
// or the call itself is undefined behaviour.
template <class FnPtr>
LlamaResult<FnPtr> bind_as(void* handle, std::string_view name) {
  auto address = mtmd_ffi::bind_symbol(handle, name);
  if (!address) return std::unexpected(std::move(address.error()));
  return reinterpret_cast<FnPtr>(*address);
}

// The input text handed to mtmd_tokenize, in the two shapes libmtmd has had.
struct InputText {
  const char* text;
  std::size_t text_len;
  bool add_special;
  bool parse_special;
};
struct InputTextShort {
  const char* text;
  bool add_special;
  bool parse_special;
};

}  // namespace

// Any value other than v3 selects the b9414 offsets, so a new layout needs its own case here.
const MtmdParamsPositions& positions(MtmdParamsLayout layout) noexcept {
  return layout == MtmdParamsLayout::v3 ? kMtmdV3 : kMtmdB9414;
}

std::expected<MtmdParamsLayout, std::string> detect_mtmd_layout(std::span<const std::uint8_t> block,
                                                                 const char* default_marker) {
  // This one check covers every fixed offset read below; the furthest is the 4-byte value at 48.
  if (block.size() < kMtmdParamsBytes) return std::unexpected(std::string{"projector parameter block too small"});
  const auto marker = reinterpret_cast<std::uintptr_t>(default_marker);
  // The marker is compared as a pointer: a field that is not one (the layout
  // is not this one) is never read through.
  auto marker_at = [&](std::size_t at) { return marker != 0 && read_pointer(block, at) == marker; };
  // Read as a raw byte because the layout is still unknown; both tables place use_gpu at offset 0.
  const bool use_gpu = block[0] == 1;
  const bool b9414_marker = marker_at(kMtmdB9414.media_marker);
  // All three signs must agree. In a v3 block, bytes 16 to 23 hold print_timings and n_threads
  // instead of a pointer, so the marker comparison fails and the v3 test gets its turn.
  if (use_gpu && b9414_marker && read_i32(block, kMtmdB9414.image_min_tokens) == -1) return MtmdParamsLayout::b9414;
  if (use_gpu && marker_at(kMtmdV3.media_marker) && read_i32(block, kMtmdV3.image_min_tokens) == -1 &&
      zero_bytes(block, 8, 16) && zero_bytes(block, 24, 32)) {
    return MtmdParamsLayout::v3;
  }
  return std::unexpected(std::string{"mtmd_context_params_default does not match the "} + "b9414" +
                         " layout (use_gpu=" + (use_gpu ? "true" : "false") +
                         " marker_ok=" + (b9414_marker ? "true" : "false") +
                         " image_min_tokens=" + std::to_string(read_i32(block, kMtmdB9414.image_min_tokens)) +
                         "); refusing");
}

// Changes six fields and leaves the rest at the library's defaults, so the block must come from
// mtmd_context_params_default and `layout` from detect_mtmd_layout on that same block. The marker
// is stored as a bare pointer: its text must stay alive and unmoved until the library has been
// called with the block.
void apply_mtmd_params(std::span<std::uint8_t> block, MtmdParamsLayout layout, bool use_gpu, std::uint32_t threads,
                       const char* marker) {
  const MtmdParamsPositions& p = positions(layout);
  block[p.use_gpu] = use_gpu ? 1 : 0;
  block[p.print_timings] = 0;
  write_i32(block, p.n_threads, static_cast<std::int32_t>(threads));
  write_pointer(block, p.media_marker, marker);
  write_i32(block, p.flash_attn, kFlashAttnAuto);
  block[p.warmup] = 0;
}

// ---------------------------------------------------------------- mtmd_ffi

namespace mtmd_ffi {

// Turns the text error of mtmd::bind_symbol into a LlamaError and also rejects a successful
// look-up with a null address, so callers may call the result without a null test.
LlamaResult<void*> bind_symbol(void* handle, std::string_view name) {
  auto address = mtmd::bind_symbol(handle, name);
  if (!address) return std::unexpected(LlamaError::symbol_missing(std::move(address.error())));
  if (*address == nullptr) {
    return std::unexpected(LlamaError::symbol_missing(std::string{name.substr(0, name.find('\0'))} +
                                                      ": resolved to a null address"));
  }
  return *address;
}

LlamaResult<InitFromFileFn> bind_mtmd_init_from_file(void* handle) {
  return bind_as<InitFromFileFn>(handle, "mtmd_init_from_file");
}
LlamaResult<TokenizeFn> bind_mtmd_tokenize(void* handle) { return bind_as<TokenizeFn>(handle, "mtmd_tokenize"); }
LlamaResult<ChunkGetTokensTextFn> bind_mtmd_input_chunk_get_tokens_text(void* handle) {
  return bind_as<ChunkGetTokensTextFn>(handle, "mtmd_input_chunk_get_tokens_text");
}
LlamaResult<EncodeChunkFn> bind_mtmd_encode_chunk(void* handle) {
  return bind_as<EncodeChunkFn>(handle, "mtmd_encode_chunk");
}
// Any failed look-up counts as no batch API. The answer matters beyond batching: encode_audio uses
// it to choose the shape of the input text.
bool has_batch_api(void* handle) { return bind_symbol(handle, "mtmd_batch_init").has_value(); }

LlamaError mmproj_path_error(std::string_view conversion_error) {
  return LlamaError::call_failed("mmproj path: " + std::string{conversion_error});
}

}  // namespace mtmd_ffi

// ---------------------------------------------------------------- MtmdBitmap

MtmdBitmap::MtmdBitmap(MtmdBitmap&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)), bitmap_(std::exchange(other.bitmap_, nullptr)) {}

// The current bitmap is freed first, while library_ still names the library that made it; taking
// the other handle earlier would free it through the wrong library.
MtmdBitmap& MtmdBitmap::operator=(MtmdBitmap&& other) noexcept {
  if (this != &other) {
    drop();
    library_ = std::exchange(other.library_, nullptr);
    bitmap_ = std::exchange(other.bitmap_, nullptr);
  }
  return *this;
}

void MtmdBitmap::drop() noexcept {
  // bitmap_ is cleared before the free call, so a second drop() or the destructor after an
  // explicit drop() does nothing.
  void* bitmap = std::exchange(bitmap_, nullptr);
  if (bitmap == nullptr || library_ == nullptr) return;
  if (auto free_fn = bind_as<void (*)(void*)>(library_, "mtmd_bitmap_free")) (*free_fn)(bitmap);
}

// ---------------------------------------------------------------- MtmdContext

MtmdContext::MtmdContext(MtmdContext&& other) noexcept
    : marker_(std::move(other.marker_)),
      library_(std::exchange(other.library_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      n_embd_(other.n_embd_),
      has_batch_api_(other.has_batch_api_),
      layout_(other.layout_) {}

// release() must come first, since overwriting the handles would leak the old context and leave
// its library open. The source keeps null handles, so its destructor frees nothing.
MtmdContext& MtmdContext::operator=(MtmdContext&& other) noexcept {
  if (this != &other) {
    release();
    marker_ = std::move(other.marker_);
    library_ = std::exchange(other.library_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
    n_embd_ = other.n_embd_;
    has_batch_api_ = other.has_batch_api_;
    layout_ = other.layout_;
  }
  return *this;
}

MtmdContext::~MtmdContext() { release(); }

// The context goes before the library because mtmd_free lives in that library and cannot be called
// once it is closed. Both handles are nulled as they are taken, which makes a repeated call
// harmless.
void MtmdContext::release() noexcept {
  if (void* context = std::exchange(context_, nullptr); context != nullptr) {
    if (auto free_fn = bind_as<void (*)(void*)>(library_, "mtmd_free")) (*free_fn)(context);
  }
  if (void* library = std::exchange(library_, nullptr); library != nullptr) ::dlclose(library);
  marker_.clear();
}

LlamaResult<MtmdContext> MtmdContext::init(const fs::path& runtime_folder, const fs::path& mmproj, void* text_model,
                                           std::int32_t n_embd, bool use_gpu) {
  return init(runtime_folder, mmproj, text_model, n_embd, use_gpu, RuntimeTrust::from_process());
}

LlamaResult<MtmdContext> MtmdContext::init(const fs::path& runtime_folder, const fs::path& mmproj, void* text_model,
                                           std::int32_t n_embd, bool use_gpu, const RuntimeTrust& trust) {
  const fs::path library_path = runtime_folder / kMtmdLibrary;
  std::error_code ec;
  if (!fs::is_regular_file(library_path, ec)) {
    return std::unexpected(LlamaError::runtime_not_found(library_path.string()));
  }
  // The projector is checked only for being a regular file; the install-or-seal rule below applies
  // to the library, since that is the file whose code gets run.
  if (!fs::is_regular_file(mmproj, ec)) return std::unexpected(LlamaError::runtime_not_found(mmproj.string()));
  auto file = trusted_library(trust, library_path);
  if (!file) return std::unexpected(std::move(file.error()));

  MtmdContext out;
  out.n_embd_ = n_embd;
  ::dlerror();
  out.library_ = ::dlopen(file->c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (out.library_ == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(LlamaError::runtime_not_found(library_path.string() + ": " +
                                                         (why != nullptr ? why : "unknown loader error")));
  }
  // From here on `out` closes the library on every failure.
  auto defaults = bind_as<mtmd_ffi::ParamsBlock (*)()>(out.library_, "mtmd_context_params_default");
  if (!defaults) return std::unexpected(std::move(defaults.error()));
  auto default_marker = bind_as<const char* (*)()>(out.library_, "mtmd_default_marker");
  if (!default_marker) return std::unexpected(std::move(default_marker.error()));
  const char* marker = (*default_marker)();
  if (marker == nullptr) return std::unexpected(LlamaError::call_failed("mtmd_default_marker returned null"));
  // Keeps an own copy of the marker text, which encode_audio later tokenizes as the whole prompt.
  out.marker_ = marker;

  mtmd_ffi::ParamsBlock block = (*defaults)();
  // Pass the library's own pointer here, not out.marker_.c_str(): detection compares addresses,
  // and the copy has a different one.
  auto layout = detect_mtmd_layout(block.bytes, marker);
  if (!layout) return std::unexpected(LlamaError::call_failed(std::move(layout.error())));
  out.layout_ = *layout;
  apply_mtmd_params(block.bytes, *layout, use_gpu, llama_ffi::default_threads(), out.marker_.c_str());

  std::string path = mmproj.string();
  // The C call would stop at an embedded nul and open a different, shorter path, so such a path is
  // refused with the position of the nul.
  if (const auto at = path.find('\0'); at != std::string::npos) {
    return std::unexpected(
        mtmd_ffi::mmproj_path_error("nul byte found in provided data at position: " + std::to_string(at)));
  }
  auto init_fn = mtmd_ffi::bind_mtmd_init_from_file(out.library_);
  if (!init_fn) return std::unexpected(std::move(init_fn.error()));
  // Looked up before the projector is loaded, so that a library without this entry point fails
  // early.
  auto support_audio = bind_as<bool (*)(void*)>(out.library_, "mtmd_support_audio");
  if (!support_audio) return std::unexpected(std::move(support_audio.error()));
  out.context_ = (*init_fn)(path.c_str(), text_model, block);
  if (out.context_ == nullptr) {
    return std::unexpected(LlamaError::call_failed("mtmd_init_from_file returned null for " + path));
  }
  // A projector that loads but takes no audio is refused here; returning destroys `out`, which
  // frees the context and then closes the library.
  if (!(*support_audio)(out.context_)) {
    return std::unexpected(LlamaError::call_failed(path + " is not an audio projector"));
  }
  out.has_batch_api_ = mtmd_ffi::has_batch_api(out.library_);
  return out;
}

// Needs a context from init that has not been moved from. Any error discards the segments gathered
// so far, so the caller gets either the whole utterance or none of it.
LlamaResult<EncodedUtterance> MtmdContext::encode_audio(std::span<const float> samples) {
  const auto started = std::chrono::steady_clock::now();
  void* lib = library_;
  auto bitmap_init = bind_as<void* (*)(std::size_t, const float*)>(lib, "mtmd_bitmap_init_from_audio");
  auto chunks_init = bind_as<void* (*)()>(lib, "mtmd_input_chunks_init");
  auto chunks_free = bind_as<void (*)(void*)>(lib, "mtmd_input_chunks_free");
  auto chunks_size = bind_as<std::size_t (*)(const void*)>(lib, "mtmd_input_chunks_size");
  auto chunks_get = bind_as<const void* (*)(const void*, std::size_t)>(lib, "mtmd_input_chunks_get");
  auto chunk_type = bind_as<std::int32_t (*)(const void*)>(lib, "mtmd_input_chunk_get_type");
  auto chunk_tokens = mtmd_ffi::bind_mtmd_input_chunk_get_tokens_text(lib);
  auto chunk_n_tokens = bind_as<std::size_t (*)(const void*)>(lib, "mtmd_input_chunk_get_n_tokens");
  auto tokenize = mtmd_ffi::bind_mtmd_tokenize(lib);
  auto encode_chunk = mtmd_ffi::bind_mtmd_encode_chunk(lib);
  auto output_embd = bind_as<float* (*)(void*)>(lib, "mtmd_get_output_embd");
  // Every entry point is checked before the first library object is made, so a missing symbol
  // cannot leave a bitmap or chunk list without its free function.
  if (!bitmap_init) return std::unexpected(std::move(bitmap_init.error()));
  if (!chunks_init) return std::unexpected(std::move(chunks_init.error()));
  if (!chunks_free) return std::unexpected(std::move(chunks_free.error()));
  if (!chunks_size) return std::unexpected(std::move(chunks_size.error()));
  if (!chunks_get) return std::unexpected(std::move(chunks_get.error()));
  if (!chunk_type) return std::unexpected(std::move(chunk_type.error()));
  if (!chunk_tokens) return std::unexpected(std::move(chunk_tokens.error()));
  if (!chunk_n_tokens) return std::unexpected(std::move(chunk_n_tokens.error()));
  if (!tokenize) return std::unexpected(std::move(tokenize.error()));
  if (!encode_chunk) return std::unexpected(std::move(encode_chunk.error()));
  if (!output_embd) return std::unexpected(std::move(output_embd.error()));

  MtmdBitmap bitmap{lib, (*bitmap_init)(samples.size(), samples.data())};
  if (bitmap.get() == nullptr) {
    return std::unexpected(LlamaError::call_failed("mtmd_bitmap_init_from_audio returned null"));
  }
  // Frees the list on each return path. It is declared after `bitmap`, so it is destroyed first,
  // and the bitmap outlives the chunks made from it.
  struct Chunks {
    void* list;
    void (*free_fn)(void*);
    ~Chunks() {
      if (list != nullptr) free_fn(list);
    }
  } chunks{(*chunks_init)(), *chunks_free};
  if (chunks.list == nullptr) return std::unexpected(LlamaError::call_failed("mtmd_input_chunks_init returned null"));

  // The prompt is the marker alone, matching the single bitmap passed below. The flags leave
  // add_special off and turn parse_special on.
  const InputText text{marker_.c_str(), marker_.size(), false, true};
  const InputTextShort short_text{marker_.c_str(), false, true};
  const void* input = has_batch_api_ ? static_cast<const void*>(&text) : static_cast<const void*>(&short_text);
  const void* bitmaps[] = {bitmap.get()};
  const std::int32_t rc = (*tokenize)(context_, chunks.list, input, bitmaps, 1);
  // Code 1 is reported in words, and any other non-zero code by its number.
  if (rc == 1) return std::unexpected(LlamaError::call_failed("mtmd_tokenize: marker/bitmap count mismatch"));
  if (rc != 0) return std::unexpected(LlamaError::call_failed("mtmd_tokenize rc=" + std::to_string(rc)));

  EncodedUtterance out;
  std::size_t audio_chunks = 0;
  // A negative n_embd_ cast straight to size_t would become a huge row width, so it counts as 0
  // instead.
  const std::size_t width = n_embd_ > 0 ? static_cast<std::size_t>(n_embd_) : 0;
  const std::size_t count = (*chunks_size)(chunks.list);
  for (std::size_t i = 0; i < count; ++i) {
    // The chunk is borrowed from the list and must not be freed or kept beyond it.
    const void* chunk = (*chunks_get)(chunks.list, i);
    if (chunk == nullptr) return std::unexpected(LlamaError::call_failed("mtmd chunk " + std::to_string(i) + " is null"));
    const std::int32_t type = (*chunk_type)(chunk);
    if (type == kChunkText) {
      std::size_t n = 0;
      const std::int32_t* tokens = (*chunk_tokens)(chunk, &n);
      // Empty text chunks are skipped, so a Tokens segment has at least one token.
      if (tokens != nullptr && n > 0) {
        MtmdSegment segment;
        segment.kind = MtmdSegment::Kind::Tokens;
        segment.tokens.assign(tokens, tokens + n);
        out.segments.push_back(std::move(segment));
      }
    } else if (type == kChunkAudio) {
      const std::int32_t encoded = (*encode_chunk)(context_, chunk);
      if (encoded != 0) {
        return std::unexpected(LlamaError::call_failed("mtmd_encode_chunk rc=" + std::to_string(encoded) +
                                                       " on chunk " + std::to_string(i)));
      }
      // The chunk's token count serves as the number of embedding rows.
      const std::size_t rows = (*chunk_n_tokens)(chunk);
      const float* data = (*output_embd)(context_);
      if (rows == 0 || data == nullptr) {
        return std::unexpected(LlamaError::call_failed("mtmd_get_output_embd empty on chunk " + std::to_string(i)));
      }
      MtmdSegment segment;
      segment.kind = MtmdSegment::Kind::Embeddings;
      // The output belongs to the context, so it is copied before the next chunk is encoded. It is
      // read as rows x width floats: 3 rows of 1024 make 3072. n_embd_ must therefore equal the
      // projector's real row width, or the copy covers the wrong range.
      segment.embeddings.assign(data, data + rows * width);
      segment.rows = rows;
      out.segments.push_back(std::move(segment));
      ++audio_chunks;
    } else {
      return std::unexpected(LlamaError::call_failed("mtmd chunk " + std::to_string(i) + " has unexpected type " +
                                                     std::to_string(type)));
    }
  }
  // Text alone is not a result: without an embeddings segment the decoder would get a prompt with
  // no trace of the speech.
  if (audio_chunks == 0) {
    return std::unexpected(LlamaError::call_failed("mtmd produced no audio chunk for the utterance"));
  }
  // The time runs from the top of the function, so it includes the symbol look-ups and the copying
  // as well as the encoding, cut down to whole milliseconds.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  out.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return out;
}

}  // namespace kavrel::inference::llama
