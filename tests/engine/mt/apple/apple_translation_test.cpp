// The engine's calls into the on-device bridge: the bridge linked on this host, and the
// mapping of a bridge's answers over a scripted one.

#include "engine/mt/apple/apple_translation.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mt/apple/kavrel_apple_mt.h"

namespace kavrel::mt::apple_translation {
namespace {

using Kind = AppleTranslationError::Kind;

// On this host the bridge reports itself absent, and the three wrappers turn that into one error
// kind, NotAvailable, whichever call was made.
TEST(LinkedBridge, AnswersNotAvailableForEveryCall) {
  EXPECT_EQ(kavrel_apple_mt_available(), 0);
  EXPECT_FALSE(available());
  EXPECT_EQ(pair_status("en", "ja").error().kind, Kind::NotAvailable);
  EXPECT_EQ(prepare_pair("en", "ja").error().kind, Kind::NotAvailable);
  EXPECT_EQ(translate_batch("en", "ja", R"(["hi"])").error().kind, Kind::NotAvailable);
  EXPECT_EQ(pair_status("en", "ja").error().text(),
            "Apple Translation is not available on this host (needs macOS 26+ Apple Silicon)");

  // The C functions answer their documented "nothing here" values.
  EXPECT_EQ(kavrel_apple_mt_pair_status(nullptr, nullptr), 0);
  // A failed prepare is a negative number, unlike the 0 of the pair status; the scripted test
  // below feeds the same -2 through the wrapper.
  EXPECT_EQ(kavrel_apple_mt_prepare_pair("en", "ja"), -2);
  EXPECT_EQ(kavrel_apple_mt_translate("en", "ja", "[]"), nullptr);
  EXPECT_EQ(kavrel_apple_mt_translate("en", "ja", "{}"), nullptr);
  // Here "nothing" is an empty JSON array and not null, and it goes back through its own release
  // function, separate from the one for translations.
  char* languages = kavrel_apple_mt_supported_languages();
  ASSERT_NE(languages, nullptr);
  EXPECT_STREQ(languages, "[]");
  kavrel_apple_mt_languages_free(languages);
  kavrel_apple_mt_languages_free(nullptr);
  kavrel_apple_mt_string_free(nullptr);
}

// An available bridge whose numbers and reply are scripted.
struct Scripted {
  // The lambdas read these fields when they are called, so a test can change an answer after it
  // has built the bridge.
  std::int32_t status = 0;
  std::int32_t prepared = 0;
  std::optional<std::string> reply;
  // Counts the pair calls, not available() or string_free, so zero means that no text reached the
  // bridge.
  int calls = 0;
  int freed = 0;

  // The lambdas hold this object's address, so it has to outlive the bridge it returns and stay
  // where it is.
  Bridge bridge() {
    Bridge b;
    b.available = [] { return 1; };
    b.pair_status = [this](const char*, const char*) { ++calls; return status; };
    b.prepare_pair = [this](const char*, const char*) { ++calls; return prepared; };
    b.translate = [this](const char*, const char*, const char*) -> char* {
      ++calls;
      // strdup allocates with malloc, which is why string_free below releases with std::free. An
      // unset reply becomes null, which is a different case from an empty string.
      return reply ? strdup(reply->c_str()) : nullptr;
    };
    b.string_free = [this](char* text) {
      ++freed;
      std::free(text);
    };
    return b;
  }
};

TEST(ScriptedBridge, MapsPairStatusAndPrepare) {
  Scripted s;
  const Bridge b = s.bridge();
  // The numbers 0 to 2 are the known states. 3 and -1 lie just outside on either side and must
  // give an error, not a guessed state.
  const std::pair<std::int32_t, std::optional<PairStatus>> rows[] = {
      {0, PairStatus::Unsupported}, {1, PairStatus::Supported}, {2, PairStatus::Installed}, {3, std::nullopt},
      {-1, std::nullopt}};
  for (const auto& [answer, status] : rows) {
    s.status = answer;
    auto got = pair_status("en", "ja", b);
    if (status) {
      ASSERT_TRUE(got) << answer;
      EXPECT_EQ(*got, *status);
    } else {
      ASSERT_FALSE(got) << answer;
      EXPECT_EQ(got.error().kind, Kind::NotAvailable);
    }
  }
  EXPECT_EQ(name_of(PairStatus::Installed), "installed");

  EXPECT_TRUE(prepare_pair("en", "ja", b));
  s.prepared = -2;
  EXPECT_EQ(prepare_pair("en", "ja", b).error().text(), "Apple Translation prepare failed for en->ja");
}

TEST(ScriptedBridge, ReadsTheBatchReplyStrictlyAndReleasesEveryOne) {
  struct Row {
    std::optional<std::string> reply;
    std::optional<std::vector<std::string>> texts;  // none: InvalidUtf8
  };
  // Whitespace around the array is accepted, but text after it, a non-string element, a lone UTF-8
  // lead byte and an empty reply all end as InvalidUtf8.
  const Row rows[] = {
      {R"(["a","b\/c"])", std::vector<std::string>{"a", "b/c"}},
      {" [\"\\u00e9\"]\r\n\t ", std::vector<std::string>{"é"}},
      {"[]", std::vector<std::string>{}},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
      {R"(["a"] x)", std::nullopt},
      {"[\"\xc3\"]", std::nullopt},
      {"", std::nullopt},
  };
  Scripted s;
  const Bridge b = s.bridge();
  int handed_out = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(*row.reply);
    s.reply = row.reply;
    ++handed_out;
    auto got = translate_batch("en", "ja", "[\"x\"]", b);
    if (row.texts) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *row.texts);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Kind::InvalidUtf8);
    }
  }
  // Replies that failed to parse count too: a release missing on an error path would leave freed
  // behind handed_out.
  EXPECT_EQ(s.freed, handed_out);

  s.reply.reset();
  EXPECT_EQ(translate_batch("en", "ja", "[\"x\"]", b).error().text(),
            "Apple Translation returned no result for en->ja");
}

TEST(ScriptedBridge, RefusesTextsWithANulBeforeCallingIt) {
  Scripted s;
  const Bridge b = s.bridge();
  // The length is given because the constructor would otherwise stop at the NUL and build just
  // "e", the same shortening a C string would suffer in the bridge.
  const std::string nul("e\0n", 3);
  EXPECT_EQ(pair_status(nul, "ja", b).error().kind, Kind::EncodeRequest);
  EXPECT_EQ(prepare_pair("en", nul, b).error().kind, Kind::EncodeRequest);
  EXPECT_EQ(translate_batch("en", "ja", nul, b).error().kind, Kind::EncodeRequest);
  EXPECT_EQ(s.calls, 0);
}

}  // namespace
}  // namespace kavrel::mt::apple_translation
