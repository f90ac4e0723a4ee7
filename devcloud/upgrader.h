// The stand-in's upgrader: a SmolLM3 GGUF file (scripts/model_convert/smollm3_gguf.py) run on the
// llama.cpp build the engine binds, answering the upgrade route with a better translation than
// the first one and translating, for the first answer too, the pairs among its six languages that
// no T5 translator serves.
//
// Its prompt is a translator's instruction naming the two languages and, when the request names
// a game, the game; the model's thinking mode is off. Decoding is greedy and stops at the end of
// the first line (or the end of the model's turn). One context serves every request in turn.
//
// llama.cpp is opened at run time from the runtime folder given (the build's own by default) and
// bound by name, as the engine binds it; the stand-in never includes its headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::devcloud::upgrader {

// The languages SmolLM3 was trained on, as the primary subtags the routes compare.
inline constexpr std::string_view kLanguages[] = {"en", "fr", "es", "de", "it", "pt"};
// The model file inside the folder.
inline constexpr std::string_view kModelFile = "model.gguf";
// At most this many tokens of one answer (a chat line's translation is far shorter).
inline constexpr std::size_t kMaxNewTokens = 160;
// Tokens of one request's prompt and answer together.
inline constexpr std::uint32_t kContextTokens = 1024;

// The English name of a language code's primary subtag among kLanguages ("de-DE" is "German"),
// empty for any other.
std::string_view language_name(std::string_view code);

// The whole prompt of one request in SmolLM3's chat form, its thinking mode off: `source` and
// `target` are codes (an empty or "auto" source: the language is not named); `game` the game the
// request names (empty or "general": none).
std::string prompt(std::string_view text, std::string_view source, std::string_view target, std::string_view game);

// The translation in the model's answer: its first line, trimmed; a pair of quotation marks that
// the model put around the whole of it is taken off.
std::string answer_line(std::string_view generated);

// Decoding threads: the processors this process may run on, at most kMaxThreads. The stand-in
// stands for the service's own machines: it takes the processors it is given (make run starts
// it only where the computer has twice as many, see scripts/make-catalogue), unlike the
// engine's decoders, which leave room for the game.
inline constexpr std::uint32_t kMaxThreads = 4;
std::uint32_t default_threads();

struct Options {
  // The folder holding libllama and libggml (the build's copy when empty).
  std::filesystem::path runtime_dir;
  // Decoding threads (default_threads() when 0).
  std::uint32_t threads = 0;
};

class Upgrader {
 public:
  // Loads `dir`/model.gguf; the error names the file or the library and what went wrong. `log`
  // (may be empty) receives a line per failed run.
  static std::expected<std::shared_ptr<Upgrader>, std::string> load(const std::filesystem::path& dir,
                                                                    Options options = {},
                                                                    std::function<void(std::string_view)> log = {});
  ~Upgrader();
  Upgrader(const Upgrader&) = delete;
  Upgrader& operator=(const Upgrader&) = delete;

  // Whether `source` (empty or "auto": English) and `target` are two different languages of
  // kLanguages.
  static bool translates(std::string_view source, std::string_view target);

  // The model's translation of `text`, or why there is none (a pair it does not translate, a
  // failed run, an empty answer). Requests take turns on the one context.
  std::expected<std::string, std::string> translate(std::string_view text, std::string_view source,
                                                    std::string_view target, std::string_view game = {}) const;

  // Every pair translates() takes, English first.
  static std::vector<std::pair<std::string, std::string>> offered_pairs();

 private:
  struct Impl;
  explicit Upgrader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::devcloud::upgrader
