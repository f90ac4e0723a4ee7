// The local Qwen3-ASR backend on the real llama.cpp runtime (on the processor) with the generated
// decoder and ONNX encoder: espeak-ng speech to the decoder's known answer, the build's refusals,
// a decode stopped between tokens, two callers at once, and the GPU road through the runtime seam.

#include "engine/asr/qwen/vulkan_backend.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "engine/asr/qwen/slots.h"
#include "engine/asr/tokenizer/tokenizer.h"
#include "tests/engine/asr/qwen/hooked_runtime.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;
using qwen_test::DecoderHooks;
using qwen_test::hooked_runtimes;
using qwen_test::kMtmdDir;
using qwen_test::real_runtimes;
using qwen_test::RuntimeWithMtmd;

// A model folder: the generated decoder and tokenizer with the chosen encoder pair.
class ModelFolder {
 public:
  // The files are links to generated models shared by the tests. Removing one here drops the link
  // and leaves its target alone, but writing to one would change the shared file.
  explicit ModelFolder(const std::string& encoder_variant = "", const fs::path& gguf = {})
      : dir_(*testing::TempDir::create("kavrel-qwen-")) {
    test::lay_out_small_qwen_model(path(), test::Placement::link, encoder_variant, gguf);
  }
  const fs::path& path() const { return dir_.path(); }
  // Returned by value, so a test can alter one field without affecting the next configuration from
  // the same folder. GPU tests must switch cpu_only off themselves.
  VulkanBackendConfig config() const {
    VulkanBackendConfig config(path(), test::llama_runtime_dir());
    config.cpu_only = true;
    config.provider = "cpu";  // what the loader picks without a usable GPU
    return config;
  }

 private:
  testing::TempDir dir_;
};

// One shared sample, passed with a rate of 16000 in every decode here, so transcripts from
// different encoders and runtimes can be compared with the same known answer.
const std::vector<float>& utterance() { return test::good_game_speech(); }

class VulkanBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::use_bundled_onnxruntime(false);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so absent speech is
    // reported once here and not as a puzzling transcript mismatch.
    ASSERT_FALSE(utterance().empty());
  }
};

TEST_F(VulkanBackendTest, SpeechDecodesToTheKnownTranscriptWithItsLanguage) {
  ModelFolder folder;
  // The capture has to exist before build(), because the two lines checked below are written while
  // the backend is being built.
  testing::CapturedLog log(log::Level::info);
  auto backend = VulkanBackend::build(folder.config(), nullptr, real_runtimes());
  ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR decoding on CPU: no usable GPU."));
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR ready: encoder=onnx"));
  std::shared_ptr<QwenBackend> as_backend = *backend;
  EXPECT_EQ(as_backend->engine_id(), "qwen3-asr-vulkan");
  EXPECT_EQ(as_backend->model_id(), "qwen3-asr-0.6b");
  // Both halves must be accelerated for this to be true. The ONNX encoder alone keeps it false
  // even with a GPU, as GpuRoadThroughTheRuntimeSeam shows.
  EXPECT_FALSE(as_backend->fully_accelerated()) << "ONNX encoder, processor decoder";
  EXPECT_FALSE(as_backend->unavailable());

  const auto& decoder = test::qwen3_decoder();
  auto out = as_backend->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, decoder.transcript);
  EXPECT_EQ(out->language, std::optional<std::string>("en"));
  ASSERT_TRUE(out->confidence.has_value());
  EXPECT_GT(*out->confidence, 0.9f);
  ASSERT_TRUE(out->stages.has_value());
  // One pass and no prior is the baseline: no context was given that could be echoed and no
  // biasing term that could call for an unbiased pass.
  EXPECT_EQ(out->stages->passes, 1);
  EXPECT_EQ(out->stages->prior, PriorOutcome::None);
  EXPECT_GE(out->total_ms, out->stages->prefill_ms);

  // Steered to English or French, and through the stream slots: the same answer.
  const std::vector<std::string> candidates = {"en", "fr"};
  auto steered = as_backend->decode_with(utterance(), 16000, "good luck", candidates, 7);
  ASSERT_TRUE(steered.has_value()) << steered.error().fmt();
  EXPECT_EQ(steered->text, decoder.transcript);
  EXPECT_EQ(steered->language, std::optional<std::string>("en"));
  // "good luck" is not what the speaker says, so the answer does not repeat it and the context
  // counts as used. A context equal to the transcript ends as EchoRetried instead.
  EXPECT_EQ(steered->stages->prior, PriorOutcome::Used);
  EXPECT_TRUE(log.contains(R"([ASR] Qwen language candidates constrained to ["en", "fr"] (+no-speech))"));
}

