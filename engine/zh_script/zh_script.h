#pragma once
// Chinese script conversion: every Chinese text the engine shows is turned
// into the script of the language it is meant for (Simplified for "zh",
// Traditional for "zh-Hant", "zh-TW" and the like).
//
// Conversion uses two OpenCC configurations, each built once per process on
// first use: "t2s.json" (Traditional to Simplified) and "s2tw.json"
// (Simplified to Traditional, Taiwan standard). A converter that cannot be
// built is logged once and stays absent; conversion never fails: an absent
// converter, a text without Han characters or a non-Chinese target all give
// the input back unchanged. Texts are taken by value and handed back moved
// when nothing changes, so an unchanged text is never copied.

#include <utility>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kavrel::zh_script {

// The script class of a language code.
enum class ScriptClass : std::uint8_t { Simplified = 0, Traditional = 1, NotChinese = 2 };
ScriptClass script_class_of(std::string_view language_code) noexcept;

enum class Detected { Simplified, Traditional, Undetermined };

// One OpenCC conversion, opened from a configuration file name (a bare name
// is looked up in OpenCC's data folder).
class ScriptConverter {
 public:
  // The error is OpenCC's text.
  static std::unique_ptr<ScriptConverter> open(const std::string& config, std::string& error);
  ~ScriptConverter();
  ScriptConverter(const ScriptConverter&) = delete;
  ScriptConverter& operator=(const ScriptConverter&) = delete;

  // The converted text. NUL characters and bytes that are not well-formed
  // UTF-8 are kept as they are, and the text around them is converted.
  std::string convert(std::string_view text) const;

 private:
  explicit ScriptConverter(void* handle) : handle_(handle) {}
  // Appends OpenCC's conversion of a well-formed run without NUL (the run
  // itself should OpenCC refuse it).
  void append_converted(std::string& out, std::string_view run) const;
  void* handle_;
};

// A converter built on first use, once; a failed build logs
// "[ZH-SCRIPT] OpenCC init failed, conversion disabled: {error}" at warn
// level and leaves the converter absent for good.
class LazyConverter {
 public:
  explicit LazyConverter(std::string config) : config_(std::move(config)) {}
  const ScriptConverter* get();

 private:
  std::string config_;
  std::once_flag once_;
  std::unique_ptr<ScriptConverter> converter_;
};

// The two conversions. The process has one pair (process_converters());
// tests may build their own from other configurations.
struct Converters {
  LazyConverter to_simplified{"t2s.json"};
  LazyConverter to_traditional{"s2tw.json"};
};
Converters& process_converters();

// Whether the text holds a character of the Han blocks (U+3400-4DBF,
// U+4E00-9FFF, U+F900-FAFF, U+20000-2FA1F).
bool has_han(std::string_view text) noexcept;

// The text converted; the same text when it holds no Han character, the
// converter is absent or conversion changes nothing. Builds nothing for a
// text without Han characters.
std::string convert_han(std::string text, LazyConverter& converter);

// Which script the text is written in: the script whose converter changes
// fewer characters of it. Texts without Han characters, and texts that both
// converters change equally (also not at all), are undetermined.
Detected detect_script(std::string_view text, Converters& converters = process_converters());

// The text in the script of `target_language`: unchanged for a non-Chinese
// target; converted to Simplified for a Simplified target; for a Traditional
// target unchanged when already detected as Traditional, else converted.
std::string convert_for_language(std::string text, std::string_view target_language,
                                 Converters& converters = process_converters());

// Converted to Traditional only when the target is Traditional and the text
// is not detected as Traditional; otherwise unchanged.
std::string ensure_traditional(std::string text, std::string_view target_language,
                               Converters& converters = process_converters());

// The session's languages as side bytes: 0 when not Chinese, else 1 + the
// script class. Side 0 serves microphone results, side 1 every other source.
// Returns the script class of the second language.
ScriptClass store_side_scripts(std::string_view first_language, std::string_view second_language);
// Whether the stored language of side 0 or 1 is Traditional Chinese.
bool side_is_traditional(std::size_t side) noexcept;

// The recognition script hint of multi-language recognition: 0 none,
// 1 Simplified, 2 Traditional (other values count as none).
void store_recognition_hint(std::uint8_t hint) noexcept;

// One result's texts, just before it is emitted: when its original language
// is Chinese, the original text is put into the chosen script (the target's
// script for a same-language bypass into Chinese, else the recognition hint
// when set, else the side of the result's source: side 0 for the microphone);
// an untranslated result (translated text equal to the original) gets the
// converted text as its translation too.
struct ResultTexts {
  std::string& original_text;
  std::string& translated_text;
  std::string_view original_language;
  std::string_view target_language;
  bool same_language_bypass = false;
  bool from_microphone = false;
};
void convert_result_texts(const ResultTexts& result, Converters& converters = process_converters());

}  // namespace kavrel::zh_script
