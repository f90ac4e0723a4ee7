#pragma once
// The speech-token model folder of the tests: the generated model
// (scripts/test_models/cosy_lm.py) laid out as the engine finds it, with a
// sparse full-size text table and a task row that picks the model's behaviour.

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/inference/llama/llama_runtime.h"
#include "engine/tts/cosy/cosy_lm.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/models/test_models.h"

namespace kavrel::tts::cosy::test {

namespace fs = std::filesystem;
using inference::llama::LlamaRuntime;
using inference::llama::RuntimeTrust;

inline const LlamaRuntime& shared_runtime() {
  static const LlamaRuntime runtime = [] {
    auto loaded = inference::llama::llama_ffi::load_runtime(kavrel::test::llama_runtime_dir(),
                                                            RuntimeTrust{{kavrel::test::llama_runtime_dir()}, {}});
    if (!loaded) {
      ADD_FAILURE() << loaded.error().text();
      std::abort();
    }
    return *loaded;
  }();
  return runtime;
}

inline fs::path family() { return kavrel::test::test_model_dir("cosy_lm"); }

inline const nlohmann::json& expected() {
  static const nlohmann::json doc = [] {
    std::ifstream in(family() / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return doc;
}

// The generator's text-table row of `id`.
inline float text_row_value(std::uint32_t id, std::size_t d) {
  return static_cast<float>(static_cast<int>((id * 7 + d) % 64) - 32) / 16.0F;
}

// Which behaviour the task row selects (see the generator).
enum class Mode { talks = 0, ends = 1, stops = 2 };

inline void write_bytes(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

struct Layout {
  Mode mode = Mode::talks;
  fs::path gguf = family() / "llm.gguf";
  std::intmax_t table_delta = 0;    // bytes added to (or cut from) the full table size
  std::intmax_t rows_delta = 0;     // the same for llm_embedding.f32.bin
  bool tokenizer = true;
};

class CosyLmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = kavrel::testing::TempDir::create("kavrel-cosy-lm-");
    ASSERT_TRUE(made.has_value()) << made.error();
    dir_ = std::make_unique<kavrel::testing::TempDir>(std::move(*made));
  }
  void TearDown() override { cancel::enter_scope(nullptr); }

  LmModelPaths lay_out(const Layout& layout = {}) {
    const fs::path root = dir_->path();
    LmModelPaths paths{root / "llm.q4_k_m.gguf", root / "embed_tokens.f16.bin", root / "llm_embedding.f32.bin",
                       root / "tokenizer.json"};
    fs::remove(paths.gguf);
    fs::create_symlink(layout.gguf, paths.gguf);
    fs::remove(paths.tokenizer);
    if (layout.tokenizer) fs::copy_file(family() / "tokenizer.json", paths.tokenizer);
    // The generated rows at the start of a sparse table of the full size.
    fs::remove(paths.embed_tokens);
    fs::copy_file(family() / "embed_rows.f16.bin", paths.embed_tokens);
    fs::resize_file(paths.embed_tokens, static_cast<std::uintmax_t>(static_cast<std::intmax_t>(kTextTableBytes) +
                                                                     layout.table_delta));
    std::vector<float> rows(2 * kLmWidth, 0.0F);
    rows[0] = 1.0F;  // sos
    rows[kLmWidth + static_cast<std::size_t>(layout.mode)] = 1.0F;
    rows[kLmWidth + 3] = 1.0F;
    const auto size = static_cast<std::size_t>(static_cast<std::intmax_t>(kLmEmbeddingBytes) + layout.rows_delta);
    rows.resize(size / 4 + 1, 0.0F);
    write_bytes(paths.llm_embedding, rows.data(), size);
    return paths;
  }

  CosyLm load(const Layout& layout = {}, std::uint32_t context = 2048) {
    paths_ = lay_out(layout);
    auto lm = CosyLm::load(shared_runtime(), paths_, context, 0);
    if (!lm) {
      ADD_FAILURE() << lm.error().text();
      std::abort();
    }
    return std::move(*lm);
  }

  // One sentence with its tokens as on_token saw them.
  struct Run {
    std::expected<LmOutput, LmError> result;
    std::vector<std::uint32_t> seen;
  };
  static Run run(VoiceLm& lm, std::string_view text, std::uint64_t seed = 7) {
    ChaChaRng rng = ChaChaRng::from_u64(seed);
    std::vector<std::uint32_t> seen;
    auto result = lm.generate(text, rng, [&seen](std::uint32_t token) { seen.push_back(token); });
    return Run{std::move(result), std::move(seen)};
  }

  std::unique_ptr<kavrel::testing::TempDir> dir_;
  LmModelPaths paths_;
};

}  // namespace kavrel::tts::cosy::test
