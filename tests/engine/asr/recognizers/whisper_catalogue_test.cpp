// The Whisper entries of the recognizer catalogue over small fixture folders
// (a byte per file): where they are found, which language each of our codes is
// heard as, and when a language runs Whisper in place of its own model - in the
// catalogue and in the engine's choice of a stream's model.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/asr/engine/asr_engine.h"
#include "core/lang/language_sets.h"
#include "engine/asr/recognizers/catalogue.h"
#include "engine/models/legacy_models.h"
#include "engine/models/whisper_default.h"
#include "tests/support/common/build_doors.h"
#include "tests/support/common/confined_cores.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;

struct WhisperFolder {
  testing::TempDir dir = *testing::TempDir::create("kavrel-whisper-catalogue-");
  models::ModelPlaces where = models::data_folder_places(dir.path());

  fs::path asr() const { return models::installed_asr_root(where); }
  fs::path install(const std::string& folder, std::initializer_list<std::string> files) const {
    const fs::path d = asr() / folder;
    for (const auto& f : files) testing::write_file(d / f);
    return d;
  }
  fs::path install_whisper(const std::string& folder) const {
    return install(folder, {"encoder.onnx", "decoder.onnx", "tokens.txt"});
  }
  // A Zipformer in its role folder, as the resource manager installs "asr/zipformer-en".
  void install_zipformer(const char* resource = "asr/zipformer-en") const {
    const fs::path d = *models::role_path(where.content_root, resource);
    for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
      testing::write_file(d / f);
    }
  }
};

std::optional<std::string> whisper_english_id(const WhisperFolder& f) {
  const auto e = sherpa_config::catalogue_entry(f.where, "en");
  return e ? std::optional<std::string>{e->id} : std::nullopt;
}

