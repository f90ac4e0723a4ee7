/*
 * Checks small text helpers by exact output: language tags against a list, a GPU memory budget as
 * one line, an optional reason printed through fmt, and a table of sample utterances. Each case
 * calls a free function with literal input, so no state passes between tests. The missing values
 * matter as much as the printed ones: an empty optional has to come back empty, not as blank text.
 */
#include "engine/asr/text/budget_and_tiers.h"

#include <gtest/gtest.h>

#include "engine/asr/text/mock_utterances.h"

namespace {

using namespace kavrel::asr;

TEST(LanguageListed, PrimarySubtag) {
  const std::pair<const char*, bool> cases[] = {
      {"PT-BR", true}, {"ko_KR", true}, {"yue-Hant", true}, {"YUE", true}, {" th ", true}, {"ro", true},
      {"vi", false},   {"zh-yue", false}, {"auto", false}, {"", false},     {"-pt", false}, {"por", false},
      {"en", false},   {"yuex", false},
  };
  // Only the part before the first '-' or '_' counts, in either case and with outer blanks
  // dropped: "yue-Hant" matches while "zh-yue" does not. "yuex" and "por" rule out a mere prefix
  // match.
  for (const auto& [tag, listed] : cases) EXPECT_EQ(tier::language_listed(tag), listed) << tag;
}

TEST(DescribeBudget, OneLine) {
  constexpr std::uint64_t GiB = 1ULL << 30;
  EXPECT_EQ(vram::describe_budget(std::nullopt), std::nullopt);
  EXPECT_EQ(vram::describe_budget(vram::Budget{6 * GiB, 8 * GiB, std::nullopt, vram::BudgetSource::nvml}),
            "free=6144 MiB(nvml) total=8192 MiB(nvml) self=unknown needed=3072 MiB");
  // Sizes round down to whole MiB: one byte short of 1 MiB prints 0, and 4 GiB + 1 MiB + 1 byte
  // prints 4097.
  EXPECT_EQ(vram::describe_budget(vram::Budget{1'048'575, 4 * GiB + 1'048'577, 700 * 1'048'576ULL + 5,
                                               vram::BudgetSource::dxgi_adapter0}),
            "free=0 MiB(dxgi-adapter0) total=4097 MiB(dxgi-adapter0) self=700 MiB(dxgi-adapter0) needed=3072 MiB");
  EXPECT_EQ(vram::describe_budget(vram::Budget{0, 0, std::nullopt, vram::BudgetSource::unknown}),
            "free=0 MiB(unknown) total=0 MiB(unknown) self=unknown needed=3072 MiB");
}

struct FakeReason {
  int code;
};

}  // namespace

// A specialization of fmt::formatter can't be declared inside the unnamed namespace, so that
// namespace closes before it and reopens after.
template <>
struct fmt::formatter<FakeReason> : fmt::formatter<std::string_view> {
  auto format(const FakeReason& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "reason {}", r.code);
  }
};

namespace {

TEST(IncapableReasonText, PrintedFormOrNothing) {
  EXPECT_EQ(incapable_reason_text(std::optional<FakeReason>{}), std::nullopt);
  EXPECT_EQ(incapable_reason_text(std::optional<FakeReason>{FakeReason{3}}), "reason 3");
}

TEST(MockUtterances, TableShapeAndSequence) {
  const auto scenarios = dev_mock::sample_utterances();
  const std::vector<std::size_t> sizes = {8, 8, 6, 8, 5, 9, 7, 9, 7, 14};
  ASSERT_EQ(scenarios.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(scenarios[i].size(), sizes[i]) << i;
  EXPECT_EQ(scenarios[1][3], (dev_mock::MockUtterance{"\u54C7\uFF0C\u91D1\u5149\uFF01", "zh", "microphone"}));
  EXPECT_EQ(scenarios[5][2], (dev_mock::MockUtterance{"\u6575\u4EBA\u5728\u53F3\u908A\uFF01", "zh", "desktop"}));
  EXPECT_EQ(scenarios[5][3], (dev_mock::MockUtterance{"Got it, moving right", "en", "microphone"}));
  EXPECT_EQ(scenarios[9][13], (dev_mock::MockUtterance{"Any questions so far?", "en", "desktop"}));

  const dev_mock::MockUtterance first{"Hey everyone, welcome back to the stream!", "en", "microphone"};
  EXPECT_EQ(dev_mock::utterance_for_sequence(0), first);
  EXPECT_EQ(dev_mock::utterance_for_sequence(-5), first);
  EXPECT_EQ(dev_mock::utterance_for_sequence(1), first);
  // The ten scenarios hold 81 utterances, so 82 wraps to the first and 81 is the last. Numbering
  // starts at 1, and 0 or less also gives the first.
  EXPECT_EQ(dev_mock::utterance_for_sequence(82), first);
  EXPECT_EQ(dev_mock::utterance_for_sequence(81).text, "Any questions so far?");
  EXPECT_EQ(dev_mock::utterance_for_sequence(9).language, "zh");
}

}  // namespace
