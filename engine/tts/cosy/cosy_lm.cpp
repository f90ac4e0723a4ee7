/*
 * Turns text into speech tokens by running a llama.cpp context over a prefix of embedding rows and
 * then sampling one token at a time. Loading opens and checks the tables first, then the GGUF
 * model, and hands both to one object that owns the open table descriptor from then on. Both
 * generation and warm-up encode text to ids, build the prefix rows from those ids, clear the
 * context memory and decode from position 0, so no run depends on what an earlier one left in the
 * context. The voice prompt is the state that carries over between sentences: it is stored once
 * and put in front of each generated sentence. Failures travel back as LmError values, except in
 * the token count and the public warm-up, which absorb them.
 */
#include "engine/tts/cosy/cosy_lm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.h"
#include "engine/inference/ort/half_float.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/synthesis/synthesis_pacer.h"

namespace kavrel::tts::cosy {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using inference::llama::LlamaConfig;
using inference::llama::LlamaModel;

// One table row is 896 half floats, 1,792 bytes, so the row of text id 3 starts at byte 5,376.
constexpr std::size_t kRowBytes = kLmWidth * 2;
// Caps only the up-front reservation of the output vector; a longer sentence still grows past it.
constexpr std::size_t kReserveLimit = 512;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

IoError io_error(const fs::path& path, int error) {
  return IoError{path.string() + ": " + std::generic_category().message(error)};
}

std::int32_t position(std::size_t value) { return static_cast<std::int32_t>(value); }

std::vector<std::int32_t> as_llama_tokens(std::span<const std::uint32_t> tokens) {
  return {tokens.begin(), tokens.end()};
}

// The id with the largest of the first kSpeechCodebook logits; equal logits
// go to the higher id.
std::int32_t greedy_speech_token(std::span<const float> logits) {
  // Ids from kSpeechCodebook upward cannot win, so the warm-up always feeds back a real speech
  // token. An empty span yields 0.
  const std::size_t count = std::min<std::size_t>(logits.size(), kSpeechCodebook);
  std::size_t best = 0;
  for (std::size_t i = 1; i < count; ++i) {
    if (logits[i] >= logits[best]) best = i;
  }
  return static_cast<std::int32_t>(best);
}

}  // namespace

// ---------------------------------------------------------------- helpers

namespace lm {

std::vector<float> f32_rows_from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Assembling the value by shifts gives the same result on any host byte order: bytes 00 00 80
    // 3F become 0x3F800000, which is 1.0. Each byte is widened to unsigned first, so the shift by
    // 24 cannot run into a sign bit.
    const std::uint32_t bits = std::uint32_t{bytes[4 * i]} | (std::uint32_t{bytes[4 * i + 1]} << 8) |
                               (std::uint32_t{bytes[4 * i + 2]} << 16) | (std::uint32_t{bytes[4 * i + 3]} << 24);
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return out;
}

float f16_to_f32(std::uint16_t half) noexcept { return inference::half_to_float(half); }

// Only the last sentence runs decode steps; the first two exercise just the prefix decode, with a
// very short and a long text.
const WarmUpSentence kWarmUpSentences[3] = {
    {"走。", 0},
    {"我们需要在他们到达二楼之前完成包抄，注意掩护并且准备好手雷。", 0},
    {"预热一下，我们走吧。", 8},
};

}  // namespace lm

// ---------------------------------------------------------------- loading

struct CosyLm::Tables {
  asr::tokenizer::Tokenizer tokenizer;
  std::vector<float> sos;
  std::vector<float> task;
  // A plain descriptor with no destructor behind it: moving a Tables copies the number and leaves
  // it in the source, so exactly one holder must take on closing it.
  int table_fd = -1;
};

