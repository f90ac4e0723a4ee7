// The pipeline's pure answers: route kind and record, domain, the user's term
// pairs and the model display name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/pipeline/core/pipeline_queries.h"

namespace kavrel::pipeline {
namespace {

// The exact audio label itself contains "cloud", so the whole-label match has to take precedence
// over the word match; otherwise it would come out as Routed. A missing label, an empty one and
// one with none of the matched words all fall back to Local.
TEST(RouteKind, FollowsTheBackendLabel) {
  const struct {
    std::optional<std::string> label;
    RouteKind kind;
  } cases[] = {
      {std::nullopt, RouteKind::Local},
      {"qwen3-asr-cloud-audio", RouteKind::CloudAudio},
      {"qwen3-asr-cloud-audio-v2", RouteKind::Routed},  // contains "cloud", not the exact label
      {"qwen3-asr-cloud", RouteKind::Routed},
      {"lane-routed", RouteKind::Routed},
      {"sherpa-local", RouteKind::Local},
      {"Cloud", RouteKind::Local},  // the words are matched as written
      {"", RouteKind::Local},
  };
  for (const auto& c : cases) EXPECT_EQ(route_kind(c.label), c.kind) << c.label.value_or("<none>");
}

TEST(RouteRecord, CountsCharactersAndHashesTheIdOnlyWhenGiven) {
  // The counts are code points, not bytes: the two non-empty texts take 6 bytes each in UTF-8, so
  // a byte count would give 12 instead of 7.
  const std::vector<std::string> texts{"h\xC3\xA9llo", "\xE4\xB8\x96\xE7\x95\x8C", ""};  // 5 + 2 + 0
  const auto with_id = make_route_record(std::string{"sherpa-local"}, texts, 1234, "msg-1");
  EXPECT_EQ(with_id.total_chars, 7U);
  EXPECT_EQ(with_id.speech_ms, 1234U);
  EXPECT_EQ(with_id.kind, RouteKind::Local);
  EXPECT_TRUE(with_id.id_hash_present);
  EXPECT_EQ(with_id.id_hash, message_id_hash("msg-1"));
  // A hash that ignored its input would still pass the equality above; two different ids rule that
  // out.
  EXPECT_NE(message_id_hash("msg-1"), message_id_hash("msg-2"));

  // With no id the hash field stays 0, so a reader has to look at id_hash_present before using the
  // value.
  const auto without_id = make_route_record(std::nullopt, texts, 0, std::nullopt);
  EXPECT_FALSE(without_id.id_hash_present);
  EXPECT_EQ(without_id.id_hash, 0U);
  EXPECT_EQ(make_route_record(std::nullopt, {}, 0, std::nullopt).total_chars, 0U);
}

// Gaming mode can be on here while no game is active, so the domain cases turn on the mode flag
// alone.
class FixedGaming final : public GamingModeView {
 public:
  explicit FixedGaming(bool on) : on_(on) {}
  bool gaming_mode_on() const override { return on_; }
  std::optional<GameSnapshot> current_game() const override { return std::nullopt; }
  bool has_active_game() const override { return false; }

