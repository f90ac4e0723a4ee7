// The decoder load on a scripted stand-in runtime: the blocks llama.cpp
// receives by value (the bundled layout's positions written, nothing else),
// a device refusing the Q8_0 cache, context and layout refusals with the
// model freed, the release order, and the runtime's own failures.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "engine/inference/llama/llama_model.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::inference::llama {
namespace {

namespace fs = std::filesystem;
using Kind = LlamaError::Kind;

// Loads the scripted library through the ordinary runtime loader and looks up its control
// functions on the same handle. Test and binding thus work on the same static variables: the test
// sets what the library refuses, and afterwards reads the blocks it received and the order of its
// frees.
class ScriptedLlama : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = llama_ffi::load_runtime(folder_, RuntimeTrust{{folder_}, {}});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    runtime_.emplace(std::move(*loaded));
    // The lookups need the loaded runtime, so they come after runtime_ is filled, and the pointers
    // hold only while that library stays loaded.
    set_ = sym<void (*)(int, int, int, int)>("stub_llama_set");
    last_context_ = sym<const std::uint8_t* (*)()>("stub_llama_last_context");
    last_model_ = sym<const std::uint8_t* (*)()>("stub_llama_last_model");
    frees_ = sym<const char* (*)()>("stub_llama_frees");
    // The switches and the list of frees are static in the library and could outlast a test if it
    // stays loaded, so each test starts by clearing them.
    set_(0, 0, 0, 0);
    auto dir = kavrel::testing::TempDir::create("llama-scripted-");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    gguf_ = dir_->path() / "decoder.gguf";
    // The loader wants an existing regular file. The content does not matter here, as the scripted
    // library looks only at the path.
    std::ofstream(gguf_) << "gguf";
  }
  template <class Fn>
  Fn sym(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(runtime_->llama_handle(), name));
  }
  // A view of the library's own copy of the last context block, 168 bytes long. The next context
  // creation overwrites it, even one that is refused.
  std::span<const std::uint8_t> received_context() const { return {last_context_(), 168}; }

  const fs::path folder_{KAVREL_LLAMA_SCRIPTED};
  std::optional<LlamaRuntime> runtime_;
  std::optional<kavrel::testing::TempDir> dir_;
  fs::path gguf_;
  void (*set_)(int, int, int, int) = nullptr;
  const std::uint8_t* (*last_context_)() = nullptr;
  const std::uint8_t* (*last_model_)() = nullptr;
  const char* (*frees_)() = nullptr;
};