// Once the table is open, each failing path here has to close it by hand, because the caller
// receives a descriptor only on success.
std::expected<CosyLm::Tables, LmError> CosyLm::load_tables(const LmModelPaths& paths) {
  auto tokenizer = asr::tokenizer::Tokenizer::load(paths.tokenizer);
  if (!tokenizer) return std::unexpected(LmError::tokenizer(std::move(tokenizer.error())));

  const int fd = ::open(paths.embed_tokens.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LmError{io_error(paths.embed_tokens, errno)});
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(LmError{io_error(paths.embed_tokens, error)});
  }
  const auto table_size = static_cast<std::uintmax_t>(info.st_size);
  // The exact size is what lets prefix_embeddings rely on a bound check of the id alone: each id
  // below kTextTableRows then has a full row in the file.
  if (table_size != kTextTableBytes) {
    ::close(fd);
    return std::unexpected(LmError::message(fmt::format("{} is {} bytes, expected {} ({} x {} f16)",
                                                        paths.embed_tokens.string(), table_size, kTextTableBytes,
                                                        kTextTableRows, kLmWidth)));
  }

  std::ifstream file(paths.llm_embedding, std::ios::binary);
  if (!file) {
    // A stream that fails to open need not set errno, so a zero is reported as a missing file.
    const int error = errno != 0 ? errno : ENOENT;
    ::close(fd);
    return std::unexpected(LmError{io_error(paths.llm_embedding, error)});
  }
  // Read at most one byte past the expected length: enough to tell a longer file.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kLmEmbeddingBytes) + 1);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early sets only the eof and fail bits, and is expected here because the
  // buffer is one byte larger than a correct file. Only bad() means a read error; a wrong length
  // is caught below through gcount.
  if (file.bad()) {
    ::close(fd);
    return std::unexpected(LmError{io_error(paths.llm_embedding, EIO)});
  }
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (bytes.size() != kLmEmbeddingBytes) {
    std::error_code ec;
    // Reading stopped at 7,169 bytes at the latest, so the true length of a longer file has to
    // come from the file system; the count read stands in if that query fails.
    const auto length = fs::file_size(paths.llm_embedding, ec);
    ::close(fd);
    return std::unexpected(LmError::message(fmt::format("{} is {} bytes, expected {}", paths.llm_embedding.string(),
                                                        ec ? bytes.size() : length, kLmEmbeddingBytes)));
  }
  auto values = lm::f32_rows_from_bytes(bytes);
  Tables out{std::move(*tokenizer), {}, {}, fd};
  // The 7,168 bytes are 1,792 floats: the first 896 form the start row, the other 896 the task
  // row.
  out.sos.assign(values.begin(), values.begin() + kLmWidth);
  out.task.assign(values.begin() + kLmWidth, values.end());
  return out;
}

CosyLm::CosyLm(Tables tables, inference::llama::LlamaContext context, std::uint32_t context_size)
    : tokenizer_(std::move(tables.tokenizer)),
      sos_(std::move(tables.sos)),
      task_(std::move(tables.task)),
      table_fd_(tables.table_fd),
      context_(std::move(context)),
      context_size_(context_size) {}

// Written out because of the descriptor: a defaulted move would copy the number, and both
// destructors would then close the same file. The -1 left behind makes the source's destructor do
// nothing.
CosyLm::CosyLm(CosyLm&& other) noexcept
    : tokenizer_(std::move(other.tokenizer_)),
      sos_(std::move(other.sos_)),
      task_(std::move(other.task_)),
      table_fd_(std::exchange(other.table_fd_, -1)),
      prompt_text_ids_(std::move(other.prompt_text_ids_)),
      prompt_speech_(std::move(other.prompt_speech_)),
      context_(std::move(other.context_)),
      sampling_(other.sampling_),
      context_size_(other.context_size_) {}

CosyLm& CosyLm::operator=(CosyLm&& other) noexcept {
  if (this != &other) {
    // The old table must be closed before its number is overwritten; the self-assignment test
    // above keeps an object from closing the table it is about to keep.
    if (table_fd_ >= 0) ::close(table_fd_);
    tokenizer_ = std::move(other.tokenizer_);
    sos_ = std::move(other.sos_);
    task_ = std::move(other.task_);
    table_fd_ = std::exchange(other.table_fd_, -1);
    prompt_text_ids_ = std::move(other.prompt_text_ids_);
    prompt_speech_ = std::move(other.prompt_speech_);
    context_ = std::move(other.context_);
    sampling_ = other.sampling_;
    context_size_ = other.context_size_;
  }
  return *this;
}