TEST(WhisperCatalogue, EntriesAreMultilingualWhisperRecordsWithTheirFolders) {
  WhisperFolder f;
  const struct {
    std::string_view id, display, folder;
    std::uint64_t size_mb;
  } cases[] = {
      {"whisper_tiny", "Whisper Tiny (Multilingual)", "whisper-tiny", 150},
      {"whisper_base", "Whisper Base (Multilingual)", "whisper-base", 290},
      {"whisper_small", "Whisper Small (Multilingual)", "whisper-small", 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto e = sherpa_config::entry_for_exact_id(f.where, c.id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->display_name, c.display);
    EXPECT_EQ(e->family, ModelFamily::Whisper);
    EXPECT_EQ(family_name(e->family), "Whisper");
    EXPECT_TRUE(e->multilingual);
    EXPECT_FALSE(e->streaming);
    EXPECT_FALSE(e->language);
    EXPECT_EQ(e->size_mb, c.size_mb);
    EXPECT_EQ(e->provider, SherpaProvider::Cpu);
    EXPECT_EQ(e->languages, std::vector<std::string>(language::kDesktopLanguages.begin(), language::kDesktopLanguages.end()));
    ASSERT_TRUE(std::holds_alternative<WhisperParams>(e->params));
    const auto& p = std::get<WhisperParams>(e->params);
    EXPECT_EQ(p.language, "") << "the model detects the language";
    EXPECT_EQ(p.task, "transcribe");
    // Nothing installed: the default files in the first folder name.
    const fs::path d = f.asr() / c.folder;
    EXPECT_EQ(p.encoder, (d / "encoder.onnx").native());
    EXPECT_EQ(p.decoder, (d / "decoder.onnx").native());
    EXPECT_EQ(e->model_path, d / "encoder.onnx");
    EXPECT_EQ(e->tokens_path, d / "tokens.txt");
    EXPECT_FALSE(model_files_present(*e));
    // The file set and the checks read the encoder and the decoder.
    EXPECT_EQ(models::weight_files(model_file_set(*e)), (std::vector<fs::path>{d / "encoder.onnx", d / "decoder.onnx"}));
    EXPECT_EQ(validate_model_files(*e), "cannot stat " + (d / "encoder.onnx").string() + ": No such file or directory");
  }
}

// A recognizer decodes on the threads its model and the processors the engine may run on give
// it, read as its entry is made: large-v3-turbo on one processor decodes on four, as small does.
TEST(WhisperCatalogue, AnEntryDecodesOnTheThreadsItsModelAndTheProcessorsGiveIt) {
  WhisperFolder f;
  const auto threads = [&](std::string_view id) {
    const auto e = sherpa_config::entry_for_exact_id(f.where, id);
    return e ? std::get<WhisperParams>(e->params).num_threads : -1;
  };
  const models::Computer here = models::this_computer();
  EXPECT_EQ(threads("whisper_large_v3_turbo"),
            static_cast<std::int32_t>(models::whisper_threads(models::whisper_model_of_size("large-v3-turbo"), here)));
  EXPECT_EQ(threads("whisper_small"), 4);
  const testing::ConfinedCores one(1);
  ASSERT_TRUE(one.confined());
  EXPECT_EQ(threads("whisper_large_v3_turbo"), 4);
  EXPECT_EQ(threads("whisper_small"), 4);
}

TEST(WhisperCatalogue, BothFolderNamesAndSherpasOwnFileNamesAreFound) {
  WhisperFolder f;
  // The second folder name, with sherpa-onnx's own export names (full precision and int8).
  const fs::path tiny = f.install("sherpa-onnx-whisper-tiny", {"tiny-encoder.onnx", "tiny-decoder.onnx",
                                                               "tiny-encoder.int8.onnx", "tiny-decoder.int8.onnx",
                                                               "tiny-tokens.txt"});
  auto e = *sherpa_config::entry_for_exact_id(f.where, "whisper_tiny");
  EXPECT_EQ(std::get<WhisperParams>(e.params).encoder, (tiny / "tiny-encoder.onnx").native());
  EXPECT_EQ(std::get<WhisperParams>(e.params).decoder, (tiny / "tiny-decoder.onnx").native());
  EXPECT_EQ(e.tokens_path, tiny / "tiny-tokens.txt");
  EXPECT_TRUE(model_files_present(e));
  // An encoder without its decoder is no pair: the int8 pair of plain names is taken instead.
  const fs::path base = f.install("whisper-base", {"tokens.txt", "encoder.onnx", "encoder.int8.onnx", "decoder.int8.onnx"});
  e = *sherpa_config::entry_for_exact_id(f.where, "whisper_base");
  EXPECT_EQ(e.model_path, base / "encoder.int8.onnx");
  EXPECT_EQ(std::get<WhisperParams>(e.params).decoder, (base / "decoder.int8.onnx").native());
  EXPECT_EQ(e.tokens_path, base / "tokens.txt");
  EXPECT_EQ(precision_of_path(e.model_path.native()), 0);
}

TEST(WhisperCatalogue, ALanguageRunsWhisperOnlyWhileItsOwnModelIsMissing) {
  {
    SCOPED_TRACE("nothing installed: the Zipformer, to be downloaded");
    WhisperFolder f;
    EXPECT_EQ(whisper_english_id(f), "streaming_zipformer_en_int8");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "streaming_zipformer_en_int8"), std::nullopt);
  }
  {
    SCOPED_TRACE("only Whisper Tiny");
    WhisperFolder f;
    f.install_whisper("whisper-tiny");
    const auto e = sherpa_config::catalogue_entry(f.where, "English");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "whisper_tiny");
    EXPECT_EQ(e->family, ModelFamily::Whisper);
    EXPECT_EQ(e->language, "en");
    EXPECT_EQ(std::get<WhisperParams>(e->params).language, "en");
    EXPECT_EQ(std::get<WhisperParams>(e->params).task, "transcribe");
    EXPECT_TRUE(model_files_present(*e));
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "streaming_zipformer_en_int8"), "whisper_tiny_en");
    // The default id stays the download the language asks for.
    EXPECT_EQ(sherpa_config::default_model_id("en"), "sherpa/streaming_zipformer_en_int8");
  }
  {
    SCOPED_TRACE("Tiny and Base: Base");
    WhisperFolder f;
    f.install_whisper("whisper-tiny");
    f.install_whisper("sherpa-onnx-whisper-base");
    EXPECT_EQ(whisper_english_id(f), "whisper_base");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "streaming_zipformer_en_int8"), "whisper_base_en");
  }
  {
    SCOPED_TRACE("the Zipformer and Whisper: the Zipformer");
    WhisperFolder f;
    f.install_whisper("whisper-tiny");
    f.install_zipformer();
    EXPECT_EQ(whisper_english_id(f), "streaming_zipformer_en_int8");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "streaming_zipformer_en_int8"), std::nullopt);
  }
  {
    SCOPED_TRACE("a Whisper folder without its decoder: that Whisper, damaged, for its load to refuse in words");
    WhisperFolder f;
    f.install("whisper-tiny", {"encoder.onnx", "tokens.txt"});
    EXPECT_EQ(whisper_english_id(f), "whisper_tiny");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "streaming_zipformer_en_int8"), "whisper_tiny_en");
    EXPECT_TRUE(model_folder_damaged(*sherpa_config::catalogue_entry(f.where, "en")));
    f.install_whisper("whisper-base");
    EXPECT_EQ(whisper_english_id(f), "whisper_base") << "a complete Whisper goes before a damaged one";
  }
  {
    SCOPED_TRACE("Whisper Base and Tiny: Base, the default, in place of Tiny");
    WhisperFolder f;
    for (const char* folder : {"whisper-tiny", "whisper-base"}) f.install_whisper(folder);
    EXPECT_EQ(whisper_english_id(f), "whisper_base");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "whisper_tiny_pt"), "whisper_base_pt");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "whisper_base_pt"), std::nullopt);
  }
  {
    SCOPED_TRACE("every other language: the same, model by model");
    WhisperFolder f;
    f.install_whisper("whisper-tiny");
    EXPECT_EQ(sherpa_config::catalogue_entry(f.where, "ja")->id, "whisper_tiny");
    const struct {
      const char* id;
      std::optional<std::string> runs;
    } cases[] = {
        {"zipformer_ja_int8", "whisper_tiny_ja"},
        {"fast_conformer_de_int8", "whisper_tiny_de"},
        {"fast_conformer_transducer_uk_int8", "whisper_tiny_uk"},
        {"zipformer_en", "whisper_tiny_en"},
        {"whisper_tiny_pt", std::nullopt},  // already the installed model
        {"whisper_base_pt", "whisper_tiny_pt"},
        {"sensevoice_small", std::nullopt},  // multilingual: no one language to tell Whisper
        {"whisper_tiny", std::nullopt},
        {"qwen-local", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sherpa_config::lane_stand_in(f.where, c.id), c.runs) << c.id;
    // Japanese's own model installed: Japanese runs it again.
    f.install_zipformer("asr/zipformer-ja");
    EXPECT_EQ(sherpa_config::catalogue_entry(f.where, "ja")->id, "zipformer_ja_int8");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "zipformer_ja_int8"), std::nullopt);
  }
}

