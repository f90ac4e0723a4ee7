#pragma once
// The speech-token language model on this machine: a CosyVoice2 language model
// in GGUF form on the llama.cpp binding. A sentence's text ids are looked up in
// the text-embedding table and fed, between the start-of-sequence and the task
// rows, as embedding rows; the prompt's speech tokens follow as tokens; then one
// speech token is drawn per step until the end id, the step limit or a cancel.
//
// The 272 MB text-embedding table stays on disk: each text id costs one
// positioned read of its row. A CosyLm is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/tokenizer/tokenizer.h"
#include "engine/inference/llama/llama_model.h"
#include "engine/inference/llama/llama_runtime.h"
#include "engine/tts/cosy/token_sampler.h"
#include "engine/tts/cosy/voice_lm.h"

namespace kavrel::tts::cosy {

// The model's fixed shape.
inline constexpr std::size_t kLmWidth = 896;
inline constexpr std::int32_t kLmVocabulary = 6564;
inline constexpr std::uint32_t kSpeechCodebook = 6561;  // speech tokens 0..6560
inline constexpr std::size_t kTextTableRows = 151936;
inline constexpr std::uintmax_t kTextTableBytes = kTextTableRows * kLmWidth * 2;  // 272,269,312
inline constexpr std::uintmax_t kLmEmbeddingBytes = 2 * kLmWidth * 4;           // 7,168

// The four files of the language model.
struct LmModelPaths {
  std::filesystem::path gguf;           // "llm.q4_k_m.gguf"
  std::filesystem::path embed_tokens;   // "embed_tokens.f16.bin"
  std::filesystem::path llm_embedding;  // "llm_embedding.f32.bin"
  std::filesystem::path tokenizer;      // "tokenizer.json"
};

namespace lm {
// Little-endian f32 values of `bytes` (a trailing partial value is ignored).
std::vector<float> f32_rows_from_bytes(std::span<const std::uint8_t> bytes);
// IEEE 754 half precision widened to single precision.
float f16_to_f32(std::uint16_t half) noexcept;
// The warm-up's sentences and their greedy steps, in order.
struct WarmUpSentence {
  std::string_view text;
  std::size_t greedy_steps;
};
extern const WarmUpSentence kWarmUpSentences[3];
}  // namespace lm

class CosyLm final : public VoiceLm {
 public:
  // Loads the tables and the model; `gpu_layers` 0, or a runtime without a GPU
  // device, decodes on the CPU with llama_ffi::default_threads().
  static std::expected<CosyLm, LmError> load(const inference::llama::LlamaRuntime& runtime,
                                             const LmModelPaths& paths, std::uint32_t context_size,
                                             std::int32_t gpu_layers);

  CosyLm(CosyLm&&) noexcept;
  CosyLm& operator=(CosyLm&&) noexcept;
  ~CosyLm() override;

  std::size_t text_token_count(std::string_view text) override;
  std::expected<LmOutput, LmError> generate(std::string_view text, ChaChaRng& rng, const TokenSink& on_token) override;
  void warm_up() override;
  std::expected<void, LmError> set_prompt(const std::optional<VoicePrompt>& prompt) override;

  // The tokenizer's ids of the whole text, without special tokens.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, LmError> encode_text(std::string_view text) const;
  // The sos row, one table row per id, the task row: (ids + 2) x 896 values.
  [[nodiscard]] std::expected<std::vector<float>, LmError> prefix_embeddings(std::span<const std::uint32_t> ids) const;
  // The warm-up itself; its first failure is returned.
  std::expected<void, LmError> run_warm_up();

  [[nodiscard]] std::span<const std::uint32_t> prompt_text_ids() const noexcept { return prompt_text_ids_; }
  [[nodiscard]] std::span<const std::uint32_t> prompt_speech_tokens() const noexcept { return prompt_speech_; }
  [[nodiscard]] std::uint32_t context_size() const noexcept { return context_size_; }
  [[nodiscard]] const SamplingParams& sampling() const noexcept { return sampling_; }

 private:
  struct Tables;
  CosyLm(Tables tables, inference::llama::LlamaContext context, std::uint32_t context_size);
  static std::expected<Tables, LmError> load_tables(const LmModelPaths& paths);

  asr::tokenizer::Tokenizer tokenizer_;
  std::vector<float> sos_;
  std::vector<float> task_;
  int table_fd_ = -1;
  std::vector<std::uint32_t> prompt_text_ids_;
  std::vector<std::uint32_t> prompt_speech_;
  inference::llama::LlamaContext context_;
  SamplingParams sampling_{};
  std::uint32_t context_size_ = 0;
};

}  // namespace kavrel::tts::cosy
