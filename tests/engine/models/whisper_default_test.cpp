// Which Whisper model a language downloads on a computer: the table's plain default, or the
// larger model the computer affords, from the cores the engine may run on, the memory and what
// its processor measured of each model.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/models/legacy_models.h"
#include "engine/models/whisper_default.h"
#include "tests/support/common/confined_cores.h"

namespace kavrel::models {
namespace {

// The computers of the table's edges: small needs four cores and 12 GiB, large-v3-turbo eight
// and 15 GiB (what a computer of 16 GB reports). The fixed decodes (seconds, in kWhisperModels'
// order: large-v3-turbo, small, base, tiny) are what the processor measured; none is measured on
// the first ones.
constexpr Computer kTwoCores{2, 16384};
constexpr Computer kFourCores{4, 16384};
constexpr Computer kFourCoresLittleMemory{4, 12287};
constexpr Computer kSevenCores{7, 65536, {0.0F, 0.39F, 0.0F, 0.0F}};
constexpr Computer kEightCores{8, 15360};
constexpr Computer kEightCoresLittleMemory{8, 15359, {0.0F, 0.39F, 0.0F, 0.0F}};
constexpr Computer kSixteenCores{16, 65536};
constexpr Computer kUnknown{};
// This machine's processor (8-bit products in VNNI): small measured at 0.39 s on eight cores,
// which foretells large-v3-turbo at 0.60 s there.
constexpr Computer kFastEight{8, 15360, {0.0F, 0.39F, 0.0F, 0.0F}};
constexpr Computer kFastSixteen{16, 65536, {0.0F, 0.39F, 0.0F, 0.0F}};
// A processor without VNNI: small at 0.65 s, which foretells large-v3-turbo past a line's times.
constexpr Computer kSlowEight{8, 15360, {0.0F, 0.65F, 0.0F, 0.0F}};
// large-v3-turbo measured itself: in time, and not (small foretold it in time).
constexpr Computer kTurboInTime{8, 15360, {0.62F, 0.39F, 0.0F, 0.0F}};
constexpr Computer kTurboLate{8, 15360, {0.95F, 0.39F, 0.0F, 0.0F}};
// Small measured past a line's times on four cores (its loaded final over 3 s).
constexpr Computer kSmallLate{4, 16384, {0.0F, 0.8F, 0.0F, 0.0F}};
// Two cores where small was measured in time.
constexpr Computer kTwoCoresSmallInTime{2, 16384, {0.0F, 0.6F, 0.0F, 0.0F}};

// The line's times from a fixed decode: the final waits for the end of the line to be decided,
// then for the decode; a model keeps them where both the idle and the loaded final are in time.
TEST(WhisperDefault, AFixedDecodeKeepsALinesTimesWhereItsIdleAndLoadedFinalsAreInTime) {
  const struct {
    double decode_s;
    double idle_s, loaded_s;
    bool keeps;
  } cases[] = {
      {0.10, kEndDecidedS, kEndDecidedS, true},  // tiny's: the end decided is what a line waits for
      {0.39, 0.9045, 1.840, true},               // small on this machine
      {0.60, 1.23, 2.589, true},                 // large-v3-turbo on eight cores here
      {0.72, 1.416, 3.0168, false},              // idle in time, loaded past 3 s
      {1.01, 1.8655, 4.050, false},              // large-v3-turbo foretold on a processor without VNNI
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decode_s);
    EXPECT_NEAR(idle_final_s(c.decode_s), std::max(kEndDecidedS, c.idle_s), 0.001);
    EXPECT_NEAR(loaded_final_s(c.decode_s), std::max(kEndDecidedS, c.loaded_s), 0.001);
    EXPECT_EQ(keeps_line_times(c.decode_s), c.keeps);
  }
}

TEST(WhisperDefault, TheLargestModelTheComputerAffordsAndRunsInTimeForEveryLanguageButEnglish) {
  const struct {
    std::string_view code;
    Computer computer;
    std::string_view model;
  } cases[] = {
      {"es", kFourCores, "small"},  // small unmeasured: nothing tells before it is there
      {"de-AT", kFourCores, "small"},
      {"auto", kFourCores, "small"},  // a lane that detects its language
      {"es", kSevenCores, "small"},
      {"fr", kEightCoresLittleMemory, "small"},
      {"es", kFastEight, "large-v3-turbo"},
      {"auto", kFastEight, "large-v3-turbo"},
      {"yue", kFastSixteen, "large-v3-turbo"},
      // large-v3-turbo waits for small's figure, and keeps away where it says it misses.
      {"es", kEightCores, "small"},
      {"yue", kSixteenCores, "small"},
      {"de", kSlowEight, "small"},
      {"de", kTurboInTime, "large-v3-turbo"},
      {"de", kTurboLate, "small"},  // its own figure overrules the foretold one
      {"de", kSmallLate, "base"},
      {"en", kFourCores, "base"},  // English keeps base however fast the computer
      {"en", kFastEight, "base"},
      {"EN-us", kFastSixteen, "base"},
      {"es", kTwoCores, "base"},
      {"de", kFourCoresLittleMemory, "base"},
      {"de", kUnknown, "base"},      // nothing known: the plain default
      {"xx", kFastSixteen, "base"},  // no language Whisper hears: the plain default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " on " + std::to_string(c.computer.cores) + " cores, " +
                 std::to_string(c.computer.memory_mb) + " MiB, small " + std::to_string(c.computer.decode_s[1]) +
                 " s, large-v3-turbo " + std::to_string(c.computer.decode_s[0]) + " s");
    EXPECT_EQ(default_whisper_model(c.code, c.computer).size, c.model);
  }
}

