// The stand-in's real translator: a T5 model folder (t5-small) run on the engine's
// encoder-decoder translator, so the stand-in loads, checks, tokenizes and decodes the model
// exactly as the on-device translator does.
//
// The folder is the one the engine's translator reads: encoder_model.onnx,
// decoder_model.onnx, decoder_with_past_model.onnx, tokenizer.json and config.json, whose
// task_specific_params name the pairs the model translates and the prefix of each
// ("translation_en_to_de": "translate English to German: "). A text goes through the
// translator's text path: one sentence at a time (the model drops what follows a text's first
// sentence), greedily up to kMaxNewTokens tokens each, the translations joined with spaces; the
// translator's input cap holds for each sentence, so a text longer than the cap is translated whole.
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

namespace kavrel::devcloud::t5 {

inline constexpr std::size_t kMaxNewTokens = 128;
// Threads of each ONNX Runtime session (within one run).
inline constexpr int kThreads = 2;

class Translator {
 public:
  // Loads the folder's files; the error names the file and what is wrong with it, or says that
  // the model translates nothing out of English. `log` (may be empty) receives the lines of
  // translate_or_log() below.
  static std::expected<std::shared_ptr<Translator>, std::string> load(const std::filesystem::path& dir,
                                                                      std::function<void(std::string_view)> log = {});
  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // The model's translation of `text` from `source` (empty or "auto": English) into `target`
  // (codes compared by their first subtag without regard to case: "de", "de-DE"), or why it
  // has none: a pair the model does not translate, or a run that failed.
  std::expected<std::string, std::string> translate(std::string_view text, std::string_view source,
                                                    std::string_view target) const;

  // translate(), or nothing after logging why: each refused pair is logged once, each failed
  // run every time. Thread-safe, like translate().
  std::optional<std::string> translate_or_log(std::string_view text, std::string_view source,
                                              std::string_view target) const;

  // Whether the model translates `source` into `target` (codes as translate() takes them).
  bool translates(std::string_view source, std::string_view target) const;

  // The target languages the model translates English into, e.g. "de, fr, ro".
  std::string targets() const;

 private:
  struct Impl;
  explicit Translator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::devcloud::t5
