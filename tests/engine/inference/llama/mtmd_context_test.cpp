// The multimodal projector binding on libmtmd built from the bundled source:
// the library's own defaults recognised (the bundled layout, the marker
// compared as a pointer), the library opened only from trusted folders, and
// the projector's load errors.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <vector>
#include <string>

#include "engine/inference/llama/llama_model.h"
#include "engine/inference/llama/mtmd_context.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"

namespace kavrel::inference::llama {
namespace {

namespace fs = std::filesystem;
using Kind = LlamaError::Kind;

const fs::path kMtmdDir{KAVREL_MTMD_DIR};

RuntimeTrust trusted() { return RuntimeTrust{{test::llama_runtime_dir(), kMtmdDir}, {}}; }

// The decoder the projector is opened for.
class MtmdProjector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto runtime = llama_ffi::load_runtime(test::llama_runtime_dir(), trusted());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().text();
    auto ctx = LlamaModel::load(*runtime, test::qwen3_decoder().gguf, LlamaConfig{512, 512, 1, 0, false, false},
                                false, 0);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
    decoder_ = new LlamaContext(std::move(*ctx));
  }
  static void TearDownTestSuite() {
    delete decoder_;
    decoder_ = nullptr;
  }
  static inline LlamaContext* decoder_ = nullptr;
};

TEST_F(MtmdProjector, RecognisesTheBundledLibrarysDefaults) {
  // The bundled build's defaults, read the way init reads them: the marker
  // field of the old layout holds two small integers there, and the check
  // compares it instead of reading text through it.
  void* lib = ::dlopen((kMtmdDir / kMtmdLibrary).c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto defaults = llama_ffi::bind_function<mtmd_ffi::ParamsBlock (*)()>(lib, "mtmd_context_params_default");
  auto marker = llama_ffi::bind_function<const char* (*)()>(lib, "mtmd_default_marker");
  ASSERT_TRUE(defaults.has_value() && marker.has_value());
  const mtmd_ffi::ParamsBlock block = (*defaults)();
  auto layout = detect_mtmd_layout(block.bytes, (*marker)());
  ASSERT_TRUE(layout.has_value()) << layout.error();
  EXPECT_EQ(*layout, MtmdParamsLayout::v3);
  EXPECT_TRUE(mtmd_ffi::has_batch_api(lib));
  auto missing = mtmd_ffi::bind_symbol(lib, "mtmd_no_such_entry_point");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::SymbolMissing);
  EXPECT_TRUE(missing.error().message().starts_with("mtmd_no_such_entry_point: ")) << missing.error().text();
  ::dlclose(lib);
}

