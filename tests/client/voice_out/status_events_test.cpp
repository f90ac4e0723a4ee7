// The pure voice-out functions: the status document, the engine's binding
// arguments, voice references, spoken languages, the mute state and the
// payloads of the "voice-out-" events.

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "client/voice_out/events.h"
#include "client/voice_out/mod.h"
#include "client/voice_out/status.h"

namespace kavrel::client::voice_out {
namespace {

using json::Value;

// Checks functions that turn preferences, engine reports and event payloads into the values shown
// to the user or sent to the engine. The tests are mostly tables of JSON text with the expected
// result, and need no device or running engine. Many rows hold mistyped or absent fields, which
// must fall back to a default and not fail. Where a result is compared through dump(), key order
// and number format are part of the expectation; comparing parsed values checks only the content.
TEST(VoiceOutStatus, TheDocumentReadsPreferencesEngineStatusAndCounters) {
  // Fields left unset keep their defaults, which the expected document also pins, such as voice
  // "default" and the speed.
  VoicePrefs prefs;
  prefs.enabled = true;
  prefs.device = "Kavrel Virtual Audio Cable";
  prefs.monitor = true;
  prefs.output_language = "de";
  Counters counters;
  counters.last_error = "no such device";
  // This 3 is expected twice in the document, as spoken and as streamed_clips.
  counters.spoken = 3;
  counters.skipped = 1;
  counters.passthrough_fed_ms = 1200;
  counters.passthrough_played_ms = 900;
  counters.passthrough_dropped_ms = 30;
  counters.cable_present = true;
  // "warm" must come out as engine "ready" and "validating" as "verifying". The numbers inside the
  // string lists are skipped, so 7 and 3 leave no trace. One runtime and one model entry together
  // make missing "both", with the sizes added: 63963136 + 998244352 = 1062207488.
  const Value status{{"state", "warm"},
                     {"learning", {{"progress", 0.25}, {"phase", "validating"}}},
                     {"missing", {"runtime/llama", 7, "tts/cosyvoice2"}},
                     {"local_languages", {"en", 3}},
                     {"cloud_languages", {"de", "fr"}}};
  const Value expected = Value::parse(R"({
    "cable_present": true, "cloud_languages": ["de", "fr"], "device": "Kavrel Virtual Audio Cable",
    "enabled": true, "engine": "ready", "local_languages": ["en"],
    "last_error": "no such device", "learning_phase": "verifying", "learning_progress": 0.25,
    "missing": "both", "missing_bytes": 1062207488, "missing_voice": null, "monitor_enabled": true, "monitor_suppressed": false,
    "my_voice_ready": false, "output_language": "de", "passthrough": false, "passthrough_dropped_ms": 30,
    "passthrough_fed_ms": 1200, "passthrough_played_ms": 900, "presynth_hits": 0, "presynth_misses": 0,
    "skipped": 1, "speed": 1.2999999523162842, "spoken": 3, "streamed_clips": 3, "use_my_voice": false,
    "voice": "default"})");
  const Value doc = status_doc(prefs, status, counters);
  EXPECT_EQ(doc, expected);
  // Keys in ascending byte order, and the speed in its single-precision form.
  EXPECT_EQ(doc.dump().substr(0, 22), R"({"cable_present":true,)");
  // 1.3 held as a float and widened to double prints with these digits, while a double 1.3 would
  // print as 1.3.
  EXPECT_NE(doc.dump().find(R"("speed":1.2999999523162842)"), std::string::npos);
}

TEST(VoiceOutStatus, EngineStateLearningAndMissingFilesAreReadLeniently) {
  struct Case {
    const char* name;
    const char* status;
    const char* engine;
    bool ready;
    Value progress;
    const char* phase;
    const char* missing;
    std::uint64_t bytes;
  };
  // A ready voice overrides the reported progress, so 0.2 becomes 1.0 and the phase "ready". An
  // unknown or mistyped state reads as "idle", and a missing list that is not an array counts as
  // nothing missing.
  const Case cases[] = {
      {"nothing said", "{}", "idle", false, 0.0, "listening", "nothing", 0},
      {"not an object", "[1]", "idle", false, 0.0, "listening", "nothing", 0},
      {"hot and ready", R"({"state":"hot","learning":{"ready":true,"progress":0.2}})", "ready", true, 1.0, "ready",
       "nothing", 0},
      {"loading, models missing", R"({"state":"loading","missing":["tts/cosyvoice2"]})", "loading", false, 0.0,
       "listening", "models", 998244352},
      {"failed, runtime missing", R"({"state":"failed","missing":["runtime/llama"]})", "failed", false, 0.0,
       "listening", "runtime", 63963136},
      {"the Piper voice missing", R"({"missing":["tts/piper-en-us-ljspeech"]})", "idle", false, 0.0, "listening",
       "models", 64096404},
      {"an unknown state, a mistyped list", R"({"state":"cold","missing":"runtime/llama"})", "idle", false, 0.0,
       "listening", "nothing", 0},
      {"mistyped learning", R"({"state":7,"learning":{"ready":"yes","progress":"half","phase":3}})", "idle", false,
       0.0, "listening", "nothing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value doc = status_doc(VoicePrefs{}, Value::parse(c.status), Counters{});
    EXPECT_EQ(doc["engine"], c.engine);
    EXPECT_EQ(doc["my_voice_ready"], c.ready);
    EXPECT_EQ(doc["learning_progress"], c.progress);
    EXPECT_EQ(doc["learning_phase"], c.phase);
    EXPECT_EQ(doc["missing"], c.missing);
    EXPECT_EQ(doc["missing_bytes"], c.bytes);
    // Only the Piper row expects a voice name here. The row is found by its name text, so renaming
    // it means changing this line too.
    EXPECT_EQ(doc["missing_voice"].is_string(), std::string_view(c.name) == "the Piper voice missing");
  }
}

TEST(VoiceOutStatus, BindingArgumentsAndVoiceReferences) {
  VoicePrefs prefs;
  prefs.output_language = "ja";
  prefs.voice = "my_voice";
  // The learned voice is sent as an object under "learned", and the whole text is compared so that
  // the key order counts as well.
  EXPECT_EQ(binding_args(prefs, true).dump(),
            R"({"enabled":true,"language":"ja","presynth":true,"speed":1.2999999523162842,"stream":"mic",)"
            R"("voice":{"learned":"my_voice"}})");
  // When disabled, the language and voice set above are left out altogether.
  EXPECT_EQ(binding_args(prefs, false), Value::parse(R"({"enabled":false})"));
  // With no output language chosen, the engine is told to "follow".
  EXPECT_EQ(binding_args(VoicePrefs{}, true)["language"], "follow");

  // No voice, an empty one and "default" all select the same preset. "my_voice" is the learned
  // voice, and another name passes through as a preset with its letter case unchanged.
  const std::pair<std::optional<std::string>, const char*> voices[] = {
      {std::nullopt, R"({"preset":"serena"})"}, {"", R"({"preset":"serena"})"},
      {"default", R"({"preset":"serena"})"},    {"Serena", R"({"preset":"Serena"})"},
      {"my_voice", R"({"learned":"my_voice"})"},
  };
  for (const auto& [voice, expected] : voices) EXPECT_EQ(voice_ref(voice).dump(), expected) << voice.value_or("none");
}

// Three outcomes are kept apart: a supported base language, success without a value for a blank or
// absent choice, and an error for a language that cannot be spoken.
TEST(VoiceOutStatus, OutputLanguagesReduceToTheSupportedBases) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  // The text is trimmed, cut at the first '-' or '_' and lowercased, so " en-US " gives "en". The
  // error quotes the trimmed input and not the base: " -en" has an empty base but is reported as
  // '-en', and is not treated as blank.
  const std::pair<std::optional<std::string>, Result> cases[] = {
      {std::nullopt, std::nullopt},
      {"  ", std::nullopt},
      {" en-US ", "en"},
      {"ZH_Hant", "zh"},
      {"pt", "pt"},
      {"nl", std::unexpected("voice output cannot speak 'nl'")},
      {" -en", std::unexpected("voice output cannot speak '-en'")},
  };
  for (const auto& [language, expected] : cases)
    EXPECT_EQ(normalize_output_language(language), expected) << language.value_or("none");
  EXPECT_EQ(base_lang(" PT_br"), "pt");
  // The base may be empty, so a caller has to handle that case itself.
  EXPECT_EQ(base_lang("-en"), "");
}

TEST(VoiceOutStatus, TheMicrophoneMuteStateIsReadStrictly) {
  // In an object micMuted must be the boolean true, and desktopMuted, if present, must be a
  // boolean too. In an array the first element decides, but three elements are refused. Whatever
  // does not fit reads as not muted.
  const std::pair<const char*, bool> cases[] = {
      {R"({"micMuted":true,"desktopMuted":false})", true},
      {R"({"micMuted":true,"other":1})", true},
      {"[true]", true},
      {"[false, true]", false},
      {"[true, false, true]", false},
      {R"({"micMuted":"yes"})", false},
      {R"({"desktopMuted":true})", false},
      {R"({"micMuted":true,"desktopMuted":"no"})", false},
      {"true", false},
      {"[]", false},
  };
  for (const auto& [state, muted] : cases) EXPECT_EQ(mic_muted_in(Value::parse(state)), muted) << state;
}

TEST(VoiceOutEvents, TheTextShownWhileSynthesizing) {
  const Spoken cached{"Hallo", "de"};
  struct Case {
    const char* name;
    const char* payload;
    // Chooses whether the shared cached text above is passed or no cached value at all.
    bool has_cached;
    std::optional<std::string> language;
    Spoken expected;
  };
  // Text and language are chosen separately. A string in the payload wins over the cached text.
  // The cached language wins over the output language, which is used only when the id ends in
  // "-final"; otherwise the language stays empty. So "x-final" with "fr" gives "fr", while "x-2"
  // gives "".
  const Case cases[] = {
      {"a final piece, nothing known", R"({"id":"abc-final"})", false, "de", {"", "de"}},
      {"a final piece without an output language", R"({"id":"abc-final"})", false, std::nullopt, {"", ""}},
      {"the bare suffix is no final piece", R"({"id":"final"})", false, "de", {"", ""}},
      {"text with a cached language", R"({"id":"abc","text":"Hi"})", true, "fr", {"Hi", "de"}},
      {"text of a final piece", R"({"id":"x-final","text":"Hi"})", false, "fr", {"Hi", "fr"}},
      {"text of another piece", R"({"id":"x-2","text":"Hi"})", false, "fr", {"Hi", ""}},
      {"no text, cached", R"({"id":"abc","text":5})", true, "fr", {"Hallo", "de"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events::synthesizing_text(Value::parse(c.payload), c.has_cached ? std::optional(cached) : std::nullopt,
                                        c.language),
              c.expected);
  }
}

TEST(VoiceOutEvents, LearningProgressPayloads) {
  // Ready forces progress 1.0 and phase "ready". Otherwise progress passes through without
  // clamping, so 2 stays 2.0 and -1 stays -1.0. An explicit active flag beats the phase; without
  // one, "validating" and "collecting" count as active, while "suspended" or no phase does not.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"ready":true,"progress":0.3,"phase":"idle"})",
       R"({"active":false,"phase":"ready","progress":1.0,"ready":true})"},
      {R"({"progress":2,"phase":"validating"})", R"({"active":true,"phase":"verifying","progress":2.0,"ready":false})"},
      {R"({"phase":"suspended"})", R"({"active":false,"phase":"listening","progress":0.0,"ready":false})"},
      {R"({"phase":"idle","active":true,"progress":-1})",
       R"({"active":true,"phase":"listening","progress":-1.0,"ready":false})"},
      {"{}", R"({"active":false,"phase":"listening","progress":0.0,"ready":false})"},
      {R"({"phase":"collecting"})", R"({"active":true,"phase":"listening","progress":0.0,"ready":false})"},
  };
  // Comparing the text also checks that progress is written as a floating-point number, even when
  // the payload held an integer.
  for (const auto& [payload, expected] : cases) EXPECT_EQ(events::learning(Value::parse(payload)).dump(), expected);
}

