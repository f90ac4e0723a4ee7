// The projector parameter layouts: recognising the block from its defaults
// without reading through a field that is not a pointer, and writing the
// engine's values at the recognised positions; checked against the bundled
// build's own header.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "engine/inference/llama/mtmd_context.h"
#include "engine/inference/llama/param_layouts.h"
#include "mtmd.h"

namespace kavrel::inference::llama {
namespace {

using Block = std::array<std::uint8_t, kMtmdParamsBytes>;

const char kMarker[] = "<__media__>";
const char kSameTextElsewhere[] = "<__media__>";

void put_pointer(Block& b, std::size_t at, const void* p) { std::memcpy(b.data() + at, &p, sizeof p); }
const void* get_pointer(const Block& b, std::size_t at) {
  const void* p = nullptr;
  std::memcpy(&p, b.data() + at, sizeof p);
  return p;
}

Block b9414_defaults() {
  Block b{};
  b[0] = 1;  // use_gpu
  b[1] = 1;  // print timings
  write_i32(b, 4, 4);
  put_pointer(b, 16, kMarker);
  write_i32(b, 24, -1);
  b[28] = 1;
  write_i32(b, 32, -1);
  write_i32(b, 36, -1);
  return b;
}

// As the bundled build returns them: a device pointer after use_gpu moves
// everything; at 16 stand print_timings and n_threads, not a pointer.
Block bundled_defaults() {
  Block b{};
  b[0] = 1;
  b[16] = 1;
  write_i32(b, 20, 4);
  put_pointer(b, 32, kMarker);
  write_i32(b, 40, -1);
  b[44] = 1;
  write_i32(b, 48, -1);
  write_i32(b, 52, -1);
  write_i32(b, 72, 1024);
  return b;
}

TEST(MtmdLayout, RecognisesTheBlockWithoutReadingThroughNonPointers) {
  // With the bundled block, the b9414 marker field holds 0x0000000400000001:
  // reading it as text would fault. It is compared, never read.
  auto bundled = detect_mtmd_layout(bundled_defaults(), kMarker);
  ASSERT_TRUE(bundled.has_value()) << bundled.error();
  EXPECT_EQ(*bundled, MtmdParamsLayout::v3);
  auto old = detect_mtmd_layout(b9414_defaults(), kMarker);
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_EQ(*old, MtmdParamsLayout::b9414);
}

TEST(MtmdLayout, RefusesDefaultsOfNoKnownLayout) {
  Block no_gpu = b9414_defaults();
  no_gpu[0] = 0;
  Block other_marker = b9414_defaults();
  put_pointer(other_marker, 16, kSameTextElsewhere);  // a copy elsewhere is not the library's marker
  Block null_marker = b9414_defaults();
  put_pointer(null_marker, 16, nullptr);
  Block min_tokens = b9414_defaults();
  write_i32(min_tokens, 32, 0);
  Block bundled_with_device = bundled_defaults();
  bundled_with_device[9] = 0x10;
  struct Case {
    const char* name;
    Block block;
    std::string message;
  };
  const Case cases[] = {
      {"use_gpu off", no_gpu, "use_gpu=false marker_ok=true image_min_tokens=-1"},
      {"another marker", other_marker, "use_gpu=true marker_ok=false image_min_tokens=-1"},
      {"no marker", null_marker, "use_gpu=true marker_ok=false image_min_tokens=-1"},
      {"image_min_tokens set", min_tokens, "use_gpu=true marker_ok=true image_min_tokens=0"},
      {"a device pointer in the bundled block", bundled_with_device, "use_gpu=true marker_ok=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = detect_mtmd_layout(c.block, kMarker);
    ASSERT_FALSE(layout.has_value());
    EXPECT_TRUE(layout.error().starts_with("mtmd_context_params_default does not match the b9414 layout ("))
        << layout.error();
    EXPECT_NE(layout.error().find(c.message), std::string::npos) << layout.error();
    EXPECT_TRUE(layout.error().ends_with("); refusing")) << layout.error();
  }
}

TEST(MtmdLayout, WritesTheEngineValuesAtTheLayoutsPositions) {
  const char copy[] = "<__media__>";
  for (const MtmdParamsLayout layout : {MtmdParamsLayout::b9414, MtmdParamsLayout::v3}) {
    const MtmdParamsPositions& p = positions(layout);
    Block b = layout == MtmdParamsLayout::v3 ? bundled_defaults() : b9414_defaults();
    const Block before = b;
    apply_mtmd_params(b, layout, false, 3, copy);
    EXPECT_EQ(b[p.use_gpu], 0);
    EXPECT_EQ(b[p.print_timings], 0);
    EXPECT_EQ(read_i32(b, p.n_threads), 3);
    EXPECT_EQ(get_pointer(b, p.media_marker), copy);
    EXPECT_EQ(read_i32(b, p.flash_attn), -1);
    EXPECT_EQ(b[p.warmup], 0);
    EXPECT_EQ(read_i32(b, p.image_min_tokens), -1);
    // Past the marker and the flags nothing changes (image_max_tokens, batch size, callbacks).
    for (std::size_t i = p.image_min_tokens; i < b.size(); ++i) EXPECT_EQ(b[i], before[i]) << "byte " << i;
  }
}

TEST(MtmdLayout, BundledEntryIsTheBundledHeadersLayout) {
  const MtmdParamsPositions& p = positions(MtmdParamsLayout::v3);
  EXPECT_EQ(sizeof(mtmd_context_params), p.size);
  EXPECT_LE(sizeof(mtmd_context_params), kMtmdParamsBytes);
  EXPECT_EQ(offsetof(mtmd_context_params, use_gpu), p.use_gpu);
  EXPECT_EQ(offsetof(mtmd_context_params, print_timings), p.print_timings);
  EXPECT_EQ(offsetof(mtmd_context_params, n_threads), p.n_threads);
  EXPECT_EQ(offsetof(mtmd_context_params, media_marker), p.media_marker);
  EXPECT_EQ(offsetof(mtmd_context_params, flash_attn_type), p.flash_attn);
  EXPECT_EQ(offsetof(mtmd_context_params, warmup), p.warmup);
  EXPECT_EQ(offsetof(mtmd_context_params, image_min_tokens), p.image_min_tokens);
  // The input text with its length field (the library has the batch API).
  EXPECT_EQ(offsetof(mtmd_input_text, text_len), 8U);
  EXPECT_EQ(offsetof(mtmd_input_text, add_special), 16U);
  EXPECT_EQ(offsetof(mtmd_input_text, parse_special), 17U);
}

}  // namespace
}  // namespace kavrel::inference::llama
