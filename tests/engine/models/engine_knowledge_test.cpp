// What "engine.status" and the "models." operations know: the status document,
// the capability list, the resources of each capability, the local model word
// and whether a stored folder holds anything.

#include "engine/models/engine_knowledge.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/models/roles.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::models {
namespace {

using json::Value;
using Strings = std::vector<std::string>;

// The given order is kept and later duplicates are dropped. One unknown entry refuses the whole
// list, even after a good one: {"speech", "video", "ocr"} fails and names just "video", the first
// it meets. Names are compared with case, so "Speech" is unknown, and an empty string is an
// unknown entry too, unlike an empty list, which falls back to speech.
TEST(Capabilities, FirstOccurrencesInOrderAndTheFirstUnknownEntryRefused) {
  const struct {
    Strings given;
    Strings expected;  // empty: refused
    std::string message;
  } cases[] = {
      {{}, {"speech"}, ""},
      {{"voice", "speech", "voice"}, {"voice", "speech"}, ""},
      {{"speech", "speech", "text"}, {"speech", "text"}, ""},
      {{"screen", "text", "voice", "speech"}, {"screen", "text", "voice", "speech"}, ""},
      {{"Speech"}, {}, "unknown capability 'Speech' (speech|text|screen|voice)"},
      {{"speech", "video", "ocr"}, {}, "unknown capability 'video' (speech|text|screen|voice)"},
      {{""}, {}, "unknown capability '' (speech|text|screen|voice)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    const auto parsed = parse_capabilities(c.given);
    // An empty list can mark a refusal because no accepted input yields one: even an empty request
    // gives {"speech"}.
    if (c.expected.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().code(), ops::OpErrorCode::InvalidArgs);
      EXPECT_EQ(parsed.error().message(), c.message);
      // The refusal has no structured detail, so a caller finds the bad entry in the message
      // alone.
      EXPECT_EQ(parsed.error().detail(), nullptr);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, c.expected);
    }
  }
}

// Speech picks a recognizer per language, screen adds one Cyrillic model when a language calls for
// it, and voice gives a fixed pair. Both "-" and "_" end the primary code, so "en-US" reads as en
// and "zh_Hant" as zh.
TEST(Capabilities, ResourcesOfEachCapability) {
  // These two appear in each speech row whatever the languages are, even when none is given or
  // none has a recognizer of its own.
  const std::string encoder = "asr/qwen3-asr-0_6b-encoder-v1";
  const std::string segmenter = "segmenters/sat-3l-sm";
  const struct {
    const char* capability;
    Strings languages;
    // Compared as a whole list, so order and duplicates count. Sorting by id puts
    // "asr/fast-conformer-de-int8" before the encoder and "asr/zipformer-en" after it. An empty
    // list is the answer both for "text", which is a known capability, and for "video", which is
    // not, so the result cannot be used to tell whether a capability exists.
    Strings expected;
  } cases[] = {
      {"speech", {}, {encoder, segmenter}},
      // Primary codes, case ignored, one model each, sorted; nothing for a language without a row.
      {"speech", {"en-US", "EN", "pt"}, {encoder, "asr/zipformer-en", segmenter}},
      {"speech", {"en-US", "DE", "pt"}, {"asr/fast-conformer-de-int8", encoder, "asr/zipformer-en", segmenter}},
      {"speech", {"zh_Hant", "fa-IR", "ko"}, {"asr/fast-conformer-fa-int8", encoder, "asr/zipformer-zh", segmenter}},
      // A tag whose primary code is empty names no language.
      {"speech", {"-en"}, {encoder, segmenter}},
      {"screen", {"ru"}, {"runtime/paddleocr-cyrillic-v5", "runtime/paddleocr-v6-small"}},
      {"screen", {"de"}, {"runtime/paddleocr-v6-small"}},
      {"screen", {"en", "uk-UA", "kk", "sr_Latn"}, {"runtime/paddleocr-cyrillic-v5", "runtime/paddleocr-v6-small"}},
      // The Cyrillic test compares the code exactly.
      {"screen", {"UK"}, {"runtime/paddleocr-v6-small"}},
      {"voice", {"en"}, {"runtime/llama-vulkan-tts", "tts/cosyvoice2-0_5b"}},
      {"text", {"en", "de", "ru"}, {}},
      {"video", {"en"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capability) + " " + ::testing::PrintToString(c.languages));
    EXPECT_EQ(resources_for(c.capability, c.languages), c.expected);
  }
}