// Whisper Small, Base and Tiny on a played computer (its cores confined, its processor's figure for
// small given): which model serves English and every other language.
TEST(WhisperCatalogue, OnAPlayedComputerSmallServesOtherLanguagesWhereItDecodesInTimeAndEnglishKeepsBase) {
  KAVREL_SKIP_UNLESS_TEST_COMPUTER();
  // Whisper Small, Base and Tiny: on two cores, where base is every language's default, small (the
  // larger one the player downloaded) serves every other language where this processor decodes it
  // in time, also in place of a Whisper lane, and never English; on four cores, where small is
  // every other language's default, English keeps base. The processor's figure for small is played
  // (a test build's KAVREL_TEST_COMPUTER), so that nothing is measured here.
  const struct {
    unsigned cores;
    const char* played;
    std::string other;  // the Whisper entry every other language runs
  } computers[] = {{2, "small=0.6", "whisper_small"}, {2, "small=0.8", "whisper_base"}, {4, "small=0.39", "whisper_small"}};
  for (const auto& [cores, played, other] : computers) {
    SCOPED_TRACE("Whisper Small, Base and Tiny on " + std::to_string(cores) + " cores, " + played + ": " + other);
    const testing::ConfinedCores confined(cores);
    if (!confined.confined() || (cores >= 4 && models::this_computer().memory_mb < 12288)) continue;
    const testing::ScopedEnv computer("KAVREL_TEST_COMPUTER", played);
    WhisperFolder f;
    for (const char* folder : {"whisper-tiny", "whisper-base", "whisper-small"}) f.install_whisper(folder);
    EXPECT_EQ(whisper_english_id(f), "whisper_base");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "streaming_zipformer_en_int8"), "whisper_base_en");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "whisper_small_en"), "whisper_base_en");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "whisper_tiny_pt"), other + "_pt");
    EXPECT_EQ(sherpa_config::lane_stand_in(f.where, other + "_pt"), std::nullopt);
    EXPECT_EQ(sherpa_config::catalogue_entry(f.where, "auto")->id, other);
  }
}