 private:
  bool on_;
};

TEST(Domain, SetOneWinsThenGamingModeThenGeneral) {
  const FixedGaming on(true), off(false);
  const Domain game{"gaming", "valorant_x"};
  const struct {
    std::optional<Domain> set;
    const GamingModeView* gaming;
    // Empty means that no domain comes back at all, which differs from the general/general pair. A
    // null view counts as gaming mode off, and a set domain is returned whatever the view says.
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {std::nullopt, nullptr, std::pair{std::string{"general"}, std::string{"general"}}},
      {std::nullopt, &off, std::pair{std::string{"general"}, std::string{"general"}}},
      {std::nullopt, &on, std::nullopt},
      {game, &on, std::pair{game.category, game.context}},
      {game, nullptr, std::pair{game.category, game.context}},
  };
  for (const auto& c : cases) {
    const auto d = effective_domain(c.set, c.gaming);
    // ASSERT leaves the test on a mismatch, so below it an engaged d implies an engaged c.expected
    // and the dereference is valid.
    ASSERT_EQ(d.has_value(), c.expected.has_value());
    if (d) {
      EXPECT_EQ(std::pair(d->category, d->context), *c.expected);
    }
  }
}

TEST(TranslationFor, OwnCodeThenAnyChineseForChineseTargets) {
  // The order of the translations matters: zh-TW stands before zh, so target "zh" shows that an
  // own code beats list order, while "zh-cn" takes the zh-TW text because it comes first. The text
  // comes back as stored, without folding.
  const VocabularyEntry entry{"dragon", {}, {{"ja", ""}, {"zh-TW", "\xE9\xBE\x8D"}, {"zh", "\xE9\xBE\x99"}, {"fr", "dragon"}}};
  const struct {
    std::string target;
    std::optional<std::string> expected;
  } cases[] = {
      {"fr", "dragon"},
      {"zh", "\xE9\xBE\x99"},              // its own code
      {"zh-cn", "\xE9\xBE\x8D"},           // no own entry: the first Chinese one
      {"ja", std::nullopt},                // own entry empty, not Chinese
      {"ko", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(translation_for(entry, c.target), c.expected) << c.target;
  EXPECT_EQ(translation_for(VocabularyEntry{"x", {}, {}}, "zh"), std::nullopt);
  // An empty Chinese translation does not serve as the fallback either.
  EXPECT_EQ(translation_for(VocabularyEntry{"x", {}, {{"zh-TW", ""}}}, "zh"), std::nullopt);
}

// Hands out its entries in the order given, which decides the winner when a phrase occurs twice.
class ListedVocabulary final : public HotwordManager {
 public:
  explicit ListedVocabulary(std::vector<VocabularyEntry> entries) : entries_(std::move(entries)) {}
  std::vector<VocabularyEntry> user_vocabulary() const override { return entries_; }

 private:
  std::vector<VocabularyEntry> entries_;
};

// 龍 (Traditional) folds to 龙; 學 to 学.
const ListedVocabulary& vocabulary() {
  static const ListedVocabulary v({
      {"\xE9\xBE\x8D", {"zh-Hant"}, {{"en", "dragon"}, {"ja", "\xE7\xAB\x9C"}}},
      {"heal", {"EN"}, {{"zh-TW", "\xE6\xB2\xBB\xE7\x99\x82"}, {"ja", "\xE5\x9B\x9E\xE5\xBE\xA9"}}},
      {"tank", {}, {{"ja", "\xE3\x82\xBF\xE3\x83\xB3\xE3\x82\xAF"}}},
      {"gank", {"ko"}, {{"ja", "\xE3\x82\xAC\xE3\x83\xB3\xE3\x82\xAF"}}},
      {"tank", {}, {{"ja", "\xE6\x88\xA6\xE8\xBB\x8A"}}},  // replaces the earlier "tank"
  });
  return v;
}

// For en to ja, "heal" matches through "EN" and both "tank" entries apply, the second overwriting
// the first; the zh-Hant and ko entries are left out by their source languages. When no entry
// yields a pair the result is nullopt, not an empty TermPairs.
TEST(TermMappings, PairsForTheSourceAndTarget) {
  const struct {
    std::string source, target;
    std::optional<TermPairs> expected;
  } cases[] = {
      // A Traditional-listed entry serves a Simplified source; its phrase folds to Simplified.
      {"zh-CN", "en", TermPairs{{"\xE9\xBE\x99", "dragon"}}},
      // Listed language matched ignoring case; Chinese target takes the Traditional translation, folded.
      {"en", "ZH", TermPairs{{"heal", "\xE6\xB2\xBB\xE7\x96\x97"}}},
      // Entries without languages always apply; a later equal key wins.
      {"en", "ja", TermPairs{{"heal", "\xE5\x9B\x9E\xE5\xBE\xA9"}, {"tank", "\xE6\x88\xA6\xE8\xBB\x8A"}}},
      {"ko", "ja", TermPairs{{"gank", "\xE3\x82\xAC\xE3\x83\xB3\xE3\x82\xAF"}, {"tank", "\xE6\x88\xA6\xE8\xBB\x8A"}}},
      // Nothing translates into Korean.
      {"en", "ko", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(term_mappings(&vocabulary(), c.source, c.target), c.expected) << c.source << "->" << c.target;
  }
  // A null vocabulary gives the same answer as one without matching pairs.
  EXPECT_EQ(term_mappings(nullptr, "en", "ja"), std::nullopt);
}

// The suffix includes its underscore, so a bare "int8" stays whole. "model_int8_fp16" loses just
// "_fp16" and keeps "_int8". When nothing is left after stripping, the name is empty; it does not
// fall back to the id.
TEST(ModelName, DropsThePrefixAndOnePrecisionSuffix) {
  const struct {
    std::string id, name;
  } cases[] = {
      {"sherpa/streaming_zipformer_en_int8", "streaming_zipformer_en"},
      {"sherpa/whisper_fp16", "whisper"},
      {"sense_fp32", "sense"},
      {"model_int8_fp16", "model_int8"},  // one suffix only
      {"_int8", ""},
      {"int8", "int8"},
      {"abc", "abc"},
      {"sherpa/", ""},
      {"qwen-local", "qwen-local"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_name_from_id(c.id), c.name) << c.id;
}

}  // namespace
}  // namespace kavrel::pipeline
