/*
 * Translates one chat line with a language model run through llama.cpp: it builds a prompt,
 * decodes it, repeatedly takes the top-scoring token, and cuts the output down to a single line.
 * Loading binds the library functions and creates the one context that every later translation
 * reuses. Each translation therefore holds a mutex for its whole run, and concurrent calls wait
 * their turn. Failures come back as text in std::expected.
 */
#include "devcloud/upgrader.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/runtime/cores.h"
#include "engine/inference/llama/llama_model.h"
#include "engine/inference/llama/llama_runtime.h"

#ifndef KAVREL_DEVCLOUD_LLAMA_DIR
#define KAVREL_DEVCLOUD_LLAMA_DIR ""
#endif

namespace kavrel::devcloud::upgrader {

namespace fs = std::filesystem;
namespace ll = kavrel::inference::llama;

namespace {

// Reduces a language code to its lower-case first part: "pt-BR" becomes "pt" and "EN_us" becomes
// "en".
std::string primary(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || c == '_') break;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The result is a view into the argument, so it is valid only as long as the text behind it.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

using TokenizeFn = std::int32_t (*)(const void* vocab, const char* text, std::int32_t text_len, std::int32_t* tokens,
                                    std::int32_t n_tokens_max, bool add_special, bool parse_special);
using TokenToPieceFn = std::int32_t (*)(const void* vocab, std::int32_t token, char* buf, std::int32_t length,
                                        std::int32_t lstrip, bool special);
using IsEogFn = bool (*)(const void* vocab, std::int32_t token);
using GetVocabFn = const void* (*)(const void* model);
using LogCallback = void (*)(int level, const char* text, void* user_data);
using LogSetFn = void (*)(LogCallback callback, void* user_data);

// llama.cpp's log is one for the process: its errors (ggml's level 4) go to the log of the
// upgrader loaded last, the rest nowhere.
std::mutex g_log_m;
// Guarded by g_log_m. Destroying an Upgrader does not clear it, so whatever the callback captures
// must outlive later library logging.
std::function<void(std::string_view)> g_log;

void quiet_log(int level, const char* text, void*) {
  constexpr int kError = 4;
  if (level != kError || text == nullptr) return;
  std::lock_guard lock(g_log_m);
  // The callback runs under g_log_m, so it must not load another upgrader, which takes the same
  // mutex.
  if (g_log) g_log(std::string("llama.cpp: ") + std::string(trim(text)));
}

}  // namespace

// The lower bound keeps the count at 1 even if no cores are reported.
std::uint32_t default_threads() { return std::clamp(runtime::available_cores(), 1U, kMaxThreads); }

// An empty result means the language is not supported; translates() relies on that. Region
// suffixes are ignored, so "de-AT" gives "German".
std::string_view language_name(std::string_view code) {
  const std::string p = primary(code);
  if (p == "en") return "English";
  if (p == "fr") return "French";
  if (p == "es") return "Spanish";
  if (p == "de") return "German";
  if (p == "it") return "Italian";
  if (p == "pt") return "Portuguese";
  return {};
}

std::string prompt(std::string_view text, std::string_view source, std::string_view target, std::string_view game) {
  const std::string_view from = language_name(source);
  const std::string_view into = language_name(target);
  std::string instruction = "You are a translator for people who play video games together. Translate the player's "
                            "chat line";
  // A source without a known name, such as "auto", is left out, so the prompt does not claim a
  // language.
  if (!from.empty()) instruction += " from " + std::string(from);
  // An unknown target appears as its raw code. translate() refuses such targets beforehand, so
  // this matters only to direct callers.
  instruction += " into " + std::string(into.empty() ? target : into) + ".";
  const std::string_view named = trim(game);
  // A blank game or the value "general" adds no sentence about a game.
  if (!named.empty() && named != "general") instruction += " The players are in the game " + std::string(named) + ".";
  instruction += " Keep names, numbers and game terms as players say them. Answer with the translation alone, on one "
                 "line.";
  // SmolLM3's own chat form with the thinking mode off: the system turn names the reasoning mode,
  // and the answer starts after an empty thought.
  std::string out = "<|im_start|>system\n## Metadata\n\nReasoning Mode: /no_think\n\n## Custom Instructions\n\n";
  out += instruction;
  out += "\n\n<|im_start|>user\n";
  out += trim(text);
  out += "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n";
  return out;
}

// Picks the answer out of raw model output: a blank line, then "Bonjour" in double quotes, then a
// note gives just Bonjour.
std::string answer_line(std::string_view generated) {
  std::string_view s = generated;
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r' || s.front() == ' ')) s.remove_prefix(1);
  // Leading line breaks are already gone, so this newline ends the first line with content instead
  // of yielding an empty one.
  if (const auto end = s.find('\n'); end != std::string_view::npos) s = s.substr(0, end);
  s = trim(s);
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    const std::string_view inner = s.substr(1, s.size() - 2);
    // Quotes come off only when they enclose the whole line. In "Go" and "stop" the inner text
    // holds the same quote mark, so that line stays as it is.
    if (inner.find(s.front()) == std::string_view::npos) s = trim(inner);
  }
  return std::string(s);
}