// Where the catalogue is known, a language whose own model is neither installed nor listed is heard
// by Whisper before any Whisper model is there: the lane names the Whisper download a start fetches
// for it, never the model nobody serves.
TEST(WhisperCatalogue, ALanguageWhoseOwnModelTheCatalogueDoesNotListRunsWhisperMeanwhile) {
  WhisperFolder f;
  const auto tiny_alone = [](std::string_view resource) { return resource == "asr/whisper-tiny"; };
  const auto tiny_and_german = [](std::string_view resource) {
    return resource == "asr/whisper-tiny" || resource == "asr/fast-conformer-de-int8";
  };
  const auto nothing = [](std::string_view) { return false; };
  const struct {
    const char* what;
    std::string id;
    std::function<bool(std::string_view)> served;
    std::optional<std::string> runs;
  } cases[] = {
      {"German's own model unlisted: the listed Whisper", "fast_conformer_de_int8", tiny_alone, "whisper_tiny_de"},
      {"English's own model unlisted", "streaming_zipformer_en_int8", tiny_alone, "whisper_tiny_en"},
      {"German's own model listed: it is downloaded and run", "fast_conformer_de_int8", tiny_and_german, std::nullopt},
      {"nothing listed that hears it: the start names what is missing", "fast_conformer_de_int8", nothing, std::nullopt},
      {"a Whisper lane stays itself", "whisper_tiny_de", tiny_alone, std::nullopt},
      {"multilingual: no one language to tell Whisper", "sensevoice_small", tiny_alone, std::nullopt},
      {"no catalogue known: as without one", "fast_conformer_de_int8", nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sherpa_config::lane_stand_in(f.where, c.id, c.served), c.runs) << c.what;
  // An installed Whisper model serves as it does without the catalogue; the own model once installed runs.
  f.install_whisper("whisper-base");
  EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "fast_conformer_de_int8", tiny_alone), "whisper_base_de");
  f.install_zipformer("asr/zipformer-ja");
  EXPECT_EQ(sherpa_config::lane_stand_in(f.where, "zipformer_ja_int8", tiny_alone), std::nullopt);
}

