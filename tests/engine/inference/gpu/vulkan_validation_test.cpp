// Reading the Vulkan validation entries: optional fields, and the faults that
// reject the whole file.

#include <gtest/gtest.h>

#include <string>

#include "engine/inference/gpu/vulkan_validation.h"

namespace kavrel::inference {
namespace {

// The second entry lists its fields in reverse, so order must not matter. The first has an unknown
// field with nested values, which is skipped, and the third shows that null counts as absent.
// Times are signed 64-bit: both -5 and the largest value must come through unchanged.
TEST(VulkanValidationFile, ReadsEntriesWithAndWithoutOptionalFields) {
  auto file = read_vulkan_verdict_file(R"({"entries": [
    {"key": "k1", "kind": "asr", "safe": true, "app_version": "0.1.11", "recorded_at_unix": -5,
     "extra": {"ignored": [1, 2]}},
    {"recorded_at_unix": 9223372036854775807, "app_version": "0.1.10", "profile": "balanced",
     "reason": "device lost", "stage": "warm-long", "safe": false, "kind": "tts", "key": "k2"},
    {"key": "k3", "kind": "asr", "safe": true, "app_version": "0.1.11", "recorded_at_unix": 1,
     "stage": null, "reason": null, "profile": null}
  ]})");
  ASSERT_TRUE(file.has_value()) << file.error().text();
  // Asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(file->entries.size(), 3u);
  // The three empty braces are stage, reason and profile, each an optional without a value.
  EXPECT_EQ(file->entries[0], (VulkanValidationEntry{"k1", "asr", true, {}, {}, {}, "0.1.11", -5}));
  EXPECT_EQ(file->entries[1], (VulkanValidationEntry{"k2", "tts", false, "warm-long", "device lost", "balanced",
                                                     "0.1.10", 9223372036854775807}));
  EXPECT_EQ(file->entries[2].stage, std::nullopt);

  // An empty list is a valid file with nothing in it, unlike an object that has no "entries" at
  // all, which the next test rejects.
  auto empty = read_vulkan_verdict_file(R"({"entries": []})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
}

// Nothing is kept from a faulty file: in the second case a good entry comes first, and the whole
// read still fails.
TEST(VulkanValidationFile, AnyBadEntryRejectsTheFile) {
  // The fields come without braces so that a case can add one more, such as a repeated key or a
  // stage of the wrong type.
  const std::string good = R"("key": "k", "kind": "asr", "safe": true, "app_version": "1", "recorded_at_unix": 1)";
  // Values are not converted to fit: "yes" is no boolean, 1.5 is not rounded, and
  // 9223372036854775808, one above the largest signed 64-bit number, is not wrapped or clamped.
  const std::string cases[] = {
      R"({"entries": [{"key": "k", "kind": "asr", "safe": true, "recorded_at_unix": 1}]})",  // no app_version
      R"({"entries": [{)" + good + R"(}, {"key": "k", "kind": "asr", "safe": true, "app_version": "1"}]})",
      R"({"entries": [{)" + good + R"(, "key": "again"}]})",                        // repeated key
      R"({"entries": [{"key": "k", "kind": "asr", "safe": "yes", "app_version": "1", "recorded_at_unix": 1}]})",
      R"({"entries": [{"key": "k", "kind": "asr", "safe": true, "app_version": "1", "recorded_at_unix": 1.5}]})",
      R"({"entries": [{"key": "k", "kind": "asr", "safe": true, "app_version": "1",
          "recorded_at_unix": 9223372036854775808}]})",                               // beyond i64
      R"({"entries": [{)" + good + R"(, "stage": 3}]})",                            // optional of the wrong type
      R"({"entries": {}})",                                                          // not an array
      R"({})",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_vulkan_verdict_file(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kavrel::inference