// The downloads and the lanes ask the same decision: on a computer that affords small, Spanish
// fetches small while base serves it, and a lane runs base until small's folder is there; English
// keeps base beside the small another language brought. A larger model the player has serves the
// other languages only where this processor runs it in time. Where the language's model is
// neither there nor offered, the best there is or can be fetched serves.
TEST(WhisperDefault, TheChosenModelIsFetchedWhileTheInstalledOneServesAndALateOneNeverServes) {
  using Sizes = std::vector<std::string_view>;
  const Sizes all = {"tiny", "base", "small", "large-v3-turbo"};
  const struct {
    std::string_view code;
    Computer computer;
    Sizes installed, offered;  // a lane asks with its installed models as the offered ones
    std::optional<std::string_view> heard;
  } cases[] = {
      {"es", kFourCores, {"base"}, all, "small"},       // the download, while base serves
      {"es", kFourCores, {"base"}, {"base"}, "base"},   // the lane, until small is there
      {"es", kFourCores, {"base", "small"}, {"base", "small"}, "small"},
      {"en", kFourCores, {"base", "small"}, {"base", "small"}, "base"},
      {"en", kFourCores, {"small"}, all, "base"},       // English fetches its own
      {"en", kFourCores, {"small"}, {"small"}, "small"},  // and small serves until base is there
      {"es", kTwoCores, {"base"}, all, "base"},         // nothing to fetch on two cores
      // A small the player downloaded on two cores serves where it was measured in time, never English.
      {"es", kTwoCores, {"base", "small"}, {"base", "small"}, "base"},
      {"es", kTwoCoresSmallInTime, {"base", "small"}, {"base", "small"}, "small"},
      {"en", kTwoCoresSmallInTime, {"base", "small"}, {"base", "small"}, "base"},
      // On eight fast cores Spanish fetches large-v3-turbo while small (or base) serves it.
      {"es", kFastEight, {"base", "small"}, all, "large-v3-turbo"},
      {"es", kFastEight, {"base", "small"}, {"base", "small"}, "small"},
      {"es", kFastEight, {"base", "small", "large-v3-turbo"}, {"base", "small", "large-v3-turbo"}, "large-v3-turbo"},
      {"en", kFastEight, {"base", "large-v3-turbo"}, all, "base"},  // English never runs it
      {"es", kFourCores, {"base", "small"}, all, "small"},  // and four cores never fetch it
      // Where it misses a line's times it is never fetched, and an installed one never serves.
      {"es", kSlowEight, {"base", "small"}, all, "small"},
      {"es", kTurboLate, {"base", "small", "large-v3-turbo"}, all, "small"},
      {"de", kTurboLate, {"large-v3-turbo"}, all, "small"},
      // Fewer cores than its threads: nothing foretells it, so an installed one does not serve.
      {"de", {5, 24576, {0.0F, 0.39F, 0.0F, 0.0F}}, {"base", "large-v3-turbo"}, all, "small"},
      {"de", {5, 24576, {0.0F, 0.39F, 0.0F, 0.0F}}, {"large-v3-turbo"}, {"tiny", "base"}, "base"},
      // The chosen model neither installed nor offered: the best there is, fetched where need be.
      {"de", kFourCores, {}, {"tiny", "base"}, "base"},
      {"de", kFourCores, {"tiny"}, {"tiny", "base"}, "tiny"},  // an installed one serves at once
      {"de", kFastEight, {}, {"tiny", "base"}, "base"},
      {"de", kSmallLate, {"small"}, {"small"}, "small"},  // a late model is better than none
      {"es", kFourCores, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " on " + std::to_string(c.computer.cores) + " cores, " +
                 std::to_string(c.installed.size()) + " installed, " + std::to_string(c.offered.size()) + " offered");
    const auto in = [](const Sizes& sizes) {
      return [&sizes](const WhisperModel& m) { return std::ranges::find(sizes, m.size) != sizes.end(); };
    };
    const WhisperModel* heard = whisper_model_for(c.code, c.computer, in(c.installed), in(c.offered));
    EXPECT_EQ(heard ? std::optional(heard->size) : std::nullopt, c.heard);
  }
}