TEST_F(MtmdProjector, ProjectorLoadErrors) {
  auto dir = kavrel::testing::TempDir::create("mtmd-init-");
  ASSERT_TRUE(dir.has_value());
  const fs::path garbage = dir->path() / "mmproj.gguf";
  std::ofstream(garbage) << "not a projector";
  const fs::path loose = dir->path() / "loose";
  fs::create_directories(loose);
  fs::copy_file(kMtmdDir / kMtmdLibrary, loose / kMtmdLibrary);
  const fs::path empty = dir->path() / "empty";
  fs::create_directories(empty);
  const auto& d = test::qwen3_decoder();

  struct Case {
    const char* name;
    fs::path folder;
    fs::path mmproj;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no libmtmd", empty, garbage, Kind::RuntimeNotFound, (empty / kMtmdLibrary).string()},
      {"no projector file", kMtmdDir, dir->path() / "absent.gguf", Kind::RuntimeNotFound,
       (dir->path() / "absent.gguf").string()},
      {"libmtmd outside the install", loose, garbage, Kind::RuntimeNotFound,
       (loose / kMtmdLibrary).string() + ": not in the engine's install nor a sealed copy in its data folder"},
      {"not a GGUF", kMtmdDir, garbage, Kind::CallFailed, "mtmd_init_from_file returned null for " + garbage.string()},
      {"a decoder, not a projector", kMtmdDir, d.gguf, Kind::CallFailed,
       "mtmd_init_from_file returned null for " + d.gguf.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mtmd = MtmdContext::init(c.folder, c.mmproj, decoder_->model_handle(), decoder_->n_embd(), false, trusted());
    ASSERT_FALSE(mtmd.has_value());
    EXPECT_EQ(mtmd.error().kind(), c.kind);
    EXPECT_EQ(mtmd.error().message(), c.message);
  }
}

// One second of faint noise through the synthetic projector: the marker's
// audio run between the audio start and end tokens, rows as wide as the
// decoder; with the prompt around it the decoder writes its chain.
TEST_F(MtmdProjector, EncodesAnUtteranceIntoPromptSegments) {
  const auto& d = test::qwen3_decoder();
  auto mtmd = MtmdContext::init(kMtmdDir, d.mmproj, decoder_->model_handle(), decoder_->n_embd(), false, trusted());
  ASSERT_TRUE(mtmd.has_value()) << mtmd.error().text();
  EXPECT_EQ(mtmd->layout(), MtmdParamsLayout::v3);
  EXPECT_TRUE(mtmd->has_batch_api());
  EXPECT_FALSE(mtmd->marker().empty());

  std::vector<float> samples(16000);
  std::uint32_t x = 0x9E3779B9U;
  for (float& s : samples) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s = (static_cast<float>(x) / 4294967296.0F * 2.0F - 1.0F) * 0.001F;
  }
  auto encoded = mtmd->encode_audio(samples);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().text();
  ASSERT_EQ(encoded->segments.size(), 3U);
  const MtmdSegment& start = encoded->segments[0];
  const MtmdSegment& audio = encoded->segments[1];
  const MtmdSegment& end = encoded->segments[2];
  ASSERT_EQ(start.kind, MtmdSegment::Kind::Tokens);
  EXPECT_EQ(start.tokens, std::vector<std::int32_t>{d.added_tokens.at("<|audio_start|>")});
  ASSERT_EQ(audio.kind, MtmdSegment::Kind::Embeddings);
  EXPECT_GT(audio.rows, 0U);
  EXPECT_EQ(audio.rows % 13, 0U);  // 13 rows per 100-frame chunk
  EXPECT_EQ(audio.embeddings.size(), audio.rows * static_cast<std::size_t>(d.n_embd));
  ASSERT_EQ(end.kind, MtmdSegment::Kind::Tokens);
  EXPECT_EQ(end.tokens, std::vector<std::int32_t>{d.added_tokens.at("<|audio_end|>")});

  // The segments in the decoder, then the prompt's end: the chain follows.
  ASSERT_TRUE(decoder_->clear_memory().has_value());
  std::int32_t position = 0;
  ASSERT_TRUE(decoder_->decode_tokens(start.tokens, position, false).has_value());
  position += static_cast<std::int32_t>(start.tokens.size());
  ASSERT_TRUE(decoder_->decode_embeddings(audio.embeddings, audio.rows, position, false).has_value());
  position += static_cast<std::int32_t>(audio.rows);
  std::vector<std::int32_t> tail = end.tokens;
  tail.push_back(d.newline);
  ASSERT_TRUE(decoder_->decode_tokens(tail, position, true).has_value());
  auto first = decoder_->argmax();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, d.chain.front());

  // The same context encodes the next utterance.
  auto again = mtmd->encode_audio(std::span<const float>(samples).first(8000));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->segments.size(), 3U);

  // No samples: the library refuses the utterance and the context stays usable.
  auto empty = mtmd->encode_audio({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "llama.cpp call failed: mtmd_tokenize rc=2");
  EXPECT_TRUE(mtmd->encode_audio(samples).has_value());
}

TEST(MtmdBitmapDrop, NothingToFreeIsANoOp) {
  MtmdBitmap no_owner{nullptr, reinterpret_cast<void*>(0x1)};
  no_owner.drop();
  MtmdBitmap no_bitmap{reinterpret_cast<void*>(0x1), nullptr};
  no_bitmap.drop();
  EXPECT_EQ(no_owner.get(), nullptr);
  EXPECT_EQ(mtmd_ffi::mmproj_path_error("bad").text(), "llama.cpp call failed: mmproj path: bad");
}

}  // namespace
}  // namespace kavrel::inference::llama
