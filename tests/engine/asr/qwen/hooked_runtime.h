// The local backend's llama.cpp runtime for tests: the real one over the
// bootstrap's llama.cpp and the cached multimodal library, and a wrapper that
// watches each decoder operation, can claim a GPU device and can answer with
// a scripted audio projector (the GPU road without a GPU).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/asr/qwen/vulkan_backend.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/models/test_models.h"

namespace kavrel::asr::qwen::qwen_test {

namespace fs = std::filesystem;

// Calls a hook around each decoder operation of a real decoder.
struct DecoderHooks {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> token_steps{0};  // single-token decodes (generated tokens)
  std::function<void(int)> on_token_step;
  bool report_gpu = false;
  std::optional<DecoderLoad> last_load;
  // When set, the projector opened is a scripted one answering these segments.
  std::optional<std::vector<PromptSegment>> projector_segments;
};

class ScriptedProjector final : public AudioProjector {
 public:
  explicit ScriptedProjector(std::vector<PromptSegment> segments) : segments_(std::move(segments)) {}
  std::expected<EncoderOutput, std::string> encode_audio(std::span<const float>) override {
    EncoderOutput out;
    out.segments = segments_;
    out.encode_ms = 3;
    return out;
  }

 private:
  std::vector<PromptSegment> segments_;
};

class HookedDecoder final : public DecoderContext {
 public:
  HookedDecoder(std::unique_ptr<DecoderContext> real, DecoderHooks& hooks) : real_(std::move(real)), hooks_(hooks) {}
  std::expected<void, std::string> clear_memory() override { return real_->clear_memory(); }
  std::expected<void, std::string> decode_tokens(std::span<const std::int32_t> ids, std::int32_t at,
                                                 bool logits) override {
    const int now = ++hooks_.inside;
    int seen = hooks_.most_inside.load();
    while (now > seen && !hooks_.most_inside.compare_exchange_weak(seen, now)) {
    }
    if (ids.size() == 1 && logits) {
      const int step = ++hooks_.token_steps;
      if (hooks_.on_token_step) hooks_.on_token_step(step);
    }
    auto done = real_->decode_tokens(ids, at, logits);
    --hooks_.inside;
    return done;
  }
  std::expected<void, std::string> decode_embeddings(std::span<const float> v, std::uint32_t rows, std::int32_t at,
                                                     bool logits) override {
    return real_->decode_embeddings(v, rows, at, logits);
  }
  std::expected<std::int32_t, std::string> argmax() override { return real_->argmax(); }
  std::expected<std::int32_t, std::string> argmax_among(std::span<const std::int32_t> c) override {
    return real_->argmax_among(c);
  }
  std::expected<float, std::string> token_logprob(std::int32_t t) override { return real_->token_logprob(t); }
  std::int32_t eos_token() const override { return real_->eos_token(); }
  std::int32_t n_embd() const override { return real_->n_embd(); }
  std::int32_t n_vocab() const override { return real_->n_vocab(); }
  void* native_model() const override { return real_->native_model(); }

 private:
  std::unique_ptr<DecoderContext> real_;
  DecoderHooks& hooks_;
};

class HookedRuntime final : public DecoderRuntime {
 public:
  HookedRuntime(std::shared_ptr<DecoderRuntime> real, DecoderHooks& hooks) : real_(std::move(real)), hooks_(hooks) {}
  bool has_gpu_device() override { return hooks_.report_gpu; }
  std::expected<std::unique_ptr<DecoderContext>, std::string> load(const fs::path& gguf,
                                                                  const DecoderLoad& load) override {
    hooks_.last_load = load;
    // No GPU here: the layers asked for stay on the processor's backend.
    auto real = real_->load(gguf, load);
    if (!real) return std::unexpected(real.error());
    return std::make_unique<HookedDecoder>(std::move(*real), hooks_);
  }
  std::expected<std::unique_ptr<VocabOnlyModel>, std::string> load_vocab_only(const fs::path& gguf) override {
    return real_->load_vocab_only(gguf);
  }
  std::expected<std::unique_ptr<AudioProjector>, std::string> open_projector(const fs::path& dir, const fs::path& mmproj,
                                                                            void* model, std::int32_t n_embd,
                                                                            bool use_gpu) override {
    if (hooks_.projector_segments) return std::make_unique<ScriptedProjector>(*hooks_.projector_segments);
    return real_->open_projector(dir, mmproj, model, n_embd, use_gpu);
  }

 private:
  std::shared_ptr<DecoderRuntime> real_;
  DecoderHooks& hooks_;
};

inline const fs::path kMtmdDir{KAVREL_MTMD_DIR};

inline DecoderRuntimeFactory real_runtimes() {
  return llama_runtime_factory({kavrel::test::llama_runtime_dir(), kMtmdDir}, {});
}

inline DecoderRuntimeFactory hooked_runtimes(DecoderHooks& hooks) {
  return [&hooks](const fs::path& dir) -> std::expected<std::shared_ptr<DecoderRuntime>, std::string> {
    auto real = real_runtimes()(dir);
    if (!real) return std::unexpected(real.error());
    return std::make_shared<HookedRuntime>(std::move(*real), hooks);
  };
}

// A runtime folder holding the bundled llama.cpp libraries and the multimodal library beside them,
// as the install ships them.
class RuntimeWithMtmd {
 public:
  RuntimeWithMtmd() : dir_(*kavrel::testing::TempDir::create("kavrel-runtime-")) {
    for (const auto& entry : fs::directory_iterator(kavrel::test::llama_runtime_dir())) {
      fs::create_symlink(entry.path(), dir_.path() / entry.path().filename());
    }
    fs::create_symlink(kMtmdDir / "libmtmd.so", dir_.path() / "libmtmd.so");
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  kavrel::testing::TempDir dir_;
};

}  // namespace kavrel::asr::qwen::qwen_test