// The recognizer's threads: four, as every Whisper model decodes on, unless the model gives more;
// then as many as the processors the engine may run on, up to the model's own.
TEST(WhisperDefault, ALargeModelDecodesOnTheProcessorsTheEngineMayRunOnUpToItsOwnThreads) {
  const struct {
    std::string_view model;
    Computer computer;
    std::uint32_t threads;
  } cases[] = {
      {"large-v3-turbo", kUnknown, 4},      {"large-v3-turbo", kTwoCores, 4},
      {"large-v3-turbo", kFourCores, 4},    {"large-v3-turbo", {6, 16384}, 6},
      {"large-v3-turbo", kEightCores, 8},   {"large-v3-turbo", kSixteenCores, 8},
      {"small", kTwoCores, 4},              {"small", kSixteenCores, 4},
      {"tiny", kSixteenCores, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " on " + std::to_string(c.computer.cores) + " cores");
    ASSERT_EQ(whisper_model_of_size(c.model).size, c.model);
    EXPECT_EQ(whisper_threads(whisper_model_of_size(c.model), c.computer), c.threads);
  }
}

// This computer is what the engine's process may run on: a thread confined to one processor
// sees one core, whatever the machine has, and gets base for Spanish.
TEST(WhisperDefault, ThisComputerCountsTheCoresOfTheAffinityAndKnowsTheMemory) {
  const Computer whole = this_computer();
  EXPECT_GE(whole.cores, 1u);
  EXPECT_GT(whole.memory_mb, 0u);
  const testing::ConfinedCores one(1);
  ASSERT_TRUE(one.confined());
  EXPECT_EQ(this_computer().cores, 1u);
  EXPECT_EQ(this_computer().memory_mb, whole.memory_mb);
  EXPECT_EQ(default_whisper_model("es").size, "base");
}

}  // namespace
}  // namespace kavrel::models
