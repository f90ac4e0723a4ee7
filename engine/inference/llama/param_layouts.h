#pragma once
// Where a llama.cpp build keeps the settings the engine writes into its
// parameter structures. The structures are opaque byte blocks filled from the
// library's own defaults; a build is recognised by what its defaults hold at
// known positions, and its settings are written only at the positions of the
// layout recognised. A build whose defaults match no known layout is refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::inference::llama {

// The settings of one decoder load.
struct LlamaConfig {
  std::uint32_t n_ctx = 0;
  std::uint32_t n_batch = 0;
  std::uint32_t n_seq_max = 1;
  std::int32_t n_gpu_layers = 0;  // 0 keeps the model on the CPU
  bool quantized_kv = false;      // ask for a Q8_0 KV cache
  bool unified_kv = false;        // one KV buffer shared by all sequences
};

enum class KvCacheType { F16, Q8_0 };
std::string_view to_string(KvCacheType type) noexcept;  // "F16", "Q8_0"

// v1: build "b9414"; v2: build "b11312"; v3: the bundled build "v0.9.0",
// which passes v2's probe but keeps its flag bytes eight bytes further on.
enum class ContextParamsLayout { v1, v2, v3 };
std::string_view build_name(ContextParamsLayout layout) noexcept;

// Byte offsets of the roles the engine writes (all little-endian).
struct ContextParamsPositions {
  std::size_t n_ctx = 0;
  std::size_t n_batch = 4;
  std::size_t n_ubatch = 8;
  std::size_t n_seq_max = 12;
  std::size_t n_threads;
  std::size_t n_threads_batch;
  std::size_t flash_attn;
  std::size_t type_k;
  std::size_t type_v;
  std::size_t offload_kqv;
  std::size_t op_offload;
  std::size_t kv_unified;
  std::size_t size;  // the structure's size in the build's header; 0 when not known here
};
const ContextParamsPositions& positions(ContextParamsLayout layout) noexcept;

inline constexpr std::size_t kContextParamsBytes = 256;
inline constexpr std::size_t kModelParamsBytes = 152;
inline constexpr std::size_t kModelParamsGpuLayers = 16;
inline constexpr std::int32_t kGgmlTypeF16 = 1;
inline constexpr std::int32_t kGgmlTypeQ8_0 = 8;
inline constexpr std::int32_t kFlashAttnEnabled = 1;
inline constexpr std::int32_t kFlashAttnAuto = -1;

// The layout of llama_context_default_params' answer, checked in this order:
// v1 ("b9414"), v3 (the bundled build), v2 ("b11312"). Each layout's probe
// (n_seq_max 1, F16 keys and values) must hold, and its flag bytes must hold
// the library's defaults (the two offload flags set, the unified flag a
// boolean); v3 also has zeroes in the fields between the KV types and its
// flags. The error is the refusal text.
std::expected<ContextParamsLayout, std::string> detect_context_layout(std::span<const std::uint8_t> block);

// Steps of a decoder load on a block of `layout`: sizes (physical batch at most
// 256), offload flags cleared for a CPU load, the unified flag for several
// sequences, and the thread counts when `set_threads`.
void apply_context_config(std::span<std::uint8_t> block, ContextParamsLayout layout, const LlamaConfig& config,
                          bool set_threads, std::uint32_t threads);
// KV cache types and flash attention: Q8_0 with flash attention on, or F16
// with flash attention automatic.
void apply_kv_type(std::span<std::uint8_t> block, ContextParamsLayout layout, KvCacheType type);

// The byte of the vocabulary-only flag in llama_model_default_params' answer:
// 64 (layout A) or 72 (layout B), none when neither layout is recognised.
std::optional<std::size_t> vocab_only_flag(std::span<const std::uint8_t> block);
// Bytes 24..79 as 112 lowercase hexadecimal digits.
std::string model_params_hex(std::span<const std::uint8_t> block);

// Little-endian fields of a block.
std::uint32_t read_u32(std::span<const std::uint8_t> block, std::size_t at);
std::int32_t read_i32(std::span<const std::uint8_t> block, std::size_t at);
void write_u32(std::span<std::uint8_t> block, std::size_t at, std::uint32_t value);
void write_i32(std::span<std::uint8_t> block, std::size_t at, std::int32_t value);

}  // namespace kavrel::inference::llama
