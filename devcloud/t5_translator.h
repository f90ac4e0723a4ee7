// The stand-in's real translators: T5 model folders (t5-small out of English, a FLAN-T5 into
// English) run on the engine's encoder-decoder translator, so the stand-in loads, checks,
// tokenizes and decodes each model exactly as the on-device translator does.
//
// Each folder is one the engine's translator reads: encoder and decoders, tokenizer.json and
// config.json, whose task_specific_params name the pairs the model translates and the prefix of
// each ("translation_en_to_de": "translate English to German: "), read by the engine's own
// mt::pairs::served_pairs, so the stand-in and the on-device service serve the same pairs of a
// folder. A pair goes to the first folder that translates it; a pair the engine offers through English (mt::pairs) and no folder
// translates directly goes into English with one and out of it with another. A text goes
// through the translator's text path: one sentence at a time (the model drops what follows a
// text's first sentence), greedily up to kMaxNewTokens tokens each, the translations joined with
// spaces; the translator's input cap holds for each sentence, so a text longer than the cap is
// translated whole.
// ONNX Runtime is the process's one runtime: the copy already loaded (sherpa-onnx's), else
// $ORT_DYLIB_PATH, else the build's copy beside sherpa-onnx, loaded on the first load().
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::devcloud::t5 {

inline constexpr std::size_t kMaxNewTokens = 128;
// Threads of each ONNX Runtime session (within one run).
inline constexpr int kThreads = 2;

// A translation with how sure the models are of it (0 to 1, text::translation_confidence(); the
// least of both models' through English).
struct Scored {
  std::string text;
  float confidence = 1.0F;
};

class Translator {
 public:
  // Loads the folders' files; the error names the file and what is wrong with it, or says that
  // a model translates nothing. `log` (may be empty) receives the lines of translate_or_log()
  // below.
  static std::expected<std::shared_ptr<Translator>, std::string> load(const std::vector<std::filesystem::path>& dirs,
                                                                      std::function<void(std::string_view)> log = {});
  static std::expected<std::shared_ptr<Translator>, std::string> load(const std::filesystem::path& dir,
                                                                      std::function<void(std::string_view)> log = {});
  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // The models' translation of `text` from `source` (empty or "auto": English) into `target`
  // (codes compared by their first subtag without regard to case: "de", "de-DE"), or why it
  // has none: a pair no model translates, or a run that failed.
  std::expected<std::string, std::string> translate(std::string_view text, std::string_view source,
                                                    std::string_view target) const;
  // translate(), with how sure the models are.
  std::expected<Scored, std::string> translate_scored(std::string_view text, std::string_view source,
                                                      std::string_view target) const;

  // translate(), its failure logged: each refused pair once, each failed run every time.
  // Thread-safe, like translate().
  std::expected<std::string, std::string> translate_or_log(std::string_view text, std::string_view source,
                                                           std::string_view target) const;
  std::expected<Scored, std::string> translate_scored_or_log(std::string_view text, std::string_view source,
                                                             std::string_view target) const;

  // Whether the models translate `source` into `target` (codes as translate() takes them).
  bool translates(std::string_view source, std::string_view target) const;

  // The target languages the models translate English into, e.g. "de, fr, ro".
  std::string targets() const;
  // The pairs the models translate directly, e.g. "en>de, en>fr, de>en".
  std::string pairs() const;
  // Every pair translate() takes, directly or through English, by the models' codes, in order.
  std::vector<std::pair<std::string, std::string>> offered_pairs() const;

 private:
  struct Impl;
  explicit Translator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::devcloud::t5