TEST_F(VulkanBackendTest, BuildRefusalsCarryTheirKindAndText) {
  const auto& decoder = test::qwen3_decoder();
  ModelFolder good;
  ModelFolder wide("", decoder.wide_gguf);
  auto empty = testing::TempDir::create("kavrel-qwen-empty-");
  // An encoder whose width is what matters. If build() ran it before comparing widths, the case
  // would see the "unused" error instead of the width refusal it expects.
  struct Retained final : SharedEncoder {
    std::expected<EncodedAudio, QwenError> encode(std::span<const float>) override {
      return std::unexpected(QwenError::runtime("unused"));
    }
    bool is_onnx() const override { return false; }
    std::uint32_t width() const override { return 2048; }
  };
  const struct {
    const char* name;
    VulkanBackendConfig config;
    std::shared_ptr<SharedEncoder> retained;
    QwenError error;
  } cases[] = {
      {"nothing on disk", VulkanBackendConfig(empty->path(), test::llama_runtime_dir()), nullptr,
       QwenError::not_ready("missing artefacts for the Vulkan decoder under " + empty->path().string() + " / " +
                            test::llama_runtime_dir().string())},
      {"a 2048-wide decoder", wide.config(), nullptr,
       QwenError::runtime("decoder n_embd is 2048, but qwen3-asr-0.6b is 1024 wide")},
      {"a retained encoder of the other width", good.config(), std::make_shared<Retained>(),
       QwenError::runtime("the retained encoder emits 2048, but qwen3-asr-0.6b is 1024 wide")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VulkanBackendConfig config = c.config;
    // The first case uses a bare configuration that did not come from ModelFolder::config(), so
    // the processor is forced here for the whole table.
    config.cpu_only = true;
    auto backend = VulkanBackend::build(config, c.retained, real_runtimes());
    ASSERT_FALSE(backend.has_value());
    // Kind and text are compared together, so a refusal with the right words but the wrong kind
    // still fails.
    EXPECT_EQ(backend.error(), c.error) << backend.error().fmt();
  }

  // The 1.7B model with the 0.6B decoder fails on the width, before any encoder opens.
  VulkanBackendConfig large = good.config();
  // The mirror image of the "2048-wide decoder" case: here the decoder stays at 1024 and the
  // expected width moves to 2048, so the two numbers swap places in the message.
  large.spec = &QWEN3_ASR_1_7B;
  auto refused = VulkanBackend::build(large, nullptr, real_runtimes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), QwenError::runtime("decoder n_embd is 1024, but qwen3-asr-1.7b is 2048 wide"));
  // Its ONNX encoder is refused on its own too.
  VulkanBackendConfig onnx_large = good.config();
  onnx_large.spec = &QWEN3_ASR_1_7B;
  auto tok = tokenizer::Tokenizer::load(decoder.tokenizer);
  ASSERT_TRUE(tok.has_value());
  // Called directly, because build() with this configuration stops at the decoder's width and
  // would not reach the encoder's own refusal.
  auto encoder = vulkan_backend::build_onnx_encoder(onnx_large, *tok);
  ASSERT_FALSE(encoder.has_value());
  EXPECT_EQ(encoder.error(), QwenError::not_ready("qwen3-asr-1.7b has no ONNX encoder"));

  // DirectML, however it is written, is asked of ONNX Runtime, which has none on this system.
  for (const char* provider : {"directml", "DirectML"}) {
    VulkanBackendConfig directml = good.config();
    directml.provider = provider;
    auto no_dml = VulkanBackend::build(directml, nullptr, real_runtimes());
    ASSERT_FALSE(no_dml.has_value()) << provider;
    EXPECT_EQ(no_dml.error().kind(), QwenError::Kind::Runtime);
    // The start of the message shows that the refusal came from opening the first ONNX file with
    // the provider requested. What follows is ONNX Runtime's wording and is left unchecked.
    EXPECT_TRUE(no_dml.error().message().starts_with("conv_frontend.onnx DirectML: ")) << no_dml.error().message();
  }

  // The tokenizer is missing.
  fs::remove(good.path() / "tokenizer" / "tokenizer.json");
  auto no_tokenizer = VulkanBackend::build(good.config(), nullptr, real_runtimes());
  ASSERT_FALSE(no_tokenizer.has_value());
  EXPECT_EQ(no_tokenizer.error().kind(), QwenError::Kind::NotReady);
  EXPECT_TRUE(no_tokenizer.error().message().starts_with((good.path() / "tokenizer" / "tokenizer.json").string() + ": "));
}