// Asks for one language at a time, so a lost or wrong row in the recognizer table is reported with
// its language code.
TEST(Capabilities, EveryLanguageOfTheRecognizerTableHasItsStandardModel) {
  const struct {
    const char* language;
    const char* model;
  } rows[] = {
      {"en", "asr/zipformer-en"},           {"zh", "asr/zipformer-zh"},           {"ja", "asr/zipformer-ja"},
      {"ru", "asr/zipformer-ru"},           {"vi", "asr/zipformer-vi"},           {"de", "asr/fast-conformer-de-int8"},
      {"es", "asr/fast-conformer-es-int8"}, {"fr", "asr/fast-conformer-fr-int8"}, {"it", "asr/fast-conformer-it-int8"},
      {"pl", "asr/fast-conformer-pl-int8"}, {"nl", "asr/fast-conformer-nl-int8"}, {"be", "asr/fast-conformer-be-int8"},
      {"uk", "asr/fast-conformer-uk-int8"}, {"hr", "asr/fast-conformer-hr-int8"}, {"hy", "asr/fast-conformer-hy-int8"},
      {"ka", "asr/fast-conformer-ka-int8"}, {"ar", "asr/fast-conformer-ar-int8"}, {"fa", "asr/fast-conformer-fa-int8"},
  };
  for (const auto& row : rows) {
    const auto ids = resources_for("speech", Strings{row.language});
    // Three ids are the encoder, the segmenter and one recognizer. A language without a row would
    // give two, and the trace names it.
    ASSERT_EQ(ids.size(), 3u) << row.language;
    // Searches the list instead of using a fixed index, because the recognizer's place depends on
    // its name: index 0 for the fast-conformer ids, index 1 for the zipformer ones.
    EXPECT_NE(std::ranges::find(ids, std::string(row.model)), ids.end()) << row.language;
  }
}