// Every language a player can set for the game's audio finds a Whisper model told the right
// language: in the catalogue, and through the selector's choice and the stand-in as a lane runs it.
TEST(WhisperCatalogue, EveryGameLanguageIsHeardInItsWhisperLanguage) {
  WhisperFolder f;
  f.install_whisper("whisper-tiny");
  auto selector = make_model_selector();
  ASSERT_EQ(language::kDesktopLanguages.size(), 35u);
  for (std::string_view code : language::kDesktopLanguages) {
    SCOPED_TRACE(code);
    const std::string expected = code == "yue" ? "zh" : std::string{code};
    EXPECT_EQ(models::whisper_language(code), expected);
    const auto entry = sherpa_config::catalogue_entry(f.where, code);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, "whisper_tiny");
    EXPECT_EQ(std::get<WhisperParams>(entry->params).language, expected);
    selector->set_stream_language("en", "en", code);
    const std::string chosen = *selector->stream_backend(1);
    const std::string lane = sherpa_config::lane_stand_in(f.where, chosen).value_or(chosen);
    const auto running = resolve_model_config(f.where, lane);
    ASSERT_TRUE(running) << lane;
    EXPECT_EQ(running->id, "whisper_tiny") << lane;
    EXPECT_EQ(std::get<WhisperParams>(running->params).language, expected) << lane;
    EXPECT_EQ(running->language, code) << lane;
  }
}

TEST(WhisperCatalogue, OurCodesAreToldToWhisperAsItSpellsThem) {
  const struct {
    std::string_view code;
    std::optional<std::string_view> whisper;
  } cases[] = {
      {"EN-us", "en"},  {"zh-TW", "zh"}, {"zh-Hant", "zh"}, {"zh_CN", "zh"}, {"cmn", "zh"}, {"yue", "zh"},
      {"fil", "tl"},    {"tl", "tl"},    {"he", "he"},      {"iw", "he"},    {"nb", "no"},  {"no", "no"},
      {"nn", "nn"},     {"jv", "jw"},    {"haw", "haw"},    {"auto", ""},    {"xx", std::nullopt},
      {"", std::nullopt}, {"auto-x", std::nullopt}, {"english", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::whisper_language(c.code), c.whisper) << c.code;
    EXPECT_EQ(models::whisper_serves(c.code), c.whisper && !c.whisper->empty()) << c.code;
  }
  EXPECT_EQ(models::kWhisperLanguageCodes.size(), 99u);
}

// The family table's default_model on a computer that does not afford small (two cores): base for
// every language and for "Auto"; the lane of a language names its default on this computer, the
// catalogue running an installed one instead.
TEST(WhisperCatalogue, EachLanguageGetsTheDefaultTheFamilyTableGivesIt) {
  constexpr models::Computer two_cores{2, 16384};
  const struct {
    std::string_view code;
    std::string_view model;
    std::optional<std::string_view> lane;  // the lane's language
  } cases[] = {
      {"en", "base", "en"},   {"EN-us", "base", "en"}, {"es", "base", "es"},     {"de", "base", "de"},
      {"ru", "base", "ru"},   {"pt-BR", "base", "pt"}, {"yue", "base", "yue"},   {"auto", "base", "auto"},
      {"xx", "base", std::nullopt},  // no language Whisper hears: no lane
  };
  const auto nothing = [](const models::WhisperModel&) { return false; };
  const auto everything = [](const models::WhisperModel&) { return true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(models::default_whisper_model(c.code, two_cores).size, c.model);
    const models::WhisperModel* heard = models::whisper_model_for(c.code, two_cores, nothing, everything);
    ASSERT_EQ(heard != nullptr, c.lane.has_value());
    if (!heard) continue;
    EXPECT_EQ(heard->size, c.model);
    EXPECT_EQ(models::whisper_lane_id(c.code),
              std::string(models::default_whisper_model(c.code).entry_id) + "_" + std::string(*c.lane));
  }
}