// The generated tokenizer with a split pattern that backtracks without end on a run of "a"s.
void write_catastrophic_tokenizer(const fs::path& file) {
  auto json = nlohmann::json::parse(std::ifstream(test::qwen3_decoder().tokenizer));
  // The nested repetition can split a run of n "a"s in 2^(n-1) ways. For the 30 "a"s used below
  // that is 2^29, or 536,870,912, and the "b" after them makes every split fail at the end anchor,
  // so a backtracking matcher has to stop at some limit.
  json["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(a+)+$";
  // The file is a link to the shared generated tokenizer. Opening it for writing without removing
  // it first would write through the link and break the other tests.
  fs::remove(file);
  std::ofstream(file) << json.dump();
}

TEST_F(VulkanBackendTest, BadModelFilesFailTheBuildWithTheirErrors) {
  const auto& decoder = test::qwen3_decoder();
  const std::string llama_failed = "llama.cpp call failed: llama_model_load_from_file returned null for ";
  const struct {
    const char* name;
    fs::path gguf;
    std::string biasing;
    bool catastrophic_tokenizer;
    // Matched as a prefix, since what follows varies: the model's path for the llama.cpp failures,
    // the token for the vocabulary one.
    std::string message;  // a Runtime error starting so
  } cases[] = {
      {"a decoder cut short", decoder.truncated_gguf, "", false, llama_failed},
      {"an architecture llama.cpp does not know", decoder.wrong_arch_gguf, "", false, llama_failed},
      {"a vocabulary that stops before its tokenizer's added tokens", decoder.short_vocab_dir / "decoder.gguf", "",
       false, "tokenizer.json does not match decoder.gguf: the prompt's token "},
      {"a tokenizer pattern that gives up on a biasing term", {}, std::string(30, 'a') + "b", true,
       "tokenize: tokenizer pattern gave up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder("", c.gguf);
    // The tokenizer is replaced after the folder is laid out and before build() loads it. The
    // other cases keep the generated tokenizer and vary the decoder file.
    if (c.catastrophic_tokenizer) write_catastrophic_tokenizer(folder.path() / "tokenizer" / "tokenizer.json");
    VulkanBackendConfig config = folder.config();
    // Biasing terms are tokenized during the build, so the 31-character term meets the bad pattern
    // there and the refusal comes from build(), not from a later decode.
    config.biasing_terms = c.biasing;
    auto backend = VulkanBackend::build(config, nullptr, real_runtimes());
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error().kind(), QwenError::Kind::Runtime) << backend.error().fmt();
    EXPECT_TRUE(backend.error().message().starts_with(c.message)) << backend.error().message();
  }
  // The vocabulary's error names the token and the decoder's size.
  ModelFolder short_vocab("", decoder.short_vocab_dir / "decoder.gguf");
  auto refused = VulkanBackend::build(short_vocab.config(), nullptr, real_runtimes());
  ASSERT_FALSE(refused.has_value());
  // The table above checks how this message begins and this line how it ends. The token in between
  // is left open, so the test does not depend on which prompt token is met first.
  EXPECT_TRUE(refused.error().message().ends_with(" is outside the decoder's " + std::to_string(decoder.short_n_vocab) +
                                                  "-token vocabulary"))
      << refused.error().message();
}

// A wrong shape shows itself when the encoder runs, so build() is expected to succeed for each
// variant and decode() to return the error. The start of the message tells which part was at
// fault, the frontend or the encoder.
TEST_F(VulkanBackendTest, EncodersWithWrongShapesFailTheDecodeNotTheProcess) {
  const struct {
    const char* variant;
    const char* message_start;
  } cases[] = {
      {"wrong_width", "encoder emitted "},
      {"flat_frontend", "frontend output: "},
      {"flat_encoder", "encoder output: "},
      {"wrong_input", "encoder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    ModelFolder folder(c.variant);
    auto backend = VulkanBackend::build(folder.config(), nullptr, real_runtimes());
    ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
    auto out = (*backend)->decode(utterance(), 16000, std::nullopt);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), QwenError::Kind::Runtime);
    EXPECT_TRUE(out.error().message().starts_with(c.message_start)) << out.error().message();
  }
}