// Each row feeds in an assist report and a model report and compares one member of the result, so
// a row says nothing about the other members. The shape of the whole document is checked in the
// next test.
TEST(EngineStatus, TheDocumentFromTheTwoReports) {
  // A null report has no members, so what depends on it takes its fallback. Rows pass it for the
  // report they are not about.
  const Value none = nullptr;
  // The placement preference is settled in steps. Unless enabled is the boolean true the answer is
  // local, even with a cloud start. When it is true, a default start gives auto, and a cloud start
  // gives cloud if cloud_audio.choice is cloud and hybrid if that choice is absent.
  const struct {
    const char* name;
    // The JSON library turns a braced list into an object when each element is a pair that starts
    // with a string, so {{"enabled", true}} is an object with one member. The last row passes an
    // empty array instead, which is read like a report without members.
    Value assist;
    // A value of the wrong type is not handled alike everywhere: an active placement of 3 reads as
    // local, a reason of 4 reads as null, and a low_capability of 1 still limits the device but
    // leaves its reason null.
    Value model;
    const char* pointer;  // the member compared
    // Reasons are translated, and a text outside the table becomes "other", as "disk" and "tired"
    // do. Cloud members are copied unchanged, so even the text "maybe" comes through. For the
    // device, an incapable cloud audio goes first: "busy_cpu" together with "integrated" gives
    // "integrated_gpu", while incapable set to false lets "busy_gpu" stand.
    Value expected;
  } cases[] = {
      // Placement preference.
      {"assist disabled", {{"enabled", false}, {"start_preference", "cloud"}}, none, "/placement/preference", "local"},
      {"enabled as a text is not true", {{"enabled", "true"}}, none, "/placement/preference", "local"},
      {"enabled, default start", {{"enabled", true}, {"start_preference", "default"}}, none, "/placement/preference",
       "auto"},
      {"cloud start, cloud audio chosen",
       {{"enabled", true}, {"start_preference", "cloud"}, {"cloud_audio", {{"choice", "cloud"}}}}, none,
       "/placement/preference", "cloud"},
      {"cloud start, no cloud audio", {{"enabled", true}, {"start_preference", "cloud"}}, none,
       "/placement/preference", "hybrid"},
      // Quality.
      {"base preference", none, {{"preference", "base"}}, "/quality/preference", "standard"},
      {"no preference", none, none, "/quality/preference", "high"},
      {"large model active", none, {{"active", {{"model", "qwen3-asr-1.7b"}}}}, "/quality/active", "high"},
      {"small model active", none, {{"active", {{"model", "qwen3-asr-0.6b"}}}}, "/quality/active", "standard"},
      {"no active model", none, {{"preference", "auto"}}, "/quality/active", nullptr},
      {"no active model: no active placement", none, {{"preference", "auto"}}, "/placement/active", nullptr},
      {"active split", none, {{"active", {{"placement", "split"}}}}, "/placement/active", "hybrid"},
      {"active cloud audio", none, {{"active", {{"placement", "cloud_audio"}}}}, "/placement/active", "cloud"},
      {"active placement not a text", none, {{"active", {{"placement", 3}}}}, "/placement/active", "local"},
      {"vram_total", none, {{"reason", "vram_total"}, {"local_ready", true}}, "/quality/high",
       {{"local_ready", true}, {"cloud_available", nullptr}, {"reason", "gpu_memory"}}},
      {"vram_free", none, {{"reason", "vram_free"}}, "/quality/high/reason", "busy_gpu_memory"},
      {"assets", none, {{"reason", "assets"}}, "/quality/high/reason", "not_downloaded"},
      {"unlisted reason", none, {{"reason", "disk"}}, "/quality/high/reason", "other"},
      {"reason not a text", none, {{"reason", 4}}, "/quality/high/reason", nullptr},
      // Cloud.
      {"cloud members copied",
       {{"enabled", true}, {"cloud_configured", false},
        {"cloud_audio", {{"available", true}, {"offer_pending", "maybe"}}}},
       none, "/cloud",
       {{"enabled", true}, {"configured", false}, {"audio_available", true}, {"audio_offer_pending", "maybe"}}},
      {"cloud of nothing", none, none, "/cloud",
       {{"enabled", false}, {"configured", nullptr}, {"audio_available", nullptr}, {"audio_offer_pending", nullptr}}},
      // Device.
      {"low capability without an incapable cloud audio",
       {{"low_capability", "busy_gpu"}, {"cloud_audio", {{"incapable", false}}}}, none, "/device",
       {{"limited", true}, {"reason", "busy_gpu"}}},
      {"nothing limits", {{"low_capability", nullptr}}, none, "/device", {{"limited", false}, {"reason", nullptr}}},
      {"the incapable reason wins over the low capability",
       {{"low_capability", "busy_cpu"}, {"cloud_audio", {{"incapable", true}, {"incapable_reason", "integrated"}}}},
       none, "/device", {{"limited", true}, {"reason", "integrated_gpu"}}},
      {"incapable without a reason", {{"cloud_audio", {{"incapable", true}, {"incapable_reason", nullptr}}}}, none,
       "/device", {{"limited", true}, {"reason", nullptr}}},
      {"unlisted device reason", {{"low_capability", "tired"}}, none, "/device",
       {{"limited", true}, {"reason", "other"}}},
      {"low capability not a text still limits", {{"low_capability", 1}}, none, "/device",
       {{"limited", true}, {"reason", nullptr}}},
      {"slow encoder", {{"cloud_audio", {{"incapable_reason", "slow_encoder"}}}}, none, "/device/reason", "slow"},
      // Session.
      {"session copied", {{"session_active", true}}, none, "/session_active", true},
      {"session absent", Value::array(), none, "/session_active", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value status = engine_status(c.assist, c.model);
    // at() with a pointer throws when the member does not exist, so a row that expects null also
    // proves that the member is present.
    EXPECT_EQ(status.at(Value::json_pointer(c.pointer)), c.expected);
  }
}

TEST(EngineStatus, FiveMembersEvenFromNothing) {
  // Neither argument is an object, one being null and the other a text. Both must be read as empty
  // reports and not raise an error.
  const Value status = engine_status(nullptr, "not an object");
  // Comparing the whole document makes an added or dropped member fail here. Most unknowns are
  // null, but enabled and limited fall back to false, and the two preferences to "local" and
  // "high".
  EXPECT_EQ(status, Value::parse(R"({
    "cloud": {"audio_available": null, "audio_offer_pending": null, "configured": null, "enabled": false},
    "device": {"limited": false, "reason": null},
    "placement": {"active": null, "preference": "local"},
    "quality": {"active": null, "high": {"cloud_available": null, "local_ready": null, "reason": null},
                "preference": "high"},
    "session_active": null})"));
}

// The facts are tried in a fixed order, so several may hold at once: a usable model gives "ready"
// even while a download runs, and a running download gives "downloading" even where the hardware
// could not run the model.
TEST(LocalModel, FirstMatchingWordWins) {
  const struct {
    const char* name;
    // cannot_run_here counts only when the hardware tier is known and the GPU was not left
    // unchecked. Alone it gives "absent", with hardware_tier_known it gives "not_for_this_device",
    // and adding gpu_left_unchecked turns that back into "absent". Facts that a row leaves out
    // keep their defaults.
    LocalModelFacts facts;
    const char* word;
  } cases[] = {
      {"nothing known", {}, "absent"},
      {"usable model beats a running download", {.usable_model_installed = true, .download_running = true}, "ready"},
      {"download running", {.download_running = true, .hardware_tier_known = true, .cannot_run_here = true},
       "downloading"},
      {"cannot run here", {.hardware_tier_known = true, .cannot_run_here = true}, "not_for_this_device"},
      {"tier unknown: the runtime's answer is not used", {.cannot_run_here = true}, "absent"},
      {"unchecked GPU class: the runtime's answer is not used",
       {.hardware_tier_known = true, .gpu_left_unchecked = true, .cannot_run_here = true}, "absent"},
      {"decoder installed but not usable", {.selected_decoder_installed = true}, "not_for_this_device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_model_word(c.facts), c.word);
  }
}

// Builds both storage layouts in a temporary folder, then asks for ids that lead to a filled
// folder, an empty one, a missing one and a plain file.
TEST(StoredFolders, PresentOnlyWithAnEntry) {
  auto made = kavrel::testing::TempDir::create("engine-knowledge-");
  ASSERT_TRUE(made.has_value());
  const std::filesystem::path root = made->path();
  storage::StorageDirs dirs;
  // The two roots are laid out differently: content_root by role, such as speech/legacy/en, and
  // data_dir by the resource id itself.
  dirs.content_root = root / "content";
  dirs.data_dir = root / "models";
  // The role folder of the English recognizer holds a file; the German one is an empty folder;
  // the segmenter lies only in the older models layout.
  std::filesystem::create_directories(dirs.content_root / "speech" / "legacy" / "en");
  // One file is enough to count as present; neither its name nor its content is compared with what
  // a recognizer needs.
  std::ofstream(dirs.content_root / "speech" / "legacy" / "en" / "tokens.txt") << "x";
  std::filesystem::create_directories(dirs.content_root / "speech" / "legacy" / "de");
  std::filesystem::create_directories(dirs.data_dir / "segmenters" / "sat-3l-sm");
  std::ofstream(dirs.data_dir / "segmenters" / "sat-3l-sm" / "model.onnx") << "x";
  std::ofstream(dirs.data_dir / "segmenters" / "sat-3l-sm" / "tokenizer.json") << "x";
  // A plain file where a folder is expected cannot be listed.
  std::filesystem::create_directories(dirs.content_root / "screen");
  std::ofstream(dirs.content_root / "screen" / "text") << "x";

  EXPECT_TRUE(resource_present(dirs, "asr/zipformer-en"));
  // The folder exists but has no entry, so its existence alone does not count.
  EXPECT_FALSE(resource_present(dirs, "asr/fast-conformer-de-int8"));
  // No folder was made for Japanese under either root.
  EXPECT_FALSE(resource_present(dirs, "asr/zipformer-ja"));
  // Nothing lies under content_root for the segmenter, so the answer comes from data_dir, where
  // the id is the relative path.
  EXPECT_TRUE(resource_present(dirs, "segmenters/sat-3l-sm"));
  // The failure to list screen/text is answered with false and is not passed on to the caller.
  EXPECT_FALSE(resource_present(dirs, "runtime/paddleocr-v6-small"));
  // An id without a role folder is simply not present; asking for it is no error.
  EXPECT_FALSE(resource_present(dirs, "other/not-in-the-table"));
}

}  // namespace
}  // namespace kavrel::models
