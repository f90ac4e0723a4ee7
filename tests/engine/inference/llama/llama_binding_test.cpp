// The llama.cpp binding on the bundled libraries and the synthetic qwen3
// decoder: opening the runtime (from trusted folders only), loading the
// decoder, greedy decoding of its known chain, the logit rules, and the bad
// inputs the decoder files can bring.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/cores.h"
#include "engine/asr/tokenizer/tokenizer.h"
#include "engine/inference/llama/llama_model.h"
#include "engine/inference/llama/llama_runtime.h"
#include "engine/models/integrity.h"
#include "tests/engine/resources/signed_seal.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"

namespace kavrel::inference::llama {
namespace {

namespace fs = std::filesystem;
using Kind = LlamaError::Kind;

// The prompt around an utterance without its audio rows; it ends with the
// newline after which the decoder writes its answer.
constexpr std::string_view kPrompt =
    "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|><|audio_end|><|im_end|>\n"
    "<|im_start|>assistant\n";

// Names the bundled folder as an install and leaves the data folder empty, so the runtime opens by
// its place alone and needs no seal.
RuntimeTrust bundled_install() { return RuntimeTrust{{test::llama_runtime_dir()}, {}}; }

// The first call loads the libraries and later calls return the same runtime, so the tests that
// use it share one set of handles. The return type is a reference, which leaves nothing to hand
// back after a failed load: the lambda records the error and aborts the whole run. A test that
// counts the runtime's holders has to load its own.
const LlamaRuntime& shared_runtime() {
  static const LlamaRuntime runtime = [] {
    auto loaded = llama_ffi::load_runtime(test::llama_runtime_dir(), bundled_install());
    if (!loaded) {
      ADD_FAILURE() << loaded.error().text();
      std::abort();
    }
    return *loaded;
  }();
  return runtime;
}

// Turns the fixed prompt into ids with the tokenizer of the given file. Failures are recorded
// without stopping the test and end in an empty list, because a function that returns a value
// cannot use the ASSERT macros.
std::vector<std::int32_t> prompt_tokens(const fs::path& tokenizer_file) {
  auto tokenizer = asr::tokenizer::Tokenizer::load(tokenizer_file);
  EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error();
  if (!tokenizer) return {};
  auto tokens = tokenizer->encode(kPrompt);
  EXPECT_TRUE(tokens.has_value()) << tokens.error();
  std::vector<std::int32_t> ids;
  for (const auto& t : tokens.value_or(std::vector<asr::tokenizer::Token>{})) ids.push_back(static_cast<std::int32_t>(t.id));
  return ids;
}

// The fields in order are context size, batch size, number of sequences, GPU layers, quantized KV
// cache and unified KV. So this is 512 positions, batches of 512, one sequence, nothing on the GPU
// and an F16 cache.
LlamaConfig small_config() { return LlamaConfig{512, 512, 1, 0, false, false}; }

// Greedy decoding from the prompt until the end token (at most `limit` tokens).
std::vector<std::int32_t> greedy(LlamaContext& ctx, std::span<const std::int32_t> prompt, std::size_t limit) {
  std::vector<std::int32_t> out;
  auto rc = ctx.decode_tokens(prompt, 0, true);
  EXPECT_TRUE(rc.has_value()) << rc.error().text();
  // The prompt takes positions 0 to size - 1, so the first generated token belongs at position
  // size. For a prompt of 10 tokens the answer is decoded at 10, 11, 12 and so on, one token per
  // call.
  std::int32_t position = static_cast<std::int32_t>(prompt.size());
  // A failed decode ends the loop here, with the tokens gathered so far still returned. An empty
  // result therefore also comes from a prompt that did not decode.
  while (rc && out.size() < limit) {
    auto next = ctx.argmax();
    EXPECT_TRUE(next.has_value()) << next.error().text();
    if (!next) break;
    // The token is stored before the end check, so a chain that reaches the end token includes it.
    // The end token itself is not decoded.
    out.push_back(*next);
    if (*next == ctx.eos()) break;
    const std::int32_t one[] = {*next};
    rc = ctx.decode_tokens(one, position++, true);
    EXPECT_TRUE(rc.has_value()) << rc.error().text();
  }
  return out;
}

TEST(LlamaDecoder, GreedyDecodingWritesTheKnownChain) {
  const auto& d = test::qwen3_decoder();
  // The two last arguments are the CPU switch and the thread count. The other tests mostly pass
  // false and 0, which leave the library's own offload flags and thread defaults in place.
  auto ctx = LlamaModel::load(shared_runtime(), d.gguf, small_config(), true, llama_ffi::default_threads());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  EXPECT_EQ(ctx->layout(), ContextParamsLayout::v3);  // the bundled build
  EXPECT_EQ(ctx->n_embd(), d.n_embd);
  EXPECT_EQ(ctx->n_vocab(), d.n_vocab);
  EXPECT_EQ(ctx->eos(), d.eos);
  EXPECT_EQ(ctx->kv_type(), KvCacheType::F16);

  const std::vector<std::int32_t> prompt = prompt_tokens(d.tokenizer);
  ASSERT_FALSE(prompt.empty());
  // The chat marker has to come out as its single added token. Split into ordinary text pieces, it
  // would give a different first id and the decoder would not follow its chain.
  EXPECT_EQ(prompt.front(), d.added_tokens.at("<|im_start|>"));
  EXPECT_EQ(prompt.back(), d.newline);
  EXPECT_EQ(greedy(*ctx, prompt, 16), d.chain);

  // After clearing the memory the same prompt decodes again from position 0.
  ASSERT_TRUE(ctx->clear_memory().has_value());
  // This run starts at position 0 again, which works only if the first run's cells are gone.
  // Leftover cells would clash with the new positions or change the answer.
  EXPECT_EQ(greedy(*ctx, prompt, 16), d.chain);
}

TEST(LlamaDecoder, EmbeddingRowsAndLogitReads) {
  const auto& d = test::qwen3_decoder();
  auto ctx = LlamaModel::load(shared_runtime(), d.gguf, small_config(), false, 0);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();

  // The embedding of the newline (one-hot) as a row in place of its token.
  std::vector<float> rows(static_cast<std::size_t>(2 * d.n_embd), 0.0F);
  // Rows lie one after another, so row r starts at r x n_embd. The start marker's one goes into
  // row 0 at its own id and the newline's into row 1 at n_embd plus its id: with a width of 64 and
  // an id of 5, that would be index 69.
  rows[static_cast<std::size_t>(d.added_tokens.at("<|im_start|>"))] = 1.0F;
  rows[static_cast<std::size_t>(d.n_embd + d.newline)] = 1.0F;
  ASSERT_TRUE(ctx->decode_embeddings(rows, 2, 0, true).has_value());
  auto best = ctx->argmax();
  ASSERT_TRUE(best.has_value());
  // The same token follows as after the newline id at the end of the prompt, which shows that a
  // row stands in fully for its token.
  EXPECT_EQ(*best, d.chain.front());
  auto values = ctx->logits();
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), static_cast<std::size_t>(d.n_vocab));
  EXPECT_NEAR((*values)[static_cast<std::size_t>(d.chain.front())], 32.0F, 0.1F);
  // Among candidates the chain's token wins wherever it stands in the list.
  const std::int32_t candidates[] = {-1, 0, d.chain.front(), d.n_vocab};
  // Valid ids run from 0 to n_vocab - 1, so -1 and n_vocab lie just outside on either side. They
  // must be skipped and not used as indexes into the logits.
  auto among = ctx->argmax_among(candidates);
  ASSERT_TRUE(among.has_value());
  EXPECT_EQ(*among, d.chain.front());
  auto logprob = ctx->token_logprob(d.chain.front());
  ASSERT_TRUE(logprob.has_value());
  // A log probability is at most 0, and this close to 0 the chain's token holds practically all of
  // the probability.
  EXPECT_GT(*logprob, -1e-6F);