TEST(VoiceOutEvents, LanguagesOfTheEnginesReports) {
  EXPECT_EQ(events::primary_language(" fr-FR "), "fr");
  EXPECT_EQ(events::primary_language("ZH_hant"), "zh");
  // An empty base gives no value here, whereas base_lang returns an empty string for such input.
  EXPECT_EQ(events::primary_language("-x"), std::nullopt);
  // The language counts only when the reason is "language"; with another reason, or a lang that is
  // not a string, there is none.
  EXPECT_EQ(events::preset_language(Value::parse(R"({"reason":"language","lang":"Ja-JP"})")), "ja");
  EXPECT_EQ(events::preset_language(Value::parse(R"({"reason":"voice","lang":"ja"})")), std::nullopt);
  EXPECT_EQ(events::preset_language(Value::parse(R"({"reason":"language","lang":7})")), std::nullopt);
  // This report needs no reason field, and a payload that is not an object gives no language.
  EXPECT_EQ(events::unavailable_language(Value::parse(R"({"lang":"fr-FR"})")), "fr");
  EXPECT_EQ(events::unavailable_language(Value::parse("[]")), std::nullopt);
  // Duration comes before delay in the arguments, but the keys are written in sorted order. The
  // two differing numbers would reveal a swap.
  EXPECT_EQ(events::speaking("Hi", "en", 1200, 35).dump(), R"({"delayMs":35,"durationMs":1200,"lang":"en","text":"Hi"})");
  EXPECT_EQ(events::other_engine_files_request().dump(), R"({"resource_id":"tts/qwen3-tts-0_6b"})");
}

}  // namespace
}  // namespace kavrel::client::voice_out
