// Which Whisper model a language downloads on a computer: the table's plain default, or the
// larger model the computer affords, from the cores the engine may run on and the memory.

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
// and 15 GiB (what a computer of 16 GB reports).
constexpr Computer kTwoCores{2, 16384};
constexpr Computer kFourCores{4, 16384};
constexpr Computer kFourCoresLittleMemory{4, 12287};
constexpr Computer kSevenCores{7, 65536};
constexpr Computer kEightCores{8, 15360};
constexpr Computer kEightCoresLittleMemory{8, 15359};
constexpr Computer kSixteenCores{16, 65536};
constexpr Computer kUnknown{};

TEST(WhisperDefault, TheLargestModelTheComputerAffordsForEveryLanguageButEnglish) {
  const struct {
    std::string_view code;
    Computer computer;
    std::string_view model;
  } cases[] = {
      {"es", kFourCores, "small"},
      {"de-AT", kFourCores, "small"},
      {"auto", kFourCores, "small"},  // a lane that detects its language
      {"es", kSevenCores, "small"},
      {"fr", kEightCoresLittleMemory, "small"},
      {"es", kEightCores, "large-v3-turbo"},
      {"auto", kEightCores, "large-v3-turbo"},
      {"yue", kSixteenCores, "large-v3-turbo"},
      {"en", kFourCores, "base"},  // English keeps base however fast the computer
      {"en", kEightCores, "base"},
      {"EN-us", kSixteenCores, "base"},
      {"es", kTwoCores, "base"},
      {"de", kFourCoresLittleMemory, "base"},
      {"de", kUnknown, "base"},  // nothing known: the plain default
      {"xx", kSixteenCores, "base"},  // no language Whisper hears: the plain default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " on " + std::to_string(c.computer.cores) + " cores, " +
                 std::to_string(c.computer.memory_mb) + " MiB");
    EXPECT_EQ(default_whisper_model(c.code, c.computer).size, c.model);
  }
}

// The downloads and the lanes ask the same decision: on a computer that affords small, Spanish
// fetches small while base serves it, and a lane runs base until small's folder is there; English
// keeps base beside the small another language brought. On two cores a small the player downloaded
// serves every language, English too. The same holds one size up on eight cores.
TEST(WhisperDefault, TheAffordedModelIsFetchedWhileTheInstalledOneServes) {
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
      // On eight cores Spanish fetches large-v3-turbo while small (or base) serves it.
      {"es", kEightCores, {"base", "small"}, all, "large-v3-turbo"},
      {"es", kEightCores, {"base", "small"}, {"base", "small"}, "small"},
      {"es", kEightCores, {"base", "small", "large-v3-turbo"}, {"base", "small", "large-v3-turbo"}, "large-v3-turbo"},
      {"en", kEightCores, {"base", "large-v3-turbo"}, all, "base"},  // English never runs it
      {"es", kFourCores, {"base", "small"}, all, "small"},  // and four cores never fetch it
      {"en", kTwoCores, {"base", "small"}, {"base", "small"}, "small"},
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