TEST_F(VulkanBackendTest, DecodeStoppedBetweenTokensEndsCancelledAndTheBackendDecodesAgain) {
  ModelFolder folder;
  // The test reads its counters back from this object, so the hooked runtime works on it directly
  // and not on a copy. It is declared before the backend and is therefore destroyed after it.
  DecoderHooks hooks;
  std::stop_source stop;
  // The hook runs inside the decode, which makes the moment of the stop exact without timers or a
  // second thread. Step 3 still completes; the stop is noticed before step 4, so the counter stays
  // at 3.
  hooks.on_token_step = [&](int step) {
    if (step == 3) stop.request_stop();  // arrives while the third generated token decodes
  };
  auto backend = VulkanBackend::build(folder.config(), nullptr, hooked_runtimes(hooks));
  ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
  auto out = (*backend)->decode(utterance(), 16000, {}, std::nullopt, stop.get_token());
  ASSERT_FALSE(out.has_value());
  // Cancellation has no kind of its own: callers receive a Runtime error with this text.
  EXPECT_EQ(out.error(), QwenError::runtime("decode cancelled"));
  EXPECT_EQ(hooks.token_steps.load(), 3) << "no token is decoded after the stop";

  // Cleared before the next decode, which gets no stop token. That decode must return the whole
  // transcript even though the one before it ended in the middle of an answer.
  hooks.on_token_step = nullptr;
  auto again = (*backend)->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().fmt();
  EXPECT_EQ(again->text, test::qwen3_decoder().transcript);
}

TEST_F(VulkanBackendTest, TwoCallersDecodeOneAfterTheOther) {
  ModelFolder folder;
  DecoderHooks hooks;
  auto backend = VulkanBackend::build(folder.config(), nullptr, hooked_runtimes(hooks));
  ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
  std::shared_ptr<QwenBackend> shared = *backend;
  // Both results start as an error, so a thread that failed to store its answer shows up as
  // "unset" in the assertions.
  DecodeResult a = std::unexpected(QwenError::runtime("unset"));
  DecodeResult b = a;
  // Each thread writes to its own result, and both are joined before either result is read, so the
  // results themselves need no lock. What is under test is the backend that the two threads share.
  std::thread first([&] { a = shared->decode(utterance(), 16000, std::nullopt); });
  std::thread second([&] { b = shared->decode(utterance(), 16000, std::nullopt); });
  first.join();
  second.join();
  ASSERT_TRUE(a.has_value()) << a.error().fmt();
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  EXPECT_EQ(a->text, test::qwen3_decoder().transcript);
  EXPECT_EQ(b->text, a->text);
  // The highest number of callers seen inside the decoder at one moment. A value of 2 would mean
  // that two decodes had used the same decoder state together.
  EXPECT_EQ(hooks.most_inside.load(), 1) << "the decoder was driven by two callers at once";
}

TEST_F(VulkanBackendTest, GpuRoadThroughTheRuntimeSeam) {
  ModelFolder folder;
  DecoderHooks hooks;
  VulkanBackendConfig config = folder.config();
  config.cpu_only = false;
  // The hook does not report a GPU yet. With cpu_only off the build must refuse and name the
  // runtime folder, not fall back quietly to the processor.
  auto refused = VulkanBackend::build(config, nullptr, hooked_runtimes(hooks));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), QwenError::not_ready("no Vulkan device registered from " +
                                                  test::llama_runtime_dir().string() + " (ggml-vulkan did not load)"));
  // The same configuration now builds, so this flag is the one difference between the refusal
  // above and the success below.
  hooks.report_gpu = true;
  auto backend = VulkanBackend::build(config, nullptr, hooked_runtimes(hooks));
  ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
  ASSERT_TRUE(hooks.last_load.has_value());
  EXPECT_EQ(hooks.last_load->n_gpu_layers, 99);
  EXPECT_FALSE(hooks.last_load->set_threads);
  EXPECT_EQ(hooks.last_load->n_ctx, 640u);
  // The batch is as large as the context, so a prompt that fits in the 640-token context also fits
  // in one batch.
  EXPECT_EQ(hooks.last_load->n_batch, 640u);
  EXPECT_FALSE((*backend)->fully_accelerated()) << "the ONNX encoder keeps it from being fully accelerated";
  auto out = (*backend)->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, test::qwen3_decoder().transcript);
}

