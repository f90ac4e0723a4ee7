/*
 * Converts Chinese text between Simplified and Traditional and decides which direction a text
 * needs. Public functions map a language code to a script class, test for Han characters, and only
 * then ask a lazily built OpenCC converter, so other text costs no converter build. Detection runs
 * both conversions and compares how much each changes. Result texts take their direction from
 * process-wide atomics, so the session's sides and the recognition hint must be stored before
 * results that depend on them are converted.
 */
#include "engine/zh_script/zh_script.h"

#include <opencc.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/text/utf8.h"

namespace kavrel::zh_script {
namespace {

// Side bytes and hint: 0 means none.
std::atomic<std::uint8_t> g_side[2] = {0, 0};
// Uses the same coding as the side bytes, 1 Simplified and 2 Traditional, so both are tested
// against 2.
std::atomic<std::uint8_t> g_hint{0};

// The next character of UTF-8 text at `i`, advancing `i`; a byte that does
// not start a well-formed sequence counts as one character of its own value.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  if (const auto c = text::decode_utf8_at(s, i)) {
    i += c->length;
    return c->code_point;
  }
  // Such a value is at most 0xFF, far below the first Han block, so a malformed byte never passes
  // for Han. The step of one byte also guarantees that callers' loops end.
  return static_cast<unsigned char>(s[i++]);
}

bool is_han(char32_t c) noexcept {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F);
}

// Characters at the same position that differ, up to the end of the shorter text.
std::size_t differing_chars(std::string_view a, std::string_view b) noexcept {
  // Each text has its own index because characters at the same position can differ in byte length.
  // Comparing "漢字" with "汉字" gives 1.
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t count = 0;
  while (i < a.size() && j < b.size()) {
    if (next_code_point(a, i) != next_code_point(b, j)) ++count;
  }
  return count;
}

std::uint8_t side_byte(ScriptClass c) noexcept {
  // The shift by one frees 0 for "not Chinese": Simplified (0) becomes 1 and Traditional (1)
  // becomes 2.
  return c == ScriptClass::NotChinese ? 0 : static_cast<std::uint8_t>(1 + static_cast<std::uint8_t>(c));
}

}  // namespace

ScriptClass script_class_of(std::string_view language_code) noexcept {
  const auto script = lang::script_of_code(language_code);
  if (!script) return ScriptClass::NotChinese;
  return *script == lang::ZhScript::Traditional ? ScriptClass::Traditional : ScriptClass::Simplified;
}

std::unique_ptr<ScriptConverter> ScriptConverter::open(const std::string& config, std::string& error) {
  // OpenCC keeps its last error in one unguarded process-wide string: builds
  // of different converters take turns so each reads its own error.
  static std::mutex build_lock;
  const std::lock_guard lock(build_lock);
  opencc_t handle = opencc_open(config.c_str());
  // OpenCC reports a failed open as -1 cast to the handle type, not as null.
  if (handle == reinterpret_cast<opencc_t>(-1)) {
    const char* text = opencc_error();
    error = text != nullptr ? text : "unknown error";
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it. From here the object owns
  // the handle and closes it in its destructor.
  return std::unique_ptr<ScriptConverter>(new ScriptConverter(handle));
}

ScriptConverter::~ScriptConverter() { opencc_close(static_cast<opencc_t>(handle_)); }

void ScriptConverter::append_converted(std::string& out, std::string_view run) const {
  // The run is passed with its length because a string_view is not NUL-terminated. The result is a
  // separate buffer that has to be released with OpenCC's own free function.
  char* converted = opencc_convert_utf8(static_cast<opencc_t>(handle_), run.data(), run.size());
  if (converted == nullptr) {
    out.append(run);
    return;
  }
  out.append(converted);
  opencc_convert_utf8_free(converted);
}

std::string ScriptConverter::convert(std::string_view text) const {
  // OpenCC ends its output at the first NUL and refuses malformed UTF-8 (and
  // records that refusal in a string shared by all threads), so it is handed
  // only runs of well-formed text without NUL; the bytes between runs are
  // copied as they are.
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // Each pass converts one run, then copies the single byte that stopped it, so it always
  // advances. For "漢", NUL, "字" the first pass converts 3 bytes and copies the NUL, and the second
  // converts the last 3 bytes.
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\0') {
      const auto c = text::decode_utf8_at(text, end);
      if (!c) break;
      end += c->length;
    }
    if (end > start) append_converted(out, text.substr(start, end - start));
    if (end < text.size()) out.push_back(text[end++]);
    start = end;
  }
  return out;
}