  // Seven floats are announced as two rows. The binding compares the span's length with rows x
  // width before the call, since llama.cpp gets a bare pointer and would read 2 x n_embd floats
  // from it.
  auto wrong = ctx->decode_embeddings(std::span<const float>(rows).first(7), 2, 2, true);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "llama.cpp call failed: embeddings are 7 floats, expected 2 x " + std::to_string(d.n_embd));
  // An empty token list never reaches llama.cpp; an empty embedding batch does, and is refused.
  EXPECT_TRUE(ctx->decode_tokens({}, 0, true).has_value());
  auto empty = ctx->decode_embeddings({}, 0, 0, true);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().message().starts_with("llama_decode rc=")) << empty.error().text();
}

TEST(LlamaDecoder, QuantizedCacheOnTheCpu) {
  const auto& d = test::qwen3_decoder();
  LlamaConfig config = small_config();
  // The CPU accepts the Q8_0 cache, so no fallback takes place and the kind reported below is the
  // one asked for. The smaller cache must not change the greedy answer.
  config.quantized_kv = true;
  config.n_seq_max = 2;
  config.unified_kv = true;
  auto ctx = LlamaModel::load(shared_runtime(), d.gguf, config, false, 0);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  EXPECT_EQ(ctx->kv_type(), KvCacheType::Q8_0);
  EXPECT_EQ(ctx->n_seq_max(), 2U);
  EXPECT_EQ(greedy(*ctx, prompt_tokens(d.tokenizer), 16), d.chain);
}