CosyLm::~CosyLm() {
  if (table_fd_ >= 0) ::close(table_fd_);
}

std::expected<CosyLm, LmError> CosyLm::load(const inference::llama::LlamaRuntime& runtime, const LmModelPaths& paths,
                                            std::uint32_t context_size, std::int32_t gpu_layers) {
  // The tables come first, so a wrong or absent table is reported before the model load starts.
  auto tables = load_tables(paths);
  if (!tables) return std::unexpected(std::move(tables.error()));
  // Whatever fails below closes the table with this guard.
  struct FdGuard {
    // A reference to the field inside `tables`, not a copy, so the guard and that field are
    // disarmed together.
    int& fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{tables->table_fd};

  LlamaConfig config;
  config.n_ctx = context_size;
  // The batch is as large as the window, so a prefix that fits the window also fits in one batch.
  config.n_batch = context_size;
  config.n_seq_max = 1;
  config.n_gpu_layers = gpu_layers;
  // With no GPU device the layers asked for the GPU stay on the CPU too, and the
  // library's default of four threads spinning at its barriers overloads a
  // machine with fewer cores: such a load is sized as a CPU-only one.
  const bool cpu_only = gpu_layers == 0 || !inference::llama::llama_ffi::has_gpu_device(runtime);
  auto context = LlamaModel::load(runtime, paths.gguf, config, cpu_only,
                                  cpu_only ? inference::llama::llama_ffi::default_threads() : 0);
  if (!context) return std::unexpected(LmError{std::move(context.error())});
  // A refused model is freed with `context` as it goes out of scope.
  if (context->n_embd() != static_cast<std::int32_t>(kLmWidth)) {
    return std::unexpected(LmError::message(fmt::format("GGUF n_embd {} != {}", context->n_embd(), kLmWidth)));
  }
  if (context->n_vocab() != kLmVocabulary) {
    return std::unexpected(
        LmError::message(fmt::format("GGUF n_vocab {} is not a CosyVoice2 speech head", context->n_vocab())));
  }
  Tables owned = std::move(*tables);
  // The move above only copied the number, so without this the guard would close the file that
  // `owned` now refers to.
  guard.fd = -1;  // the table is the model's now
  return CosyLm{std::move(owned), std::move(*context), context_size};
}

// ---------------------------------------------------------------- text

std::expected<std::vector<std::uint32_t>, LmError> CosyLm::encode_text(std::string_view text) const {
  auto tokens = tokenizer_.encode(text);
  if (!tokens) return std::unexpected(LmError::tokenizer(std::move(tokens.error())));
  std::vector<std::uint32_t> ids;
  ids.reserve(tokens->size());
  for (const auto& token : *tokens) {
    // Checked before the narrowing cast, which would turn a negative id into a large valid-looking
    // one. Whether the id has a table row is decided later, in prefix_embeddings.
    if (token.id < 0 || token.id > std::int64_t{UINT32_MAX}) {
      return std::unexpected(LmError::tokenizer(fmt::format("token id {} is not a text id", token.id)));
    }
    ids.push_back(static_cast<std::uint32_t>(token.id));
  }
  return ids;
}

std::size_t CosyLm::text_token_count(std::string_view text) {
  auto ids = encode_text(text);
  // A failed encoding counts as 0, so the caller cannot tell it from a text without tokens.
  return ids ? ids->size() : 0;
}

std::expected<std::vector<float>, LmError> CosyLm::prefix_embeddings(std::span<const std::uint32_t> ids) const {
  std::vector<float> rows;
  rows.reserve((ids.size() + 2) * kLmWidth);
  rows.insert(rows.end(), sos_.begin(), sos_.end());
  std::uint8_t raw[kRowBytes];
  for (std::uint32_t id : ids) {
    if (id >= kTextTableRows) return std::unexpected(LmError::message(fmt::format("text id {} outside the table", id)));
    const auto offset = static_cast<off_t>(std::uint64_t{id} * kRowBytes);
    std::size_t filled = 0;
    while (filled < kRowBytes) {
      // pread takes an explicit offset and leaves the descriptor's own file position alone. It may
      // return fewer bytes than asked for, so the loop continues from `filled` until the row is
      // complete.
      const ssize_t got = ::pread(table_fd_, raw + filled, kRowBytes - filled, offset + static_cast<off_t>(filled));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(LmError{IoError::from(std::error_code(errno, std::generic_category()))});
      }
      // End of file inside a row means the file became shorter after its size was checked at load.
      if (got == 0) return std::unexpected(LmError{IoError{"failed to fill whole buffer"}});
      filled += static_cast<std::size_t>(got);
    }
    for (std::size_t i = 0; i < kLmWidth; ++i) {
      rows.push_back(lm::f16_to_f32(static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8))));
    }
  }
  rows.insert(rows.end(), task_.begin(), task_.end());
  return rows;
}