TEST_F(VulkanBackendTest, SharedEncoderOutlivesItsBackendAndServesTheNext) {
  ModelFolder folder;
  // Declared outside the block so that it outlives the backend, whose last owner goes away at the
  // closing brace. The encoder may therefore hold nothing that dies with that backend.
  std::shared_ptr<SharedEncoder> encoder;
  {
    auto backend = VulkanBackend::build(folder.config(), nullptr, real_runtimes());
    ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
    auto rows = (*backend)->encode(utterance());
    ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
    EXPECT_GT(rows->rows, 0u);
    // The embeddings are one flat array, row after row, with 1024 floats to a row: 10 rows would
    // be 10,240 floats. The same relation is checked for the mtmd encoder further down.
    EXPECT_EQ(rows->embeddings.size(), rows->rows * 1024u);
    encoder = (*backend)->take_shared_encoder();
  }
  ASSERT_NE(encoder, nullptr);
  EXPECT_TRUE(encoder->is_onnx());
  EXPECT_EQ(encoder->width(), 1024u);
  // The retained encoder's width of 1024 matches the model, so it is accepted where the 2048-wide
  // one in the refusals test was not.
  auto next = VulkanBackend::build(folder.config(), encoder, real_runtimes());
  ASSERT_TRUE(next.has_value()) << next.error().fmt();
  auto out = (*next)->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, test::qwen3_decoder().transcript);
}

TEST_F(VulkanBackendTest, BiasingAndLanguageCandidatesChangeLive) {
  ModelFolder folder;
  VulkanBackendConfig config = folder.config();
  config.biasing_terms = "Ashe,Zed";
  auto backend = VulkanBackend::build(config, nullptr, real_runtimes());
  ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
  EXPECT_EQ((*backend)->biasing_text(), "Ashe,Zed");
  // Capturing starts after the build, so whatever is found below was logged by the live changes
  // and not by the initial biasing list.
  testing::CapturedLog log(log::Level::info);
  EXPECT_TRUE((*backend)->set_biasing("Ashe,Zed"));
  EXPECT_FALSE(log.contains("biasing updated live")) << "an unchanged list changes nothing";
  EXPECT_TRUE((*backend)->set_biasing("Jinx, Vi"));
  // The list is stored in normalized form: "Jinx, Vi" loses the space after its comma and becomes
  // "Jinx,Vi", whose 7 characters are the count in the log line.
  EXPECT_EQ((*backend)->biasing_text(), "Jinx,Vi");
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR biasing updated live: 7 chars, "));
  // A list the tokenizer refuses (not UTF-8) keeps the previous list.
  EXPECT_FALSE((*backend)->set_biasing("Jinx,Vi\xFF"));
  EXPECT_EQ((*backend)->biasing_text(), "Jinx,Vi");
  // The byte 0xFF occurs in no valid UTF-8 text, so the update fails at the tokenizer and the
  // caller gets false.
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR biasing update failed to tokenize: text is not valid UTF-8"));

  const std::vector<std::string> unknown = {"xx", "yy"};
  EXPECT_FALSE((*backend)->set_language_candidates(unknown));
  EXPECT_TRUE(log.contains(R"([ASR] Qwen language candidates unavailable for ["xx", "yy"]; decode left unconstrained)"));
  // The first call returned false because neither code is known. The repeat returns true since the
  // list equals the remembered one, so true here means "nothing to change" and not that a
  // constraint is in force. The decode below still runs unconstrained.
  EXPECT_TRUE((*backend)->set_language_candidates(unknown)) << "the same list is remembered";
  auto out = (*backend)->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, test::qwen3_decoder().transcript);
}