// Which Whisper model hears a language with some installed and some offered: a larger installed
// one than the language's default where this processor decodes it in time (a larger model the
// player downloaded serves every language but English); else the default where it is installed or
// offered (the downloads fetch it while a smaller model serves); else the larger one installed or
// offered; none with nothing. The lanes ask with their installed models as the offered ones too.
// On two cores, where base is every language's default; small unmeasured, or measured in time.
TEST(WhisperCatalogue, TheDefaultHearsItsLanguageAndAnInstalledModelServesUntilItComes) {
  constexpr models::Computer unmeasured{2, 16384};
  constexpr models::Computer in_time{2, 16384, {0.0F, 0.6F, 0.0F, 0.0F}};
  using Sizes = std::vector<std::string_view>;
  const Sizes all = {"tiny", "base", "small"};
  const struct {
    std::string_view code;
    Sizes installed, offered;
    std::optional<std::string_view> heard;
    models::Computer computer = unmeasured;
  } cases[] = {
      {"en", {}, all, "base"},
      {"es", {}, all, "base"},
      {"auto", {}, all, "base"},
      {"es", {}, {"tiny"}, "tiny"},                  // the tests' catalogue: tiny alone
      {"en", {}, {"tiny", "small"}, "small"},        // its default not offered: the larger offered
      {"es", {"tiny"}, all, "base"},                 // the default fetched while tiny serves
      {"es", {"tiny"}, {"tiny"}, "tiny"},            // a lane: tiny serves until base is there
      {"en", {"small"}, all, "base", in_time},       // English fetches its own beside the player's small
      {"de", {"small"}, all, "small", in_time},      // the player's larger model: nothing fetched
      {"de", {"base", "small"}, {"base", "small"}, "small", in_time},
      {"de", {"base", "small"}, {"base", "small"}, "base"},  // small not measured yet: base serves
      {"de", {"tiny", "base"}, {"tiny", "base"}, "base"},
      {"de", {}, {}, std::nullopt},
      {"xx", {"tiny"}, {"tiny"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " installed " + std::to_string(c.installed.size()) + ", small " +
                 std::to_string(c.computer.decode_s[1]) + " s");
    const auto in = [](const Sizes& sizes) {
      return [&sizes](const models::WhisperModel& m) { return std::ranges::find(sizes, m.size) != sizes.end(); };
    };
    const models::WhisperModel* heard = models::whisper_model_for(c.code, c.computer, in(c.installed), in(c.offered));
    EXPECT_EQ(heard ? std::optional(heard->size) : std::nullopt, c.heard);
  }
}

TEST(WhisperCatalogue, LaneIdsResolveToTheEntrySetToTheirLanguage) {
  WhisperFolder f;
  const fs::path d = f.install_whisper("whisper-tiny");
  for (const char* asked : {"whisper_tiny_en", "whisper-tiny-en"}) {
    SCOPED_TRACE(asked);
    const auto e = resolve_model_config(f.where, asked);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "whisper_tiny");
    EXPECT_EQ(e->language, "en");
    EXPECT_EQ(std::get<WhisperParams>(e->params).language, "en");
    EXPECT_EQ(std::get<WhisperParams>(e->params).encoder, (d / "encoder.onnx").native());
  }
  EXPECT_EQ(std::get<WhisperParams>(resolve_model_config(f.where, "whisper_base_de")->params).language, "de");
  const auto cantonese = resolve_model_config(f.where, "whisper_small_yue");
  ASSERT_TRUE(cantonese);
  EXPECT_EQ(cantonese->language, "yue");
  EXPECT_EQ(std::get<WhisperParams>(cantonese->params).language, "zh");
  // "auto": the model detects the language, and the entry names none.
  for (const char* asked : {"whisper-tiny", "whisper_tiny_auto"}) {
    const auto detecting = resolve_model_config(f.where, asked);
    ASSERT_TRUE(detecting) << asked;
    EXPECT_EQ(std::get<WhisperParams>(detecting->params).language, "") << asked;
    EXPECT_FALSE(detecting->language) << asked;
  }
  for (const char* asked : {"whisper_tiny_xx", "whisper_tiny_", "whisper_tiny_en_int8", "whisper_tiny_EN",
                            "whisper_medium_en", "whisper"}) {
    EXPECT_FALSE(resolve_model_config(f.where, asked)) << asked;
  }
}

