// The runtime hotwords of "hotword.add" and the hotword operations' error replies.

#include "engine/hotword/op_support.h"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/hotword/asr_integration.h"
#include "engine/hotword/manager.h"
#include "tests/engine/hotword/phrases.h"

namespace kavrel::hotword {
namespace {

using testing_util::entry;
using testing_util::phrases;

TEST(HotwordRuntimeAdd, RefusedRequestsChangeNothing) {
  auto m = HotwordManager::from_entries({entry("gg")}, {});
  const std::uint64_t before = m->fingerprint();
  std::string p51;
  // Each character takes two bytes in UTF-8, so this is 51 characters in 102 bytes.
  for (int i = 0; i < 51; ++i) p51 += "é";
  // Variants are held to the same rules as the phrase, hence the blank one and the one with a
  // comma. NaN compares false with both bounds, so a check for "below 0 or above 4.5" alone would
  // let it pass.
  const struct {
    RuntimeHotwordArgs args;
    std::string message;
  } cases[] = {
      {{"   ", {}, std::nullopt}, "Hotword phrase cannot be empty"},
      {{"ok", {" "}, std::nullopt}, "Hotword phrase cannot be empty"},
      {{p51, {}, std::nullopt}, "Hotword phrase too long (max 50 characters)"},
      {{"ok", {"a,b"}, std::nullopt}, "Hotword phrase cannot contain a comma"},
      {{"ok", {}, 5.0f}, "Invalid score 5 (must be 0.0-4.5)"},
      {{"ok", {}, -0.5f}, "Invalid score -0.5 (must be 0.0-4.5)"},
      {{"ok", {}, std::nanf("")}, "Invalid score nan (must be 0.0-4.5)"},
  };
  for (const auto& c : cases) {
    auto added = add_runtime_hotword(*m, c.args);
    ASSERT_FALSE(added) << c.message;
    EXPECT_EQ(added.error().code(), ops::OpErrorCode::InvalidArgs);
    EXPECT_EQ(added.error().message(), c.message);
  }
  // The fingerprint, the runtime count and the phrases are all compared, so a refusal that had
  // already changed one of them would show.
  EXPECT_EQ(m->fingerprint(), before);
  EXPECT_EQ(m->runtime_hotword_count(), 0u);
  EXPECT_EQ(phrases(m->all_hotwords()), std::vector<std::string>{"gg"});
}

TEST(HotwordRuntimeAdd, AddedTermsCountAgainstTheLimitAndReachTheExport) {
  auto m = HotwordManager::from_entries({entry("ult", {"en"})}, {});
  const std::uint64_t before = m->fingerprint();
  std::string p50;
  // 50 characters in 100 bytes must be accepted, which shows that the limit counts characters and
  // not bytes.
  for (int i = 0; i < 50; ++i) p50 += "é";
  ASSERT_TRUE(add_runtime_hotword(*m, {"  Ultimate  ", {" ulti ", "ult"}, std::nullopt}));
  EXPECT_NE(m->fingerprint(), before);
  // The phrase and each variant count as one term, so this single entry uses three of the ten.
  EXPECT_EQ(m->runtime_hotword_count(), 3u);
  const auto all = m->all_hotwords();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].phrase, "Ultimate");
  EXPECT_EQ(all[1].variants, (std::vector<std::string>{"ulti", "ult"}));
  // A request without a score gets 3.0.
  EXPECT_EQ(all[1].score, 3.0f);
  // Filed for every language, before the language's own entries.
  EXPECT_EQ(phrases(m->read_dictionaries("ja")), std::vector<std::string>{"Ultimate"});
  // The variants "ulti" and "ult" get no lines of their own here; the ULT line with 2.0 is the
  // entry the manager started with.
  EXPECT_EQ(*asr_integration::export_hotwords(*m, "en", false).text, "ULTIMATE :3.0\nULT :2.0\n");

  // 0.0 and 4.5 are both inside the allowed range. The count goes from 3 to 4 here and, with a
  // phrase and five variants, to exactly 10 on the next line.
  ASSERT_TRUE(add_runtime_hotword(*m, {p50, {}, 0.0f}));
  ASSERT_TRUE(add_runtime_hotword(*m, {"a", {"b", "c", "d", "e", "f"}, 4.5f}));  // 10 terms now
  auto full = add_runtime_hotword(*m, {"z", {}, std::nullopt});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Maximum 10 runtime hotwords reached");
  EXPECT_EQ(m->runtime_hotword_count(), 10u);
  ASSERT_TRUE(m->reload());  // a re-read drops them and frees the count
  EXPECT_EQ(m->runtime_hotword_count(), 0u);
  EXPECT_TRUE(add_runtime_hotword(*m, {"z", {}, std::nullopt}));
}

TEST(HotwordRuntimeAdd, ErrorReplyCarriesTheContext) {
  // The reply's message is the given context, a colon and the error's own text. The code is
  // Engine, not the InvalidArgs of a refused request.
  const auto e = error_reply("Failed to add hotword", HotwordError::lock());
  EXPECT_EQ(e.code(), ops::OpErrorCode::Engine);
  EXPECT_EQ(e.message(), "Failed to add hotword: Lock acquisition failed");
  EXPECT_EQ(e.detail(), nullptr);
  EXPECT_EQ(error_reply("Failed to list", HotwordError::io("gone")).message(), "Failed to list: IO error: gone");
}

}  // namespace
}  // namespace kavrel::hotword