TEST_F(VulkanBackendTest, ProjectorThatFailsItsOpeningFallsBackToOnnxOrFailsTheBuild) {
  RuntimeWithMtmd runtime;
  ModelFolder folder;
  // The file's presence is enough to make the backend try mtmd first; its content then makes the
  // opening fail.
  std::ofstream(folder.path() / "mmproj.gguf") << "not a projector";
  VulkanBackendConfig config = folder.config();
  // The configuration's usual runtime folder is replaced by the one from RuntimeWithMtmd, so that
  // the attempt gets as far as mtmd_init_from_file and fails there.
  config.runtime_dir = runtime.path();
  const std::string why = "llama.cpp call failed: mtmd_init_from_file returned null for " +
                          (folder.path() / "mmproj.gguf").string();
  {
    testing::CapturedLog log(log::Level::warn);
    auto backend = VulkanBackend::build(config, nullptr, real_runtimes());
    ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
    EXPECT_TRUE((*backend)->is_onnx());
    EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR mtmd encoder unavailable (" + why + "); using the ONNX encoder"));
    auto out = (*backend)->decode(utterance(), 16000, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    EXPECT_EQ(out->text, test::qwen3_decoder().transcript);
  }
  // With the ONNX pair gone there is nothing to fall back to, so the reason that was a warning
  // above becomes the build's own error, with "mtmd encoder: " in front.
  fs::remove(folder.path() / "conv_frontend.onnx");
  fs::remove(folder.path() / "encoder.onnx");
  auto refused = VulkanBackend::build(config, nullptr, real_runtimes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), QwenError::runtime("mtmd encoder: " + why));
}

// One folder passes through four states, and the order matters: the ONNX pair alone, the pair with
// a broken projector, the broken projector alone, then nothing. The last two differ in kind of
// failure: a projector that will not open gives its own error, an empty folder gives "not ready".
TEST_F(VulkanBackendTest, CloudOnlyEncoderTakesWhatIsOnDisk) {
  RuntimeWithMtmd runtime;
  ModelFolder folder;
  VulkanBackendConfig config = folder.config();
  config.runtime_dir = runtime.path();
  auto onnx = vulkan_backend::cloud_only_encoder(config, real_runtimes());
  ASSERT_TRUE(onnx.has_value()) << onnx.error().fmt();
  EXPECT_TRUE((*onnx)->is_onnx());
  auto rows = (*onnx)->encode(utterance());
  ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
  EXPECT_EQ(rows->embeddings.size(), rows->rows * 1024u);

  std::ofstream(folder.path() / "mmproj.gguf") << "not a projector";
  {
    testing::CapturedLog log(log::Level::warn);
    auto fallback = vulkan_backend::cloud_only_encoder(config, real_runtimes());
    ASSERT_TRUE(fallback.has_value()) << fallback.error().fmt();
    EXPECT_TRUE((*fallback)->is_onnx());
    // The reason in the parentheses already carries the "mtmd encoder: " prefix here, unlike the
    // warning that VulkanBackend::build() writes for the same failure.
    EXPECT_TRUE(log.contains("[ASR] cloud-only mtmd encoder unavailable (mtmd encoder: "));
  }
  fs::remove(folder.path() / "conv_frontend.onnx");
  fs::remove(folder.path() / "encoder.onnx");
  auto mtmd_only = vulkan_backend::cloud_only_encoder(config, real_runtimes());
  ASSERT_FALSE(mtmd_only.has_value());
  EXPECT_TRUE(mtmd_only.error().message().starts_with("mtmd encoder: ")) << mtmd_only.error().fmt();
  fs::remove(folder.path() / "mmproj.gguf");
  auto nothing = vulkan_backend::cloud_only_encoder(config, real_runtimes());
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), QwenError::not_ready("no Qwen3-ASR encoder on disk"));
}