const ScriptConverter* LazyConverter::get() {
  // Concurrent first callers wait here until the build is over. A null result also completes the
  // once flag, so a failure is neither retried nor logged again, and converter_ can be read
  // afterwards without a lock.
  std::call_once(once_, [this] {
    std::string error;
    converter_ = ScriptConverter::open(config_, error);
    if (!converter_) log::warn("[ZH-SCRIPT] OpenCC init failed, conversion disabled: {}", error);
  });
  return converter_.get();
}

Converters& process_converters() {
  // Constructing the pair only stores the configuration names; OpenCC is opened on the first get()
  // of each converter.
  static Converters converters;
  return converters;
}

bool has_han(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII never holds Han: skip it without decoding.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (is_han(next_code_point(text, i))) return true;
  }
  return false;
}

std::string convert_han(std::string text, LazyConverter& converter) {
  // Tested before get(), which would otherwise build the converter for text that has nothing to
  // convert.
  if (!has_han(text)) return text;
  const ScriptConverter* c = converter.get();
  if (c == nullptr) return text;
  std::string converted = c->convert(text);
  if (converted == text) return text;
  return converted;
}

Detected detect_script(std::string_view text, Converters& converters) {
  if (!has_han(text)) return Detected::Undetermined;
  const std::string input(text);
  const std::string simplified = convert_han(input, converters.to_simplified);
  const std::string traditional = convert_han(input, converters.to_traditional);
  // For "漢字" the Simplified conversion changes 1 character and the Traditional one 0, so the text
  // is Traditional. An absent converter returns its input and counts as 0 changes.
  const std::size_t to_simplified = differing_chars(input, simplified);
  const std::size_t to_traditional = differing_chars(input, traditional);
  if (to_simplified > to_traditional) return Detected::Traditional;
  if (to_simplified < to_traditional) return Detected::Simplified;
  return Detected::Undetermined;
}

std::string convert_for_language(std::string text, std::string_view target_language, Converters& converters) {
  switch (script_class_of(target_language)) {
    case ScriptClass::NotChinese: return text;
    case ScriptClass::Simplified: return convert_han(std::move(text), converters.to_simplified);
    case ScriptClass::Traditional:
      // Detection goes by majority, so a text with 5 characters changed by to_simplified and 1 by
      // to_traditional is returned whole, that 1 character included. Undetermined text is still
      // converted.
      if (detect_script(text, converters) == Detected::Traditional) return text;
      return convert_han(std::move(text), converters.to_traditional);
  }
  return text;
}

std::string ensure_traditional(std::string text, std::string_view target_language, Converters& converters) {
  // Unlike convert_for_language, a Simplified target leaves the text alone here.
  if (script_class_of(target_language) != ScriptClass::Traditional) return text;
  if (detect_script(text, converters) == Detected::Traditional) return text;
  return convert_han(std::move(text), converters.to_traditional);
}

ScriptClass store_side_scripts(std::string_view first_language, std::string_view second_language) {
  const ScriptClass second = script_class_of(second_language);
  // For "en" and "zh-TW" the sides become 0 and 2, and Traditional is returned.
  g_side[0].store(side_byte(script_class_of(first_language)));
  g_side[1].store(side_byte(second));
  return second;
}

// The range test comes first, so an index above 1 gives false without touching the array.
bool side_is_traditional(std::size_t side) noexcept { return side < 2 && g_side[side].load() == 2; }

void store_recognition_hint(std::uint8_t hint) noexcept { g_hint.store(hint <= 2 ? hint : 0); }

void convert_result_texts(const ResultTexts& r, Converters& converters) {
  if (script_class_of(r.original_language) == ScriptClass::NotChinese) return;

  bool traditional = false;
  const ScriptClass target = script_class_of(r.target_language);
  const std::uint8_t hint = g_hint.load();
  // A bypass whose target is not Chinese falls through to the hint and then to the side. A side
  // byte of 0 gives false below, so Simplified is the default.
  if (r.same_language_bypass && target != ScriptClass::NotChinese) {
    traditional = target == ScriptClass::Traditional;
  } else if (hint != 0) {
    traditional = hint == 2;
  } else {
    traditional = g_side[r.from_microphone ? 0 : 1].load() == 2;
  }

  // Compared before either text is changed; once the original is replaced, an untranslated result
  // would no longer look equal.
  const bool untranslated = r.translated_text == r.original_text;
  LazyConverter& converter = traditional ? converters.to_traditional : converters.to_simplified;
  if (!has_han(r.original_text)) return;
  std::string converted = convert_han(r.original_text, converter);
  if (converted == r.original_text) return;
  // Copied before the move on the next line empties the converted text.
  if (untranslated) r.translated_text = converted;
  r.original_text = std::move(converted);
}

}  // namespace kavrel::zh_script
