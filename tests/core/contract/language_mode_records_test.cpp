// The engine's replies about languages, the recognition mode and the user's
// vocabulary: what reads, what is refused with which text, and the written form
// handed to the webview.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/asr_records.h"
#include "core/contract/hotword_records.h"
#include "core/contract/session_records.h"

namespace kavrel::ops::records {
namespace {

// The written text of a read record, or "error: " and the reading message.
template <class T>
std::string reread(const char* text) {
  // The type is named explicitly because it appears only in the result, where it cannot be
  // deduced.
  auto read = json::from_text<T>(text);
  if (!read) return "error: " + read.error().message;
  // Writing can fail too, so it is checked like reading. Both failures get the same prefix, and a
  // case that expects a written form fails with the message of whichever step went wrong.
  auto written = json::to_text(*read);
  return written ? *written : "error: " + written.error().message;
}

// Lets records of different types share one table: the type is hidden behind the function pointer,
// and a case holds only texts.
struct RereadCase {
  const char* name;
  // An instantiation such as `reread<AsrMode>`. Each has the same signature whatever its record
  // type, so a plain function pointer is enough.
  std::string (*reread)(const char*);
  const char* text;
  // The prefix decides what a case means: without "error: " the text must read, and its written
  // form must match to the byte, key order and number format included.
  const char* expected;  // written form, or "error: " and the message
};

// Sets all seven optional keys, the counterpart of the case that leaves them out. Two details
// should change on the way through: `reason_needed_gb` is the integer 4 and comes back as 4.0,
// because the figure is held as a floating-point number, and the second option's `order` is
// dropped.
constexpr const char* kFullMode =
    R"({"mode":"standard","configured_mode":"standard","session_tier":"standard","backend":"qwen3-asr",)"
    R"("switch_enabled":false,"switch_disabled_reason":"Not enough memory","reason_code":"vram",)"
    R"("reason_free_gb":1.5,"reason_needed_gb":4,"reason_total_gb":8.0,"reason_self_gb":0.25,"limited_mode":true,)"
    R"("available_modes":[{"id":"standard","label":"Standard","description":"Accurate","experimental":false},)"
    R"({"id":"legacy","label":"Legacy","description":"Fast","experimental":true,"order":2}]})";

// Unlike the sorted output of `to_value`, `to_text` writes the keys in an order of the record's
// own, whatever order they came in: `max_languages` is first in the first input and last in its
// output.
TEST(LanguageAndModeRecords, ReadAndWrittenBack) {
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number can hold, so the case
  // fails if the count is narrowed. Optional keys that are absent are written as null, but
  // `keep_untranslated` falls back to false and refuses an explicit null, while `translation`
  // accepts one. A repeated key is an error rather than the first or last value winning. A bad
  // entry in `available_modes` is not skipped: its error becomes that of the whole reply.
  // `created_at` is plain text, so "a" reads as well as a timestamp.
  const std::vector<RereadCase> cases = {
      {"multi-language info", reread<MultiLanguageInfo>,
       R"({"max_languages":3,"languages":["en","ja"],"engine2":true,"enabled":true,"active":false})",
       R"({"active":false,"enabled":true,"languages":["en","ja"],"engine2":true,"max_languages":3})"},
      {"max languages beyond 32 bits", reread<MultiLanguageInfo>,
       R"({"active":true,"enabled":true,"languages":[],"engine2":false,"max_languages":4294967296})",
       R"({"active":true,"enabled":true,"languages":[],"engine2":false,"max_languages":4294967296})"},
      {"max languages negative", reread<MultiLanguageInfo>,
       R"({"active":true,"enabled":true,"languages":[],"engine2":false,"max_languages":-1})",
       "error: invalid value: integer `-1`, expected usize"},
      {"multi-language info without engine2", reread<MultiLanguageInfo>,
       R"({"active":true,"enabled":true,"languages":[],"max_languages":3})", "error: missing field `engine2`"},
      {"languages as text", reread<MultiLanguageInfo>,
       R"({"active":true,"enabled":true,"languages":"en","engine2":false,"max_languages":3})",
       "error: invalid type: string \"en\", expected a sequence"},

      {"mode with every figure; an option's extra key is skipped", reread<AsrMode>, kFullMode,
       R"({"mode":"standard","configured_mode":"standard","session_tier":"standard","backend":"qwen3-asr",)"
       R"("switch_enabled":false,"switch_disabled_reason":"Not enough memory","reason_code":"vram",)"
       R"("reason_free_gb":1.5,"reason_needed_gb":4.0,"reason_total_gb":8.0,"reason_self_gb":0.25,)"
       R"("limited_mode":true,"available_modes":[{"id":"standard","label":"Standard","description":"Accurate",)"
       R"("experimental":false},{"id":"legacy","label":"Legacy","description":"Fast","experimental":true}]})"},
      {"mode without the optional seven", reread<AsrMode>,
       R"({"mode":"legacy","configured_mode":"standard","backend":"sherpa-local","switch_enabled":true,)"
       R"("limited_mode":false,"available_modes":[]})",
       R"({"mode":"legacy","configured_mode":"standard","session_tier":null,"backend":"sherpa-local",)"
       R"("switch_enabled":true,"switch_disabled_reason":null,"reason_code":null,"reason_free_gb":null,)"
       R"("reason_needed_gb":null,"reason_total_gb":null,"reason_self_gb":null,"limited_mode":false,)"
       R"("available_modes":[]})"},
      {"mode without limited_mode", reread<AsrMode>,
       R"({"mode":"legacy","configured_mode":"standard","backend":"b","switch_enabled":true,"available_modes":[]})",
       "error: missing field `limited_mode`"},
      {"switch_enabled as text", reread<AsrMode>,
       R"({"mode":"m","configured_mode":"m","backend":"b","switch_enabled":"yes","limited_mode":false,)"
       R"("available_modes":[]})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {"a figure that is text", reread<AsrMode>,
       R"({"mode":"m","configured_mode":"m","backend":"b","switch_enabled":true,"limited_mode":false,)"
       R"("reason_free_gb":"1","available_modes":[]})",
       "error: invalid type: string \"1\", expected f64"},
      {"one bad option fails the whole reply", reread<AsrMode>,
       R"({"mode":"m","configured_mode":"m","backend":"b","switch_enabled":true,"limited_mode":false,)"
       R"("available_modes":[{"id":"a","label":"A","description":"d","experimental":false},)"
       R"({"id":"b","label":"B","description":"d"}]})",
       "error: missing field `experimental`"},
      {"a repeated key", reread<AsrMode>,
       R"({"mode":"m","mode":"n","configured_mode":"m","backend":"b","switch_enabled":true,"limited_mode":false,)"
       R"("available_modes":[]})",
       "error: duplicate field `mode`"},
      {"mode that is not an object", reread<AsrMode>, "null", "error: invalid type: null, expected struct AsrMode"},

      {"word without the optional keys", reread<UserHotword>,
       R"({"id":"w1","phrase":"Raiden","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z"})",
       R"({"id":"w1","phrase":"Raiden","keep_untranslated":false,"translation":null,"translation_lang":null,)"
       R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z"})"},
      {"word with every key", reread<UserHotword>,
       R"({"id":"w2","phrase":"Kai","keep_untranslated":true,"translation":"Kai","translation_lang":"ja",)"
       R"("created_at":"a","updated_at":"b"})",
       R"({"id":"w2","phrase":"Kai","keep_untranslated":true,"translation":"Kai","translation_lang":"ja",)"
       R"("created_at":"a","updated_at":"b"})"},
      {"word with a null translation", reread<UserHotword>,
       R"({"id":"w3","phrase":"x","translation":null,"created_at":"a","updated_at":"b"})",
       R"({"id":"w3","phrase":"x","keep_untranslated":false,"translation":null,"translation_lang":null,)"
       R"("created_at":"a","updated_at":"b"})"},
      {"word without created_at", reread<UserHotword>, R"({"id":"w","phrase":"x","updated_at":"b"})",
       "error: missing field `created_at`"},
      {"keep_untranslated null", reread<UserHotword>,
       R"({"id":"w","phrase":"x","keep_untranslated":null,"created_at":"a","updated_at":"b"})",
       "error: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    // The inputs are long and much alike, so a failure is traced by the case's name.
    SCOPED_TRACE(c.name);
    // The left side is a `std::string`, so this compares characters, not the addresses of two
    // literals. EXPECT keeps going, and one run shows all the cases that differ.
    EXPECT_EQ(c.reread(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kavrel::ops::records