TEST_F(ScriptedLlama, TheLibraryReceivesTheSettingsAtItsOwnPositions) {
  {
    // The sizes differ from the library's defaults of 512 and 2048, so a value that was not
    // written, or written elsewhere, shows up below.
    auto ctx = LlamaModel::load(*runtime_, gguf_, LlamaConfig{777, 1024, 2, 0, false, true}, true, 3);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
    EXPECT_EQ(ctx->layout(), ContextParamsLayout::v3);
    EXPECT_EQ(ctx->n_embd(), 16);
    EXPECT_EQ(ctx->n_vocab(), 32);
    EXPECT_EQ(ctx->eos(), 31);
    const auto b = received_context();
    EXPECT_EQ(read_u32(b, 0), 777U);
    EXPECT_EQ(read_u32(b, 4), 1024U);
    EXPECT_EQ(read_u32(b, 8), 256U);
    EXPECT_EQ(read_u32(b, 12), 2U);
    // The one thread count of 3 is written to both places, where the defaults are 4.
    EXPECT_EQ(read_i32(b, 28), 3);
    EXPECT_EQ(read_i32(b, 32), 3);
    EXPECT_EQ(read_i32(b, 52), -1);
    EXPECT_EQ(read_i32(b, 104), 1);
    EXPECT_EQ(read_i32(b, 108), 1);
    EXPECT_EQ(b[137], 0);  // offload flags cleared for the CPU
    EXPECT_EQ(b[139], 0);
    EXPECT_EQ(b[141], 1);  // unified KV for two sequences
    EXPECT_EQ(b[138], 1);  // fields the engine does not set keep the library's defaults
    EXPECT_EQ(b[140], 1);
    for (std::size_t i = 112; i < 136; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;  // the pointer fields
    // The default of 999 has to be replaced by 0, or the model would be offered to a GPU in spite
    // of the settings.
    EXPECT_EQ(read_i32({last_model_(), 80}, 16), 0);  // n_gpu_layers
    EXPECT_EQ(frees_(), std::string{});
  }
  // The context goes first, then its model.
  EXPECT_EQ(frees_(), std::string{"context;model;"});

  auto gpu = LlamaModel::load(*runtime_, gguf_, LlamaConfig{512, 512, 1, 7, false, true}, false, 0);
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(read_i32({last_model_(), 80}, 16), 7);
  EXPECT_EQ(received_context()[137], 1);  // left as the library returned them
  EXPECT_EQ(received_context()[141], 0);  // one sequence: unified left at its default
  // A thread count of 0 means that nothing is written, so the library's 4 remains.
  EXPECT_EQ(read_i32(received_context(), 28), 4);
}

TEST_F(ScriptedLlama, RefusedQuantizedCacheFallsBackToF16WithOneWarning) {
  // Only the Q8_0 cache is refused: the library returns null when the word at 104 is 8. The first
  // attempt fails on that and the second, with 1 there, succeeds.
  set_(1, 0, 0, 0);
  kavrel::testing::CapturedLog log(log::Level::warn);
  auto ctx = LlamaModel::load(*runtime_, gguf_, LlamaConfig{512, 512, 1, 0, true, false}, false, 0);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  EXPECT_EQ(ctx->kv_type(), KvCacheType::F16);
  EXPECT_EQ(read_i32(received_context(), 104), 1);
  // The block seen here is that of the second attempt. Asking for Q8_0 also sets this word to 1,
  // as the last check of this test shows, so the retry has to bring back -1 along with the cache
  // type.
  EXPECT_EQ(read_i32(received_context(), 52), -1);
  int warnings = 0;
  for (const auto& line : log.snapshot()) {
    if (line.find("[ASR] Qwen decoder refused the Q8_0 KV cache on this device; retrying with F16") !=
        std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);

  set_(0, 0, 0, 0);
  auto q8 = LlamaModel::load(*runtime_, gguf_, LlamaConfig{512, 512, 1, 0, true, false}, false, 0);
  ASSERT_TRUE(q8.has_value());
  EXPECT_EQ(q8->kv_type(), KvCacheType::Q8_0);
  EXPECT_EQ(read_i32(received_context(), 104), 8);
  EXPECT_EQ(read_i32(received_context(), 108), 8);
  EXPECT_EQ(read_i32(received_context(), 52), 1);
}

TEST_F(ScriptedLlama, RefusalsFreeTheModel) {
  struct Case {
    const char* name;
    int all, layout;
    std::string message_start;
  };
  // The two numbers go to the library's second and third switch. The second row makes the default
  // block report 4 sequences where the known layout has 1, and that 4 appears in the message.
  const Case cases[] = {
      {"no context at all", 1, 0, "llama_init_from_model returned null"},
      {"defaults of no known layout", 0, 1,
       "llama_context_default_params matches neither the b9414 nor the b11312 layout (v1: n_seq_max=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_(0, c.all, c.layout, 0);
    auto ctx = LlamaModel::load(*runtime_, gguf_, LlamaConfig{512, 512, 1, 0, false, false}, false, 0);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().kind(), Kind::CallFailed);
    EXPECT_TRUE(ctx.error().message().starts_with(c.message_start)) << ctx.error().text();
    // The model is loaded before the context is tried, so each refusal has to release it, exactly
    // once and with no context to free.
    EXPECT_EQ(frees_(), std::string{"model;"});
  }
  // Clears the list of frees, which still holds the last case's model. A path containing "null"
  // makes the library return no model, so the list must then stay empty.
  set_(0, 0, 0, 0);
  const fs::path null_model = dir_->path() / "null.gguf";
  std::ofstream(null_model) << "gguf";
  auto none = LlamaModel::load(*runtime_, null_model, LlamaConfig{512, 512, 1, 0, false, false}, false, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "llama_model_load_from_file returned null for " + null_model.string());
  EXPECT_EQ(frees_(), std::string{});
}

TEST_F(ScriptedLlama, VocabularyOnlyAndMemory) {
  auto vocab = LlamaModel::load_vocab_only(*runtime_, gguf_);
  ASSERT_TRUE(vocab.has_value());
  EXPECT_EQ(last_model_()[72], 1);  // layout B's flag
  EXPECT_EQ(read_i32({last_model_(), 80}, 16), 0);
  EXPECT_TRUE(vocab->vocab_only_honoured());

  // The library now returns no memory object. The function llama_memory_clear itself exists, yet
  // the binding reports the same kind of error as for a missing symbol, with the bare name as its
  // message.
  set_(0, 0, 0, 1);
  auto ctx = LlamaModel::load(*runtime_, gguf_, LlamaConfig{512, 512, 1, 0, false, false}, false, 0);
  ASSERT_TRUE(ctx.has_value());
  auto cleared = ctx->clear_memory();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().kind(), Kind::SymbolMissing);
  EXPECT_EQ(cleared.error().message(), "llama_memory_clear");
  // No llama_decode in this library: a batch is a missing symbol, not a crash.
  const std::int32_t one[] = {1};
  auto decoded = ctx->decode_tokens(one, 0, true);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), Kind::SymbolMissing);
  EXPECT_TRUE(decoded.error().message().starts_with("llama_decode: ")) << decoded.error().text();
}

TEST_F(ScriptedLlama, BackEndsAndDevices) {
  // These controls live in the ggml library, which has its own handle and its own static
  // variables.
  auto loaded_from = reinterpret_cast<const char* (*)()>(::dlsym(runtime_->ggml_handle(), "stub_ggml_loaded_from"));
  auto set_gpu = reinterpret_cast<void (*)(int)>(::dlsym(runtime_->ggml_handle(), "stub_ggml_set_gpu"));
  ASSERT_NE(loaded_from, nullptr);
  // Loading the runtime also loads the back-end plugins, and the folder passed on for that must be
  // the runtime's own.
  EXPECT_EQ(std::string{loaded_from()}, folder_.string());
  EXPECT_FALSE(llama_ffi::has_gpu_device(*runtime_));
  set_gpu(1);
  EXPECT_TRUE(llama_ffi::has_gpu_device(*runtime_));
  // The fixture's reset reaches only the llama library, so the GPU switch is turned off by hand.
  set_gpu(0);

  auto no_init = llama_ffi::load_runtime(KAVREL_LLAMA_SCRIPTED_NOINIT,
                                         RuntimeTrust{{fs::path{KAVREL_LLAMA_SCRIPTED_NOINIT}}, {}});
  ASSERT_FALSE(no_init.has_value());
  // This entry point is needed while the runtime loads, so its absence fails the load itself,
  // whereas a missing llama_decode shows only when a batch is decoded.
  EXPECT_EQ(no_init.error().kind(), Kind::SymbolMissing);
  EXPECT_TRUE(no_init.error().message().starts_with("llama_backend_init: ")) << no_init.error().text();
}

}  // namespace
}  // namespace kavrel::inference::llama