TEST_F(VulkanBackendTest, RealProjectorEncodesForTheDecoderAndTheCloudOnlyMode) {
  RuntimeWithMtmd runtime;
  ModelFolder folder;
  const auto& decoder = test::qwen3_decoder();
  fs::create_symlink(decoder.mmproj, folder.path() / "mmproj.gguf");
  VulkanBackendConfig config = folder.config();
  config.runtime_dir = runtime.path();
  {
    testing::CapturedLog log(log::Level::info);
    auto backend = VulkanBackend::build(config, nullptr, real_runtimes());
    ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
    EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR ready: encoder=mtmd"));
    // Checked in two pieces because the measured time stands between them and changes from run to
    // run.
    EXPECT_TRUE(log.contains(") in ") && log.contains(" ms, on CPU"));
    EXPECT_FALSE((*backend)->is_onnx());
    EXPECT_FALSE((*backend)->fully_accelerated()) << "decoding on the processor";
    auto rows = (*backend)->encode(utterance());
    ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
    EXPECT_GT(rows->rows, 0u);
    EXPECT_EQ(rows->embeddings.size(), rows->rows * 1024u);
    auto out = (*backend)->decode(utterance(), 16000, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    EXPECT_EQ(out->text, decoder.transcript);
    EXPECT_EQ(out->language, std::optional<std::string>("en"));
    // No separate mel time is reported with this encoder, so the stage stays at zero; the
    // projector receives the audio and does that work itself.
    EXPECT_EQ(out->stages->mel_ms, 0u);
  }
  // The cloud-only encoder opens the projector over a vocabulary-only model and outlives nothing.
  testing::CapturedLog log(log::Level::info);
  auto cloud = vulkan_backend::cloud_only_encoder(config, real_runtimes());
  ASSERT_TRUE(cloud.has_value()) << cloud.error().fmt();
  EXPECT_FALSE((*cloud)->is_onnx());
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR encoder for cloud-only mode: mtmd in "));
  auto rows = (*cloud)->encode(utterance());
  ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
  EXPECT_EQ(rows->embeddings.size(), rows->rows * 1024u);
  // Handed to a later backend as its retained encoder, it serves that backend's decodes.
  auto next = VulkanBackend::build(config, *cloud, real_runtimes());
  // An mtmd encoder made for cloud-only mode can be passed on like this, whereas one that a
  // backend opened for itself is not given out by take_shared_encoder().
  ASSERT_TRUE(next.has_value()) << next.error().fmt();
  auto out = (*next)->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, decoder.transcript);
}

TEST_F(VulkanBackendTest, ProjectorThatPassesItsProbeIsTheEncoder) {
  RuntimeWithMtmd runtime;
  ModelFolder folder;
  // The hooks below decide what the projector returns, so the file merely has to exist for the
  // backend to choose mtmd.
  std::ofstream(folder.path() / "mmproj.gguf") << "stands in for a projector";
  // Removing the ONNX pair rules out a fallback, so a refused projector has to surface as the
  // build's error.
  fs::remove(folder.path() / "conv_frontend.onnx");
  fs::remove(folder.path() / "encoder.onnx");
  DecoderHooks hooks;
  hooks.report_gpu = true;
  VulkanBackendConfig config = folder.config();
  config.runtime_dir = runtime.path();
  config.cpu_only = false;

  // A probe without audio rows refuses the projector; without ONNX files the build fails.
  hooks.projector_segments = std::vector<PromptSegment>{PromptSegment::token_run({1, 2})};
  auto refused = VulkanBackend::build(config, nullptr, hooked_runtimes(hooks));
  ASSERT_FALSE(refused.has_value());
  // The segments set above hold a run of two tokens and no embedding block, so opening the
  // projector succeeds and the probe is what rejects it.
  EXPECT_EQ(refused.error(), QwenError::runtime("mtmd encoder: mtmd encoder produced no audio tokens for a 1 s probe"));

  const auto& decoder = test::qwen3_decoder();
  // The shape the probe accepts: a block of audio rows between its start and end tokens. The block
  // holds 4 rows of 1024 floats, 4,096 in all, and the row count passed with it has to agree with
  // that size. The token ids are looked up by name, so they follow the generated tokenizer.
  hooks.projector_segments = std::vector<PromptSegment>{
      PromptSegment::token_run({decoder.added_tokens.at("<|audio_start|>")}),
      PromptSegment::block(std::vector<float>(4 * 1024, 0.01f), 4),
      PromptSegment::token_run({decoder.added_tokens.at("<|audio_end|>")})};
  testing::CapturedLog log(log::Level::info);
  auto backend = VulkanBackend::build(config, nullptr, hooked_runtimes(hooks));
  ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR encoder: mtmd (" + (folder.path() / "mmproj.gguf").string() + ") in "));
  EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR ready: encoder=mtmd"));
  EXPECT_FALSE((*backend)->is_onnx());
  // The one setup here in which this is true: the encoder is mtmd and the decoder is on a reported
  // GPU.
  EXPECT_TRUE((*backend)->fully_accelerated());
  EXPECT_EQ((*backend)->take_shared_encoder(), nullptr) << "an mtmd encoder stays with its backend";
  auto out = (*backend)->decode(utterance(), 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, decoder.transcript);
  EXPECT_EQ(out->stages->mel_ms, 0u);
  EXPECT_EQ(out->stages->encode_ms, 3u);
}