struct Upgrader::Impl {
  mutable std::mutex m;
  ll::LlamaContext context;
  // Belongs to the model behind `context`, so it must not be used beyond the context's life.
  const void* vocab = nullptr;
  TokenizeFn tokenize = nullptr;
  TokenToPieceFn to_piece = nullptr;
  IsEogFn is_eog = nullptr;
  std::function<void(std::string_view)> log;

  explicit Impl(ll::LlamaContext c) : context(std::move(c)) {}

  std::expected<std::vector<std::int32_t>, std::string> tokens_of(const std::string& text) const {
    // A first guess of one token per byte plus a margin of 8, which usually avoids a second call.
    std::vector<std::int32_t> out(text.size() + 8);
    // No special tokens are added, because the prompt writes its own chat markers; parsing them is
    // on, so a marker the vocabulary knows becomes its control token.
    std::int32_t n = tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                              static_cast<std::int32_t>(out.size()), false, true);
    // A negative result is the needed size negated: -40 means that 40 slots are required, so the
    // call is repeated with exactly that many.
    if (n < 0) {
      out.resize(static_cast<std::size_t>(-n));
      n = tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                   static_cast<std::int32_t>(out.size()), false, true);
    }
    if (n < 0) return std::unexpected(std::string("the prompt could not be tokenized"));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  // Uses the same negative-size convention as tokens_of when 64 bytes are too few. A piece may
  // hold only part of a UTF-8 character, so pieces make sense only once joined.
  std::string piece(std::int32_t token) const {
    char buf[64];
    const std::int32_t n = to_piece(vocab, token, buf, sizeof buf, 0, false);
    if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(-n), '\0');
    const std::int32_t m = to_piece(vocab, token, big.data(), static_cast<std::int32_t>(big.size()), 0, false);
    big.resize(m > 0 ? static_cast<std::size_t>(m) : 0);
    return big;
  }

  std::expected<std::string, std::string> generate(const std::string& prompt_text) {
    auto prompt_tokens = tokens_of(prompt_text);
    if (!prompt_tokens) return std::unexpected(prompt_tokens.error());
    // Space for the longest possible answer is reserved up front, so the loop below cannot run
    // past the context.
    if (prompt_tokens->size() + kMaxNewTokens > kContextTokens)
      return std::unexpected(std::string("the text is too long for one request"));
    // The context is reused, so the previous request's tokens must go before this prompt is placed
    // from position 0.
    if (auto cleared = context.clear_memory(); !cleared) return std::unexpected(cleared.error().text());
    if (auto fed = context.decode_tokens(*prompt_tokens, 0, true); !fed) return std::unexpected(fed.error().text());
    std::string out;
    // A prompt of 120 tokens fills positions 0 to 119, so the first generated token goes to 120.
    auto position = static_cast<std::int32_t>(prompt_tokens->size());
    // Reaching the limit is not an error; the text produced so far is returned.
    for (std::size_t i = 0; i < kMaxNewTokens; ++i) {
      auto next = context.argmax();
      if (!next) return std::unexpected(next.error().text());
      // Tested before the piece is appended, so the end marker never becomes part of the answer.
      if (is_eog(vocab, *next)) break;
      out += piece(*next);
      // The end of the first line that holds something ends the answer.
      if (const auto nl = out.find('\n'); nl != std::string::npos && !trim(out.substr(0, nl)).empty()) break;
      const std::int32_t token = *next;
      // The chosen token has to be decoded before the next argmax, which would otherwise score the
      // same state again.
      if (auto fed = context.decode_tokens(std::span(&token, 1), position++, true); !fed)
        return std::unexpected(fed.error().text());
    }
    return out;
  }
};

Upgrader::Upgrader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can destroy an Impl only where its type is complete.
Upgrader::~Upgrader() = default;

