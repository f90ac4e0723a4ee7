// The parameter layouts: recognising a build from its defaults and writing the
// settings at that build's positions, on blocks made here and checked against
// the bundled build's own header.

#include "engine/inference/llama/param_layouts.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "llama.h"

namespace kavrel::inference::llama {
namespace {

using Block = std::array<std::uint8_t, kContextParamsBytes>;

// Defaults as a build of `layout` returns them: n_seq_max 1, F16 keys and
// values, both offload flags set, the unified flag clear.
Block defaults_of(ContextParamsLayout layout) {
  Block b{};
  const ContextParamsPositions& p = positions(layout);
  write_u32(b, p.n_ctx, 512);
  write_u32(b, p.n_batch, 2048);
  write_u32(b, p.n_ubatch, 512);
  write_u32(b, p.n_seq_max, 1);
  write_i32(b, p.n_threads, 4);
  write_i32(b, p.n_threads_batch, 4);
  write_i32(b, p.flash_attn, kFlashAttnAuto);
  write_i32(b, p.type_k, kGgmlTypeF16);
  write_i32(b, p.type_v, kGgmlTypeF16);
  b[p.offload_kqv] = 1;
  b[p.op_offload] = 1;
  return b;
}

TEST(ContextLayout, RecognisesEachBuildFromItsDefaults) {
  Block both = defaults_of(ContextParamsLayout::v1);
  write_i32(both, 104, kGgmlTypeF16);
  write_i32(both, 108, kGgmlTypeF16);
  struct Case {
    const char* name;
    Block block;
    ContextParamsLayout expected;
  };
  const Case cases[] = {
      {"b9414", defaults_of(ContextParamsLayout::v1), ContextParamsLayout::v1},
      {"b11312", defaults_of(ContextParamsLayout::v2), ContextParamsLayout::v2},
      {"the bundled build", defaults_of(ContextParamsLayout::v3), ContextParamsLayout::v3},
      {"both probes hold", both, ContextParamsLayout::v1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = detect_context_layout(c.block);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    EXPECT_EQ(*layout, c.expected);
  }
}

TEST(ContextLayout, RefusesDefaultsThatMatchNoLayout) {
  Block none = defaults_of(ContextParamsLayout::v2);
  write_u32(none, 12, 4);
  write_i32(none, 96, 7);
  auto layout = detect_context_layout(none);
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error(),
            "llama_context_default_params matches neither the b9414 nor the b11312 layout (v1: n_seq_max=4 "
            "type_k=7 type_v=0; v2: n_seq_max=4 type_k=1 type_v=1); refusing to build a context");

  // The probe alone is not enough: a build whose flag bytes are not where
  // the layout keeps them (here: a pointer field of zeroes) is refused.
  Block flags_elsewhere = defaults_of(ContextParamsLayout::v2);
  flags_elsewhere[129] = 0;
  flags_elsewhere[131] = 0;
  EXPECT_FALSE(detect_context_layout(flags_elsewhere).has_value());
}

TEST(ContextLayout, WritesTheConfigAtTheLayoutsPositionsOnly) {
  struct Case {
    const char* name;
    LlamaConfig config;
    bool set_threads;
    std::uint32_t ubatch;
    std::uint8_t offload;  // both offload flags after the write
    std::uint8_t unified;
    std::int32_t threads;
  };
  const Case cases[] = {
      {"large batch, CPU", {4096, 1024, 1, 0, false, false}, false, 256, 0, 0, 4},
      {"small batch, GPU layers", {4096, 100, 1, 99, false, false}, true, 100, 1, 0, 3},
      {"unified with one sequence", {4096, 512, 1, 0, false, true}, false, 256, 0, 0, 4},
      {"unified with two sequences", {4096, 512, 2, 0, false, true}, true, 256, 0, 1, 3},
  };
  for (const ContextParamsLayout layout :
       {ContextParamsLayout::v1, ContextParamsLayout::v2, ContextParamsLayout::v3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string{build_name(layout)} + ": " + c.name);
      const ContextParamsPositions& p = positions(layout);
      const Block before = defaults_of(layout);
      Block b = before;
      apply_context_config(b, layout, c.config, c.set_threads, 3);
      apply_kv_type(b, layout, c.config.quantized_kv ? KvCacheType::Q8_0 : KvCacheType::F16);
      EXPECT_EQ(read_u32(b, p.n_ctx), c.config.n_ctx);
      EXPECT_EQ(read_u32(b, p.n_batch), c.config.n_batch);
      EXPECT_EQ(read_u32(b, p.n_ubatch), c.ubatch);
      EXPECT_EQ(read_u32(b, p.n_seq_max), c.config.n_seq_max);
      EXPECT_EQ(b[p.offload_kqv], c.offload);
      EXPECT_EQ(b[p.op_offload], c.offload);
      EXPECT_EQ(b[p.kv_unified], c.unified);
      EXPECT_EQ(read_i32(b, p.n_threads), c.threads);
      EXPECT_EQ(read_i32(b, p.n_threads_batch), c.threads);
      EXPECT_EQ(read_i32(b, p.flash_attn), kFlashAttnAuto);
      // Nothing outside the layout's fields changes.
      const std::size_t fields[] = {p.n_ctx, p.n_batch, p.n_ubatch, p.n_seq_max, p.n_threads, p.n_threads_batch,
                                    p.flash_attn, p.type_k, p.type_v};
      for (std::size_t i = 0; i < b.size(); ++i) {
        bool inside = i == p.offload_kqv || i == p.op_offload || i == p.kv_unified;
        for (const std::size_t f : fields) inside = inside || (i >= f && i < f + 4);
        if (!inside) {
          EXPECT_EQ(b[i], before[i]) << "byte " << i;
        }
      }
    }
  }
}

TEST(ContextLayout, QuantizedCacheTurnsFlashAttentionOn) {
  Block b = defaults_of(ContextParamsLayout::v3);
  apply_kv_type(b, ContextParamsLayout::v3, KvCacheType::Q8_0);
  EXPECT_EQ(read_i32(b, 104), kGgmlTypeQ8_0);
  EXPECT_EQ(read_i32(b, 108), kGgmlTypeQ8_0);
  EXPECT_EQ(read_i32(b, 52), kFlashAttnEnabled);
  apply_kv_type(b, ContextParamsLayout::v3, KvCacheType::F16);
  EXPECT_EQ(read_i32(b, 104), kGgmlTypeF16);
  EXPECT_EQ(read_i32(b, 52), kFlashAttnAuto);
}

// The bundled build's header, read here (never by the engine): the v3 entry
// is its layout, and its structures fit the blocks the engine passes.
TEST(ContextLayout, BundledEntryIsTheBundledHeadersLayout) {
  const ContextParamsPositions& p = positions(ContextParamsLayout::v3);
  EXPECT_EQ(sizeof(llama_context_params), p.size);
  EXPECT_LE(sizeof(llama_context_params), kContextParamsBytes);
  EXPECT_EQ(offsetof(llama_context_params, n_ctx), p.n_ctx);
  EXPECT_EQ(offsetof(llama_context_params, n_batch), p.n_batch);
  EXPECT_EQ(offsetof(llama_context_params, n_ubatch), p.n_ubatch);
  EXPECT_EQ(offsetof(llama_context_params, n_seq_max), p.n_seq_max);
  EXPECT_EQ(offsetof(llama_context_params, n_threads), p.n_threads);
  EXPECT_EQ(offsetof(llama_context_params, n_threads_batch), p.n_threads_batch);
  EXPECT_EQ(offsetof(llama_context_params, flash_attn_type), p.flash_attn);
  EXPECT_EQ(offsetof(llama_context_params, type_k), p.type_k);
  EXPECT_EQ(offsetof(llama_context_params, type_v), p.type_v);
  EXPECT_EQ(offsetof(llama_context_params, offload_kqv), p.offload_kqv);
  EXPECT_EQ(offsetof(llama_context_params, op_offload), p.op_offload);
  EXPECT_EQ(offsetof(llama_context_params, kv_unified), p.kv_unified);
  // Where b11312 keeps its flags the bundled build keeps a pointer: writing
  // them there would corrupt it.
  const std::size_t data_at = offsetof(llama_context_params, abort_callback_data);
  EXPECT_GE(positions(ContextParamsLayout::v2).offload_kqv, data_at);
  EXPECT_LT(positions(ContextParamsLayout::v2).kv_unified, data_at + sizeof(void*));

  EXPECT_LE(sizeof(llama_model_params), kModelParamsBytes);
  EXPECT_EQ(offsetof(llama_model_params, n_gpu_layers), kModelParamsGpuLayers);
  EXPECT_EQ(offsetof(llama_model_params, vocab_only), 72U);
  EXPECT_EQ(sizeof(llama_batch), 56U);
  EXPECT_EQ(offsetof(llama_batch, logits), 48U);
}

TEST(ModelLayout, FindsTheVocabularyOnlyFlag) {
  std::array<std::uint8_t, kModelParamsBytes> a{};
  a[65] = 1;  // layout A: flag at 64, a set boolean after it
  std::array<std::uint8_t, kModelParamsBytes> b{};
  b[74] = 1;  // layout B: flag at 72
  b[36] = 0xAB;  // padding after the u32 at 32 is not looked at
  std::array<std::uint8_t, kModelParamsBytes> neither{};
  neither[48] = 1;
  EXPECT_EQ(vocab_only_flag(a), std::optional<std::size_t>{64});
  EXPECT_EQ(vocab_only_flag(b), std::optional<std::size_t>{72});
  EXPECT_EQ(vocab_only_flag(neither), std::nullopt);
  const std::string hex = model_params_hex(b);
  ASSERT_EQ(hex.size(), 112U);
  EXPECT_EQ(hex.substr(24, 2), "ab");  // byte 36
  EXPECT_EQ(hex.substr(100, 2), "01");  // byte 74
}

}  // namespace
}  // namespace kavrel::inference::llama