TEST_F(VulkanBackendTest, PinnedLanguageAndPromptChecksShapeTheResult) {
  ModelFolder folder;
  const auto& decoder = test::qwen3_decoder();
  {
    VulkanBackendConfig config = folder.config();
    config.pinned_language = "en";
    testing::CapturedLog log(log::Level::warn);
    auto backend = VulkanBackend::build(config, nullptr, real_runtimes());
    ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
    EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR language PINNED to English;"));
    // The suffix already ends in the language line and the marker: the answer is the text alone.
    const std::vector<std::string> candidates = {"en", "fr"};
    auto out = (*backend)->decode_with_candidates(utterance(), 16000, std::nullopt, candidates);
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    EXPECT_EQ(out->text, decoder.transcript);
    // The decoder no longer writes a language line, so there is nothing to read a language from,
    // just as "good game" gives none in LanguageLineRules. The caller has to know the language
    // from its own pin.
    EXPECT_EQ(out->language, std::nullopt);
  }
  {
    VulkanBackendConfig config = folder.config();
    config.pinned_language = "xx";
    testing::CapturedLog log(log::Level::warn);
    auto backend = VulkanBackend::build(config, nullptr, real_runtimes());
    ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
    EXPECT_FALSE(log.contains("PINNED")) << "an unknown pinned code is ignored silently";
    auto out = (*backend)->decode(utterance(), 16000, std::nullopt);
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    // The decoder writes its language line again, which shows that the unknown code left the
    // prompt unpinned.
    EXPECT_EQ(out->language, std::optional<std::string>("en"));
  }
  {
    // A context the answer repeats is dropped and the utterance decoded again without it; a
    // biasing term the answer names on a short segment makes an unbiased pass that still hears it.
    VulkanBackendConfig config = folder.config();
    config.biasing_terms = "game";
    auto backend = VulkanBackend::build(config, nullptr, real_runtimes());
    ASSERT_TRUE(backend.has_value()) << backend.error().fmt();
    // The known transcript is passed as the context, so the answer is certain to repeat it and
    // trigger the retry.
    auto echoed = (*backend)->decode_with_context(utterance(), 16000, decoder.transcript, {});
    ASSERT_TRUE(echoed.has_value()) << echoed.error().fmt();
    EXPECT_EQ(echoed->text, decoder.transcript);
    // The outcome describes what became of the context. The further pass made for the biasing term
    // adds to the pass count but does not change it.
    EXPECT_EQ(echoed->stages->prior, PriorOutcome::EchoRetried);
    EXPECT_EQ(echoed->stages->passes, 3) << "pass 1, the pass without context, the unbiased pass";
  }
}

// The <asr_text> marker decides how strict the reading is. With it, whatever name stands before it
// counts: "English" becomes "en" and the unknown "Klingon" is kept as written. Without it, the
// rest of the line must be exactly a known name, so "language English" gives "en" but "language
// English and more words" gives nothing. Leading spaces are ignored, and "None" in either spelling
// means no language.
TEST(VulkanBackendLanguage, LanguageLineRules) {
  const struct {
    const char* raw;
    std::optional<std::string> language;
  } cases[] = {
      {"language None<asr_text>", std::nullopt},
      {"  language English<asr_text>good game", "en"},
      {"language English", "en"},
      {"language English and more words", std::nullopt},
      {"language Klingon<asr_text>qapla", "Klingon"},
      {"language Klingon", std::nullopt},
      {"good game", std::nullopt},
      {"", std::nullopt},
      {"language NONE<asr_text>x", std::nullopt},
  };
  // The raw text is printed with a failure because this loop sets no trace, and the empty input is
  // one of its cases.
  for (const auto& c : cases) EXPECT_EQ(vulkan_backend::output_language(c.raw), c.language) << c.raw;
}

}  // namespace
}  // namespace kavrel::asr::qwen