TEST(WhisperCatalogue, ListedAndAvailableEntriesShowWhisper) {
  WhisperFolder f;
  std::vector<std::string> listed;
  for (const auto& e : sherpa_config::listed_entries(f.where)) listed.push_back(e.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"streaming_zipformer_zh_int8", "streaming_zipformer_en_int8",
                                              "zipformer_ja_int8", "zipformer_ru_int8", "zipformer_vi_int8",
                                              "sensevoice_small", "whisper_tiny", "whisper_base", "whisper_small",
                                              "whisper_large_v3_turbo"}));
  EXPECT_TRUE(sherpa_config::available_entries(f.where).empty());
  f.install_whisper("whisper-tiny");
  const auto available = sherpa_config::available_entries(f.where);
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0].id, "whisper_tiny");
  EXPECT_FALSE(available[0].language) << "listed for every language it knows";
}

// The engine asks the stand-in for the selector's choice of each stream.
TEST(WhisperCatalogue, TheEnginesStreamsRunTheInstalledWhisper) {
  WhisperFolder f;
  auto selector = std::shared_ptr<stream::ModelSelector>(make_model_selector());
  selector->set_stream_language("en", "en", "ja");
  engine::PipelineAsrEngine::Config config;
  config.models.resolve = [w = f.where](std::string_view id) { return resolve_model_config(w, id); };
  config.models.stand_in = [w = f.where](std::string_view id) { return sherpa_config::lane_stand_in(w, id); };
  config.selector = selector;
  engine::PipelineAsrEngine without_stand_in{[&] {
    auto c = config;
    c.models.stand_in = nullptr;
    return c;
  }()};
  {
    engine::PipelineAsrEngine e{config};
    EXPECT_EQ(e.model_for_stream(0), "streaming_zipformer_en_int8");
    EXPECT_EQ(e.model_for_stream(1), "zipformer_ja_int8");
  }
  f.install_whisper("whisper-tiny");
  engine::PipelineAsrEngine e{config};
  EXPECT_EQ(e.model_for_stream(0), "whisper_tiny_en");
  EXPECT_EQ(e.model_for_stream(1), "whisper_tiny_ja");
  EXPECT_EQ(engine::language_of_model("whisper_tiny_en"), "en");
  EXPECT_EQ(without_stand_in.model_for_stream(0), "streaming_zipformer_en_int8");
  // Once the Zipformer is installed the stream goes back to it (the answer is asked again after a second).
  f.install_zipformer();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(e.model_for_stream(0), "streaming_zipformer_en_int8");
}

// A stream whose language is "auto" runs the default language's model where it is installed, else an
// installed Whisper model that detects the language; a stream with a language keeps it.
TEST(WhisperCatalogue, AnAutoStreamRunsWhisperThatDetectsTheLanguage) {
  WhisperFolder f;
  auto engine_over = [&f] {
    engine::PipelineAsrEngine::Config config;
    config.models.resolve = [w = f.where](std::string_view id) { return resolve_model_config(w, id); };
    config.models.stand_in = [w = f.where](std::string_view id) { return sherpa_config::lane_stand_in(w, id); };
    auto selector = std::shared_ptr<stream::ModelSelector>(make_model_selector({}, f.where));
    selector->set_stream_language("en", "auto", "pt");
    config.selector = selector;
    return std::make_unique<engine::PipelineAsrEngine>(config);
  };
  EXPECT_EQ(engine_over()->model_for_stream(0), "streaming_zipformer_en_int8") << "nothing installed: the download";
  f.install_whisper("whisper-tiny");
  f.install_whisper("whisper-base");
  auto e = engine_over();
  EXPECT_EQ(e->model_for_stream(0), "whisper_base_auto");
  EXPECT_EQ(e->model_for_stream(1), "whisper_base_pt");
  EXPECT_EQ(std::get<WhisperParams>(resolve_model_config(f.where, "whisper_base_auto")->params).language, "");
  f.install_zipformer();
  EXPECT_EQ(engine_over()->model_for_stream(0), "streaming_zipformer_en_int8");
}

}  // namespace
}  // namespace kavrel::asr
