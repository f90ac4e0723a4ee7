#pragma once
// The multimodal projector on llama.cpp's multimodal library (libmtmd): a
// projector context for an already loaded text model, and the encoding of one
// utterance's samples into the prompt segments the decoder reads (runs of
// text token ids and rows of audio embeddings).
//
// The library is opened from the llama.cpp runtime folder, under the same
// rule as the runtime itself: only from the install or a sealed store copy.
// Like the llama binding, the projector's parameter block is recognised from
// the library's own defaults; the media marker found in it is compared as a
// pointer with the library's default marker and never read through.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/inference/llama/llama_error.h"
#include "engine/inference/llama/llama_runtime.h"

namespace kavrel::inference::llama {

inline constexpr std::string_view kMtmdLibrary = "libmtmd.so";
inline constexpr std::size_t kMtmdParamsBytes = 120;

// b9414: the layout the projector parameters had in build "b9414"; v3: the
// bundled build, which added a device pointer after use_gpu.
enum class MtmdParamsLayout { b9414, v3 };

struct MtmdParamsPositions {
  std::size_t use_gpu;
  std::size_t print_timings;
  std::size_t n_threads;
  std::size_t media_marker;
  std::size_t flash_attn;
  std::size_t warmup;
  std::size_t image_min_tokens;
  std::size_t size;  // the structure's size in the build's header; 0 when not known here
};
const MtmdParamsPositions& positions(MtmdParamsLayout layout) noexcept;

// The layout of mtmd_context_params_default's answer: b9414 when use_gpu is
// set, the marker pointer at 16 is the default marker and image_min_tokens at
// 32 is -1; else v3 when the same holds at 0, 32 and 48 and the two pointers
// before its marker (device, the old image marker) are null. The error is the
// refusal text, which reports the b9414 view.
std::expected<MtmdParamsLayout, std::string> detect_mtmd_layout(std::span<const std::uint8_t> block,
                                                                 const char* default_marker);
// The engine's values: use_gpu, no timings, `threads`, the marker, automatic
// flash attention, no warm-up.
void apply_mtmd_params(std::span<std::uint8_t> block, MtmdParamsLayout layout, bool use_gpu, std::uint32_t threads,
                       const char* marker);

// One piece of an encoded utterance, in prompt order.
struct MtmdSegment {
  enum class Kind { Tokens, Embeddings };
  Kind kind = Kind::Tokens;
  std::vector<std::int32_t> tokens;  // Tokens
  std::vector<float> embeddings;     // Embeddings: rows x n_embd
  std::size_t rows = 0;
};

struct EncodedUtterance {
  std::vector<MtmdSegment> segments;
  std::uint64_t elapsed_ms = 0;
};

class MtmdContext {
 public:
  // Opens runtime_folder/libmtmd.so and the projector `mmproj` for the text
  // model `text_model` (a LlamaContext's or a VocabModel's model handle,
  // which must outlive this context), n_embd floats per row. The first
  // overload trusts this process's install and data folder.
  static LlamaResult<MtmdContext> init(const std::filesystem::path& runtime_folder,
                                       const std::filesystem::path& mmproj, void* text_model, std::int32_t n_embd,
                                       bool use_gpu);
  static LlamaResult<MtmdContext> init(const std::filesystem::path& runtime_folder,
                                       const std::filesystem::path& mmproj, void* text_model, std::int32_t n_embd,
                                       bool use_gpu, const RuntimeTrust& trust);

  MtmdContext(MtmdContext&& other) noexcept;
  MtmdContext& operator=(MtmdContext&& other) noexcept;
  MtmdContext(const MtmdContext&) = delete;
  MtmdContext& operator=(const MtmdContext&) = delete;
  ~MtmdContext();

  // 16 kHz mono samples of one utterance -> its prompt segments.
  LlamaResult<EncodedUtterance> encode_audio(std::span<const float> samples);

  [[nodiscard]] const std::string& marker() const noexcept { return marker_; }
  [[nodiscard]] void* library_handle() const noexcept { return library_; }
  [[nodiscard]] void* context_handle() const noexcept { return context_; }
  [[nodiscard]] std::int32_t n_embd() const noexcept { return n_embd_; }
  [[nodiscard]] bool has_batch_api() const noexcept { return has_batch_api_; }
  [[nodiscard]] MtmdParamsLayout layout() const noexcept { return layout_; }

 private:
  MtmdContext() = default;
  void release() noexcept;

  std::string marker_;
  void* library_ = nullptr;
  void* context_ = nullptr;
  std::int32_t n_embd_ = 0;
  bool has_batch_api_ = false;
  MtmdParamsLayout layout_ = MtmdParamsLayout::b9414;
};

// An mtmd bitmap owned with the library that made it; freed on drop (nothing
// when either is absent; a missing symbol is ignored).
class MtmdBitmap {
 public:
  MtmdBitmap(void* library, void* bitmap) noexcept : library_(library), bitmap_(bitmap) {}
  MtmdBitmap(MtmdBitmap&& other) noexcept;
  MtmdBitmap& operator=(MtmdBitmap&& other) noexcept;
  MtmdBitmap(const MtmdBitmap&) = delete;
  MtmdBitmap& operator=(const MtmdBitmap&) = delete;
  ~MtmdBitmap() { drop(); }
  void drop() noexcept;
  [[nodiscard]] void* get() const noexcept { return bitmap_; }

 private:
  void* library_ = nullptr;
  void* bitmap_ = nullptr;
};

namespace mtmd_ffi {

// The entry point `name` of the libmtmd handle; a failed look-up or a null
// address is SymbolMissing "<name>: <loader text>".
LlamaResult<void*> bind_symbol(void* handle, std::string_view name);

struct ParamsBlock {
  alignas(8) std::uint8_t bytes[kMtmdParamsBytes];
};
using InitFromFileFn = void* (*)(const char* path, const void* text_model, ParamsBlock params);
using TokenizeFn = std::int32_t (*)(void* context, void* chunks, const void* text, const void** bitmaps,
                                    std::size_t n_bitmaps);
using ChunkGetTokensTextFn = const std::int32_t* (*)(const void* chunk, std::size_t* n_tokens);
using EncodeChunkFn = std::int32_t (*)(void* context, const void* chunk);

LlamaResult<InitFromFileFn> bind_mtmd_init_from_file(void* handle);
LlamaResult<TokenizeFn> bind_mtmd_tokenize(void* handle);
LlamaResult<ChunkGetTokensTextFn> bind_mtmd_input_chunk_get_tokens_text(void* handle);
LlamaResult<EncodeChunkFn> bind_mtmd_encode_chunk(void* handle);
// The library exports mtmd_batch_init.
bool has_batch_api(void* handle);

// CallFailed "mmproj path: " and the conversion error.
LlamaError mmproj_path_error(std::string_view conversion_error);

}  // namespace mtmd_ffi

}  // namespace kavrel::inference::llama
