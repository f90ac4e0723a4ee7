/*
 * Recognises which build filled a block of default parameters, then patches single fields of that
 * block at the offsets of the recognised layout. detect_context_layout has to come first: the
 * apply functions take its answer, look up the offsets through positions and write without
 * checking the block again. The model-parameter helpers at the end work on a different block and
 * only read it.
 */
#include "engine/inference/llama/param_layouts.h"

#include <algorithm>
#include <cstring>

namespace kavrel::inference::llama {

namespace {

// b9414 and b11312 as their builds lay them out; v3 as the bundled header does
// (a 64-bit expert-cache size was added after the KV types, which moved the
// flag bytes from 128 to 136).
constexpr ContextParamsPositions kV1{0, 4, 8, 12, 20, 24, 44, 96, 100, 121, 123, 125, 0};
// From n_threads on, these offsets lie 8 bytes beyond those of v1, so the v1 probe reads other
// fields here.
constexpr ContextParamsPositions kV2{0, 4, 8, 12, 28, 32, 52, 104, 108, 129, 131, 133, 0};
constexpr ContextParamsPositions kV3{0, 4, 8, 12, 28, 32, 52, 104, 108, 137, 139, 141, 168};
// In v3 the bytes from the end of type_v to the flags: the expert-cache size
// and the abort callback with its data, all zero by default.
constexpr std::size_t kV3ZeroFrom = 112;
// The end is exclusive: bytes 112 to 135 are tested. They include 129 and 131, which v2 needs to
// be 1, so no block can match both v2 and v3.
constexpr std::size_t kV3ZeroTo = 136;

bool is_bool(std::uint8_t byte) { return byte == 0 || byte == 1; }

bool probe_holds(std::span<const std::uint8_t> block, const ContextParamsPositions& p) {
  return read_u32(block, p.n_seq_max) == 1 && read_i32(block, p.type_k) == kGgmlTypeF16 &&
         read_i32(block, p.type_v) == kGgmlTypeF16;
}

// kv_unified may hold either boolean, but a byte such as 7 shows that the offset does not fall on
// a flag.
bool flags_hold(std::span<const std::uint8_t> block, const ContextParamsPositions& p) {
  return block[p.offload_kqv] == 1 && block[p.op_offload] == 1 && is_bool(block[p.kv_unified]);
}

void write_bool(std::span<std::uint8_t> block, std::size_t at, bool value) { block[at] = value ? 1 : 0; }

}  // namespace

std::string_view to_string(KvCacheType type) noexcept { return type == KvCacheType::Q8_0 ? "Q8_0" : "F16"; }

std::string_view build_name(ContextParamsLayout layout) noexcept {
  switch (layout) {
    case ContextParamsLayout::v1: return "b9414";
    case ContextParamsLayout::v2: return "b11312";
    case ContextParamsLayout::v3: return "v0.9.0";
  }
  return "";
}

const ContextParamsPositions& positions(ContextParamsLayout layout) noexcept {
  switch (layout) {
    case ContextParamsLayout::v1: return kV1;
    case ContextParamsLayout::v2: return kV2;
    case ContextParamsLayout::v3: return kV3;
  }
  return kV1;
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of `at`
// matters: 00 01 00 00 reads as 256. The caller must ensure that at + 3 lies inside the block.
std::uint32_t read_u32(std::span<const std::uint8_t> block, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(block[at + i]) << (8 * i);
  return value;
}

std::int32_t read_i32(std::span<const std::uint8_t> block, std::size_t at) {
  return static_cast<std::int32_t>(read_u32(block, at));
}

void write_u32(std::span<std::uint8_t> block, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void write_i32(std::span<std::uint8_t> block, std::size_t at, std::int32_t value) {
  write_u32(block, at, static_cast<std::uint32_t>(value));
}

std::expected<ContextParamsLayout, std::string> detect_context_layout(std::span<const std::uint8_t> block) {
  // This size check covers the fixed offsets read below, including those in the error text.
  if (block.size() < kContextParamsBytes) return std::unexpected(std::string{"context parameter block too small"});
  if (probe_holds(block, kV1) && flags_hold(block, kV1)) return ContextParamsLayout::v1;
  // The probe offsets of v3 equal those of v2, so only the flags and the zero range tell the two
  // apart.
  if (probe_holds(block, kV3) && flags_hold(block, kV3) &&
      std::all_of(block.begin() + kV3ZeroFrom, block.begin() + kV3ZeroTo, [](std::uint8_t b) { return b == 0; })) {
    return ContextParamsLayout::v3;
  }
  if (probe_holds(block, kV2) && flags_hold(block, kV2)) return ContextParamsLayout::v2;
  // The text reports what was found at the v1 and v2 offsets; the v2 figures serve for v3 too,
  // whose KV types sit at the same place.
  std::string message = "llama_context_default_params matches neither the ";
  message += "b9414";
  message += " nor the ";
  message += "b11312";
  message += " layout (v1: n_seq_max=" + std::to_string(read_u32(block, 12)) +
             " type_k=" + std::to_string(read_i32(block, 96)) + " type_v=" + std::to_string(read_i32(block, 100)) +
             "; v2: n_seq_max=" + std::to_string(read_u32(block, 12)) +
             " type_k=" + std::to_string(read_i32(block, 104)) + " type_v=" + std::to_string(read_i32(block, 108)) +
             "); refusing to build a context";
  return std::unexpected(std::move(message));
}

void apply_context_config(std::span<std::uint8_t> block, ContextParamsLayout layout, const LlamaConfig& config,
                          bool set_threads, std::uint32_t threads) {
  const ContextParamsPositions& p = positions(layout);
  write_u32(block, p.n_ctx, config.n_ctx);
  write_u32(block, p.n_batch, config.n_batch);
  // The physical batch never exceeds the logical one: n_batch 2048 gives 256, n_batch 128 gives
  // 128.
  write_u32(block, p.n_ubatch, std::min<std::uint32_t>(config.n_batch, 256));
  write_u32(block, p.n_seq_max, config.n_seq_max);
  // With any other layer count the two offload flags keep the library's defaults.
  if (config.n_gpu_layers == 0) {
    write_bool(block, p.offload_kqv, false);
    write_bool(block, p.op_offload, false);
  }
  // The flag is only ever set here. With one sequence, or without unified_kv, the default byte
  // stays.
  if (config.n_seq_max > 1 && config.unified_kv) write_bool(block, p.kv_unified, true);
  if (set_threads) {
    write_i32(block, p.n_threads, static_cast<std::int32_t>(threads));
    write_i32(block, p.n_threads_batch, static_cast<std::int32_t>(threads));
  }
}

// Writes all three fields on both paths, so a block set to Q8_0 can be turned back to F16 by a
// second call without a leftover flash attention setting.
void apply_kv_type(std::span<std::uint8_t> block, ContextParamsLayout layout, KvCacheType type) {
  const ContextParamsPositions& p = positions(layout);
  const bool q8 = type == KvCacheType::Q8_0;
  write_i32(block, p.type_k, q8 ? kGgmlTypeQ8_0 : kGgmlTypeF16);
  write_i32(block, p.type_v, q8 ? kGgmlTypeQ8_0 : kGgmlTypeF16);
  write_i32(block, p.flash_attn, q8 ? kFlashAttnEnabled : kFlashAttnAuto);
}

std::optional<std::size_t> vocab_only_flag(std::span<const std::uint8_t> block) {
  if (block.size() < 80) return std::nullopt;
  auto all_zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(block.begin() + from, block.begin() + to, [](std::uint8_t b) { return b == 0; });
  };
  auto any_one = [&](std::size_t from, std::size_t to) {
    return std::any_of(block.begin() + from, block.begin() + to, [](std::uint8_t b) { return b == 1; });
  };
  // Layout A needs a byte equal to 1 within 65 to 71, while layout B needs 40 to 71 all zero, so a
  // block can match only one of them.
  if (all_zero(32, 64) && block[64] == 0 && any_one(65, 72)) return 64;
  // Bytes 36 to 39 are left out of the test and may hold anything.
  if (read_u32(block, 32) == 0 && all_zero(40, 72) && block[72] == 0 && any_one(73, 80)) return 72;
  return std::nullopt;
}

std::string model_params_hex(std::span<const std::uint8_t> block) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(112);
  // A block shorter than 80 bytes gives fewer digits, and one of 24 bytes or less gives an empty
  // text.
  for (std::size_t i = 24; i < 80 && i < block.size(); ++i) {
    out += kDigits[block[i] >> 4];
    out += kDigits[block[i] & 0x0F];
  }
  return out;
}

}  // namespace kavrel::inference::llama