// ---------------------------------------------------------------- prompt

std::expected<void, LmError> CosyLm::set_prompt(const std::optional<VoicePrompt>& prompt) {
  if (!prompt) {
    prompt_text_ids_.clear();
    prompt_speech_.clear();
    return {};
  }
  // All checks and the encoding come before the first assignment, so a refused prompt leaves the
  // previous one fully in place, with text and speech still matching.
  for (std::uint32_t token : prompt->tokens) {
    if (token >= kSpeechCodebook) {
      return std::unexpected(LmError::message(fmt::format("prompt speech token {} outside the codebook", token)));
    }
  }
  auto ids = encode_text(prompt->text);
  if (!ids) return std::unexpected(std::move(ids.error()));
  prompt_text_ids_ = std::move(*ids);
  prompt_speech_ = prompt->tokens;
  return {};
}

// ---------------------------------------------------------------- generation

std::expected<LmOutput, LmError> CosyLm::generate(std::string_view text, ChaChaRng& rng, const TokenSink& on_token) {
  auto ids = encode_text(text);
  if (!ids) return std::unexpected(std::move(ids.error()));
  const std::size_t n = ids->size();
  // Text without tokens succeeds with an empty output and touches neither the context nor the
  // random generator.
  if (n == 0) return LmOutput{};

  // The prompt's text ids stand directly before the sentence's, inside the same pair of start and
  // task rows.
  std::vector<std::uint32_t> all_ids = prompt_text_ids_;
  all_ids.insert(all_ids.end(), ids->begin(), ids->end());
  auto rows = prefix_embeddings(all_ids);
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::size_t row_count = all_ids.size() + 2;

  const std::size_t prefix = row_count + prompt_speech_.size();
  // The comparison keeps the unsigned subtraction from wrapping when the prefix alone exceeds the
  // window.
  const std::size_t room = prefix > context_size_ ? 0 : context_size_ - prefix;
  // Length limits scale with the sentence's own ids, not the prompt's. With 10 ids, 5 prompt text
  // ids, 100 prompt speech tokens and a window of 2,048, the prefix is 17 + 100 = 117, the room
  // 1,931, the minimum 20 and the maximum 200.
  const std::size_t minimum = 2 * n;
  const std::size_t maximum = std::min(20 * n, room);
  if (minimum >= room) {
    return std::unexpected(LmError::message(
        fmt::format("{} prefix positions leave {} of the {}-position window for a {}-token sentence", prefix, room,
                    context_size_, n)));
  }

  LmOutput out;
  out.text_tokens = n;
  out.prompted = !prompt_text_ids_.empty() || !prompt_speech_.empty();
  const auto start = Clock::now();
  if (auto rc = context_.clear_memory(); !rc) return std::unexpected(LmError{std::move(rc.error())});
  if (auto rc = context_.decode_embeddings(*rows, row_count, 0, true); !rc) {
    return std::unexpected(LmError{std::move(rc.error())});
  }
  if (!prompt_speech_.empty()) {
    const auto tokens = as_llama_tokens(prompt_speech_);
    // Speech tokens continue at the position right after the last embedding row.
    if (auto rc = context_.decode_tokens(tokens, position(row_count), true); !rc) {
      return std::unexpected(LmError{std::move(rc.error())});
    }
  }
  std::size_t next_position = prefix;
  out.prefill_ms = ms_since(start);

  out.tokens.reserve(std::min(maximum, kReserveLimit));
  Pacer pacer = Pacer::begin();
  for (std::size_t step = 1;; ++step) {
    // A cancel ends the loop like a normal end: the tokens drawn so far are returned as a success.
    if (cancel::is_cancelled()) break;
    const auto step_start = Clock::now();
    auto logits = context_.logits();
    if (!logits) return std::unexpected(LmError{std::move(logits.error())});
    auto token = sample_token(*logits, out.tokens, out.tokens.size() < minimum, rng, sampling_);
    if (!token) return std::unexpected(LmError::message(std::move(token.error())));
    out.sample_ms += ms_since(step_start);
    // Tested before the sink and the push, so an end id reaches neither the listener nor the
    // output.
    if (*token >= kTokenEndOfSpeech) break;

    // The sink sees the token before it is decoded, so a decode failure can still return an error
    // after tokens were already delivered.
    if (on_token) on_token(*token);
    out.tokens.push_back(*token);
    const std::int32_t one[] = {static_cast<std::int32_t>(*token)};
    const auto decode_start = Clock::now();
    auto rc = context_.decode_tokens(one, position(next_position), true);
    out.decode_ms += ms_since(decode_start);
    if (!rc) return std::unexpected(LmError{std::move(rc.error())});
    // The pacer is charged for the whole step, including sampling and the sink. Its sleep falls
    // outside decode_ms but inside total_ms, and is reported separately as paced_ms.
    pacer.pay(Clock::now() - step_start);
    ++next_position;
    // Steps count from 1, so at most `maximum` tokens are drawn; as that is capped by the room,
    // the last position used stays inside the window.
    if (step >= maximum) break;
  }
  out.token_count = out.tokens.size();
  out.total_ms = ms_since(start);
  out.paced_ms = std::chrono::duration<double, std::milli>(pacer.slept()).count();
  return out;
}