std::expected<std::shared_ptr<Upgrader>, std::string> Upgrader::load(const fs::path& dir, Options options,
                                                                     std::function<void(std::string_view)> log) {
  const fs::path model = dir / kModelFile;
  std::error_code ec;
  // The error_code overload turns a file system error into false instead of an exception, and a
  // missing model is reported before any library is loaded.
  if (!fs::is_regular_file(model, ec)) return std::unexpected(model.string() + ": no such model file");
  const fs::path runtime_dir = options.runtime_dir.empty() ? fs::path(KAVREL_DEVCLOUD_LLAMA_DIR) : options.runtime_dir;
  // The folder named here, or the build's own, is the one this process trusts.
  ll::RuntimeTrust trust;
  trust.install_dirs.push_back(runtime_dir);
  auto runtime = ll::llama_ffi::load_runtime(runtime_dir, trust);
  if (!runtime) return std::unexpected("llama.cpp runtime " + runtime_dir.string() + ": " + runtime.error().text());
  void* llama = runtime->llama_handle();
  auto log_set = ll::llama_ffi::bind_function<LogSetFn>(llama, "llama_log_set");
  auto tokenize = ll::llama_ffi::bind_function<TokenizeFn>(llama, "llama_tokenize");
  auto to_piece = ll::llama_ffi::bind_function<TokenToPieceFn>(llama, "llama_token_to_piece");
  auto is_eog = ll::llama_ffi::bind_function<IsEogFn>(llama, "llama_vocab_is_eog");
  auto get_vocab = ll::llama_ffi::bind_function<GetVocabFn>(llama, "llama_model_get_vocab");
  // The first missing function is reported. llama_log_set is not in this list because translation
  // works without it.
  for (const auto* missing : {tokenize ? nullptr : &tokenize.error(), to_piece ? nullptr : &to_piece.error(),
                              is_eog ? nullptr : &is_eog.error(), get_vocab ? nullptr : &get_vocab.error()}) {
    if (missing != nullptr) return std::unexpected("llama.cpp runtime " + runtime_dir.string() + ": " + missing->text());
  }
  if (log_set) {
    {
      std::lock_guard lock(g_log_m);
      // Copied rather than moved, since the same callback is stored in the Impl further down.
      g_log = log;
    }
    (*log_set)(quiet_log, nullptr);
  }

  ll::LlamaConfig config;
  config.n_ctx = kContextTokens;
  // A batch as large as the context lets the whole prompt go through in one decode call.
  config.n_batch = kContextTokens;
  config.n_seq_max = 1;
  const std::uint32_t threads = options.threads != 0 ? options.threads : default_threads();
  auto context = ll::LlamaModel::load(*runtime, model, config, true, threads);
  if (!context) return std::unexpected(model.string() + ": " + context.error().text());
  auto impl = std::make_unique<Impl>(std::move(*context));
  impl->vocab = (*get_vocab)(impl->context.model_handle());
  impl->tokenize = *tokenize;
  impl->to_piece = *to_piece;
  impl->is_eog = *is_eog;
  impl->log = std::move(log);
  return std::shared_ptr<Upgrader>(new Upgrader(std::move(impl)));
}

// An empty or "auto" source counts as English, so "auto" into "en" is refused, as is "en-US" into
// "en-GB".
bool Upgrader::translates(std::string_view source, std::string_view target) {
  const std::string from = source.empty() || source == "auto" ? std::string("en") : primary(source);
  const std::string into = primary(target);
  return !language_name(from).empty() && !language_name(into).empty() && from != into;
}

// Lists ordered pairs, so both directions appear and n languages give n * (n - 1) entries.
std::vector<std::pair<std::string, std::string>> Upgrader::offered_pairs() {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view from : kLanguages)
    for (std::string_view into : kLanguages)
      if (from != into) out.emplace_back(from, into);
  return out;
}

std::expected<std::string, std::string> Upgrader::translate(std::string_view text, std::string_view source,
                                                            std::string_view target, std::string_view game) const {
  if (!translates(source, target))
    return std::unexpected("the upgrader does not translate " + std::string(source.empty() ? "en" : source) +
                           " into " + std::string(target));
  if (trim(text).empty()) return std::unexpected(std::string("nothing to translate"));
  std::lock_guard lock(impl_->m);
  auto generated = impl_->generate(prompt(text, source, target, game));
  if (!generated) {
    // Only failed runs are logged, not refused pairs or blank input. The lock is still held, so
    // the callback must not translate with this same upgrader.
    if (impl_->log) impl_->log("upgrader: the run failed: " + generated.error());
    return std::unexpected(generated.error());
  }
  std::string line = answer_line(*generated);
  // Output that is blank, or just a pair of quotes, shrinks to nothing and is reported as an error
  // instead of an empty translation.
  if (line.empty()) return std::unexpected(std::string("the model answered nothing"));
  return line;
}

}  // namespace kavrel::devcloud::upgrader