TEST(LlamaDecoder, BadDecoderFilesGetTheirErrors) {
  const auto& d = test::qwen3_decoder();
  struct Case {
    const char* name;
    fs::path file;
    LlamaConfig config;
    Kind kind;
    std::string message;
  };
  // Three checks are told apart. A path that is not a regular file gives RuntimeNotFound with the
  // bare path as its message, a file that llama.cpp rejects gives CallFailed with the path after
  // the call's name, and zero sizes give CallFailed about the settings although the decoder file
  // is good.
  const Case cases[] = {
      {"cut short", d.truncated_gguf, small_config(), Kind::CallFailed,
       "llama_model_load_from_file returned null for " + d.truncated_gguf.string()},
      {"unknown architecture", d.wrong_arch_gguf, small_config(), Kind::CallFailed,
       "llama_model_load_from_file returned null for " + d.wrong_arch_gguf.string()},
      {"no file", d.dir / "absent.gguf", small_config(), Kind::RuntimeNotFound, (d.dir / "absent.gguf").string()},
      {"a folder", d.dir, small_config(), Kind::RuntimeNotFound, d.dir.string()},
      {"zero context", d.gguf, LlamaConfig{0, 512, 1, 0, false, false}, Kind::CallFailed,
       "n_ctx, n_batch and n_seq_max must be positive"},
      {"zero sequences", d.gguf, LlamaConfig{512, 512, 0, 0, false, false}, Kind::CallFailed,
       "n_ctx, n_batch and n_seq_max must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = LlamaModel::load(shared_runtime(), c.file, c.config, false, 0);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().kind(), c.kind);
    EXPECT_EQ(ctx.error().message(), c.message);
  }
  // A path with a NUL inside never reaches llama.cpp as a shorter path.
  std::string with_nul = d.gguf.string();
  // The NUL goes in before the last five characters, the length of ".gguf". Read as a C string,
  // the path would end there and name another file, while the std::string keeps its full length.
  with_nul.insert(with_nul.size() - 5, 1, '\0');
  fs::path nul_path{with_nul};
  if (fs::is_regular_file(nul_path)) {
    auto ctx = LlamaModel::load(shared_runtime(), nul_path, small_config(), false, 0);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_TRUE(ctx.error().message().starts_with("gguf path: ")) << ctx.error().text();
  }
}

TEST(LlamaDecoder, WideDecoderLoadsWithItsOwnWidth) {
  // The width check belongs to the backend build; the binding reports the width.
  const auto& d = test::qwen3_decoder();
  auto ctx = LlamaModel::load(shared_runtime(), d.wide_gguf, small_config(), false, 0);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  EXPECT_EQ(ctx->n_embd(), d.wide_n_embd);
}

TEST(LlamaDecoder, TokenizerBeyondTheVocabularyIsRefusedByDecode) {
  // The tokenizer knows the added tokens the decoder's vocabulary lacks: their
  // ids reach past n_vocab, and the decode refuses the batch instead of
  // reading past the embedding table.
  const auto& d = test::qwen3_decoder();
  auto ctx = LlamaModel::load(shared_runtime(), d.short_vocab_dir / "decoder.gguf", small_config(), false, 0);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  EXPECT_EQ(ctx->n_vocab(), d.short_n_vocab);
  const auto prompt = prompt_tokens(d.short_vocab_dir / "tokenizer" / "tokenizer.json");
  ASSERT_FALSE(prompt.empty());
  // Ids count from 0, so an id equal to n_vocab is already one past the table. This confirms that
  // the prompt really carries such an id before the refusal is tested.
  EXPECT_GE(prompt.front(), ctx->n_vocab());
  auto rc = ctx->decode_tokens(prompt, 0, true);
  ASSERT_FALSE(rc.has_value());
  // The text carries the return code of llama_decode, so the refusal comes from the library's own
  // check of the batch and the binding passes it on.
  EXPECT_EQ(rc.error().text(), "llama.cpp call failed: llama_decode rc=-1");
  // The context stays usable.
  const std::int32_t fine[] = {d.newline};
  // Position 0 is used once more, so the refused batch must not have left any positions occupied.
  EXPECT_TRUE(ctx->decode_tokens(fine, 0, true).has_value());
}

TEST(LlamaDecoder, VocabularyOnlyLoad) {
  const auto& d = test::qwen3_decoder();
  // This load takes no settings and creates no context. The result serves for reading the
  // vocabulary and cannot decode.
  auto vocab = LlamaModel::load_vocab_only(shared_runtime(), d.gguf);
  ASSERT_TRUE(vocab.has_value()) << vocab.error().text();
  EXPECT_NE(vocab->model_handle(), nullptr);
  // The bundled build keeps the flag where layout B has it and skips the weights.
  EXPECT_TRUE(vocab->vocab_only_honoured());
  // A width of 0 goes with a load that stopped at the vocabulary. The scripted library imitates
  // this: it reports 0 when the flag at byte 72 arrived and 16 when it did not.
  EXPECT_EQ(vocab->n_embd(), 0);
  auto missing = LlamaModel::load_vocab_only(shared_runtime(), d.dir / "absent.gguf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Kind::RuntimeNotFound);
  auto cut = LlamaModel::load_vocab_only(shared_runtime(), d.truncated_gguf);
  ASSERT_FALSE(cut.has_value());
  // The word "(vocab)" in the message separates this failure from that of a full load of the same
  // file.
  EXPECT_EQ(cut.error().message(), "llama_model_load_from_file (vocab) returned null for " + d.truncated_gguf.string());
}

TEST(LlamaDecoder, ContextKeepsItsRuntime) {
  const auto& d = test::qwen3_decoder();
  // Loaded afresh, because the holder counts below would be off with the shared runtime, whose
  // static variable is a holder too.
  auto runtime = llama_ffi::load_runtime(test::llama_runtime_dir(), bundled_install());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().text();
  auto ctx = LlamaModel::load(*runtime, d.gguf, small_config(), false, 0);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().text();
  // The two holders are the local variable and the context. The block below moves the local one
  // out and destroys it, which brings the count to 1; a copy instead of a move would leave the
  // local holder alive.
  EXPECT_EQ(runtime->use_count(), 2);
  { LlamaRuntime dropped = std::move(*runtime); }
  // The last holder of the runtime is the context: it still decodes.
  EXPECT_EQ(ctx->runtime().use_count(), 1);
  EXPECT_EQ(greedy(*ctx, prompt_tokens(d.tokenizer), 16), d.chain);
}

// ---------------------------------------------------------------- runtime

void copy_libraries(const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(test::llama_runtime_dir())) {
    const std::string name = entry.path().filename().string();
    // Copies the versioned ggml and llama libraries and the base library, which the prefix
    // "libggml.v" does not match because of its hyphen. Other files of the folder, such as
    // back-end plugins, stay behind: the copies are there to be opened, not to decode.
    if (name.starts_with("libggml.v") || name.starts_with("libllama.v") || name == "libggml-base.so") {
      fs::copy_file(entry.path(), to / name);
    }
  }
}

// Flips bits in the last byte and leaves the length as it was, so a comparison of sizes cannot
// notice and only the hash does. XOR with a nonzero mask changes every value: 0x00 becomes 0x5A
// and 0x5A becomes 0x00.
void change_last_byte(const fs::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(-1, std::ios::end);
  char c = 0;
  f.get(c);
  // Reading the byte moved the position to the end, so without this seek the new byte would be
  // appended. File streams also need a seek between a read and a write.
  f.seekp(-1, std::ios::end);
  f.put(static_cast<char>(c ^ 0x5A));
}

TEST(LlamaRuntimeOpen, OpensOnlyTheInstallOrASealedStoreCopy) {
  auto dir = kavrel::testing::TempDir::create("llama-trust-");
  ASSERT_TRUE(dir.has_value());
  const fs::path data = dir->path() / "data";
  const fs::path store_copy = data / "content" / "runtime" / "llama";
  const fs::path loose_copy = dir->path() / "elsewhere";
  copy_libraries(store_copy);
  copy_libraries(loose_copy);
  // As a download leaves them: sealed, with the service's signature of the folder.
  const auto key = resources::testing::build_key_pair();
  ASSERT_TRUE(key);
  ASSERT_TRUE(resources::testing::seal_signed(store_copy, "runtime/llama-metal", "1.0.0", *key));
  const fs::path altered = dir->path() / "data" / "content" / "runtime" / "altered";
  copy_libraries(altered);
  ASSERT_TRUE(resources::testing::seal_signed(altered, "runtime/llama-metal", "1.0.0", *key));
  // The change has to come after the seal. Sealed afterwards, the folder would match its record
  // and open.
  change_last_byte(llama_ffi::library_in(altered, llama_ffi::kLlamaLibrary));

  // Both ways in are offered at once: the install by its place, and the data folder for copies
  // with a valid seal. The loose copy lies beside the data folder, not below it, so neither covers
  // it.
  RuntimeTrust trust{{test::llama_runtime_dir()}, data};
  struct Case {
    const char* name;
    fs::path folder;
    bool opens;
    std::string message_part;
  };
  const Case cases[] = {
      {"the install", test::llama_runtime_dir(), true, ""},
      {"a sealed copy in the data folder", store_copy, true, ""},
      {"a copy changed after its seal", altered, false, "sha256 mismatch"},
      {"a copy outside the install and the data folder", loose_copy, false,
       "not in the engine's install nor a sealed copy in its data folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = llama_ffi::load_runtime(c.folder, trust);
    ASSERT_EQ(runtime.has_value(), c.opens) << (runtime ? std::string{} : runtime.error().text());
    if (!runtime) {
      // Refusals for lack of trust share their kind with a missing runtime, so only the message
      // tells which rule refused the folder.
      EXPECT_EQ(runtime.error().kind(), Kind::RuntimeNotFound);
      EXPECT_NE(runtime.error().message().find(c.message_part), std::string::npos) << runtime.error().text();
    }
  }
}

TEST(LlamaRuntimeOpen, MissingLibrariesAndSymbols) {
  auto dir = kavrel::testing::TempDir::create("llama-missing-");
  ASSERT_TRUE(dir.has_value());
  const fs::path only_llama = dir->path() / "only-llama";
  fs::create_directories(only_llama);
  std::ofstream(only_llama / "libllama.so") << "not a library";
  // The parent folder is named as the install, and the runtime is opened from a folder below it,
  // so trust reaches down to subfolders.
  const RuntimeTrust trust{{dir->path()}, {}};
  auto missing_ggml = llama_ffi::load_runtime(only_llama, trust);
  ASSERT_FALSE(missing_ggml.has_value());
  EXPECT_EQ(missing_ggml.error().kind(), Kind::RuntimeNotFound);
  // The missing file is reported although the libllama.so beside it is not loadable either: both
  // files are looked for before one is opened.
  EXPECT_EQ(missing_ggml.error().message(), (only_llama / "libggml.so").string());

  std::ofstream(only_llama / "libggml.so") << "not a library either";
  auto unloadable = llama_ffi::load_runtime(only_llama, trust);
  ASSERT_FALSE(unloadable.has_value());
  EXPECT_EQ(unloadable.error().kind(), Kind::RuntimeNotFound);
  // Both files are now present and both are bad. The error names ggml, which is opened first, and
  // the loader's own text follows the colon.
  EXPECT_TRUE(unloadable.error().message().starts_with((only_llama / "libggml.so").string() + ": "))
      << unloadable.error().text();

  auto symbol = llama_ffi::bind_symbol(shared_runtime().llama_handle(), "llama_no_such_entry_point");
  ASSERT_FALSE(symbol.has_value());
  EXPECT_EQ(symbol.error().kind(), Kind::SymbolMissing);
  EXPECT_TRUE(symbol.error().text().starts_with("llama.cpp symbol missing: llama_no_such_entry_point: "))
      << symbol.error().text();
  EXPECT_TRUE(llama_ffi::bind_llama_get_embeddings_ith(shared_runtime().llama_handle()).has_value());
  EXPECT_TRUE(llama_ffi::bind_llama_sampler_sample(shared_runtime().llama_handle()).has_value());
  EXPECT_FALSE(llama_ffi::has_gpu_device(shared_runtime()));  // CPU plugins only here
  EXPECT_EQ(llama_ffi::default_threads(), llama_ffi::threads_for(kavrel::runtime::available_cores()));
}

// A quarter of the processors within 2..4, never more than half of them: ggml's workers spin
// at their barriers, and two on one core wait for the scheduler at every one.
TEST(LlamaThreads, AQuarterOfTheProcessorsWithinTwoToFourButNeverMoreThanHalf) {
  const std::pair<unsigned, std::uint32_t> rows[] = {
      {0, 2},  // unknown
      {1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 2}, {11, 2}, {12, 3}, {15, 3}, {16, 4}, {64, 4},
  };
  // Worked rows: 16 / 4 = 4 and 64 / 4 = 16 is cut to 4; 12 / 4 = 3; 8 / 4 = 2. For 3 processors
  // the lower bound of 2 gives way to the half, 3 / 2 = 1, and a single processor still gets 1. An
  // unknown count of 0 gets 2.
  for (const auto& [processors, threads] : rows) EXPECT_EQ(llama_ffi::threads_for(processors), threads) << processors;
}

TEST(LlamaLogits, ArgmaxAndLogProbabilityRules) {
  const float ties[] = {2.0F, 5.0F, 5.0F};
  // The first of equal maxima wins: indexes 1 and 2 both hold 5, and 1 is returned.
  EXPECT_EQ(logits::argmax(ties), 1);
  std::vector<float> many(10, 0.0F);
  many[7] = 1.0F;
  many[3] = 1.0F;
  // Among equal candidates the order of the list decides, not the lower id: 7 stands first and
  // wins over 3, where a search over all the logits would give 3.
  const std::int32_t later_equal[] = {7, 3};
  EXPECT_EQ(logits::argmax_among(many, later_equal).value(), 7);
  // With ten logits the valid ids are 0 to 9, so 99 and -4 are passed over. Token 7, now at 2,
  // beats the earlier 3 at 1.
  const std::int32_t later_greater[] = {3, 99, 7, -4};
  many[7] = 2.0F;
  EXPECT_EQ(logits::argmax_among(many, later_greater).value(), 7);
  // Both ids miss the range, 10 by just one. With no candidate left there is no answer to give, so
  // the result is an error and not a default id.
  const std::int32_t none_valid[] = {-1, 10};
  auto empty = logits::argmax_among(many, none_valid);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "llama.cpp call failed: argmax_among: empty candidate set");
  const float pair[] = {0.25F, 0.25F};
  // Equal logits share the probability: each of the two gets 0.5, whose logarithm is about -0.693.
  EXPECT_NEAR(logits::token_logprob(pair, 1), std::log(0.5F), 1e-6F);
  const float with_nan[] = {NAN, 1.0F, 1.0F};
  EXPECT_TRUE(std::isnan(logits::token_logprob(with_nan, 1)));  // the sum takes the NaN in
  // Index 2 lies past the end of two values. This function returns a plain float, so a bad id
  // comes back as NaN and not as an error.
  EXPECT_TRUE(std::isnan(logits::token_logprob(pair, 2)));
}

}  // namespace
}  // namespace kavrel::inference::llama