// ---------------------------------------------------------------- warm-up

std::expected<void, LmError> CosyLm::run_warm_up() {
  // Uses neither the stored prompt nor a random generator, so warming up does not alter what later
  // sentences draw.
  for (const auto& sentence : lm::kWarmUpSentences) {
    auto ids = encode_text(sentence.text);
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto rows = prefix_embeddings(*ids);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const std::size_t row_count = ids->size() + 2;
    if (auto rc = context_.clear_memory(); !rc) return std::unexpected(LmError{std::move(rc.error())});
    if (auto rc = context_.decode_embeddings(*rows, row_count, 0, true); !rc) {
      return std::unexpected(LmError{std::move(rc.error())});
    }
    for (std::size_t step = 0; step < sentence.greedy_steps; ++step) {
      auto logits = context_.logits();
      if (!logits) return std::unexpected(LmError{std::move(logits.error())});
      const std::int32_t one[] = {greedy_speech_token(*logits)};
      // The rows fill positions 0 to row_count - 1, so step 0 lands on row_count.
      if (auto rc = context_.decode_tokens(one, position(row_count + step), true); !rc) {
        return std::unexpected(LmError{std::move(rc.error())});
      }
    }
  }
  if (auto rc = context_.clear_memory(); !rc) return std::unexpected(LmError{std::move(rc.error())});
  return {};
}

void CosyLm::warm_up() {
  const auto start = Clock::now();
  auto result = run_warm_up();
  if (result) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    KLOG_INFO("[TTS] cosy LM kernels warmed in {} ms", ms);
  } else {
    // The error stops here: a model whose warm-up failed remains usable.
    KLOG_WARN("[TTS] cosy LM warm-up failed (first sentence pays it): {}", result.error().text());
  }
}

}  // namespace kavrel::tts::cosy
