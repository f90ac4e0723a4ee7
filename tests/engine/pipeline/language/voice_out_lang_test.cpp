// Voice out's language decisions: which finals are spoken as translated,
// which need a binding translation into the output language, which are
// skipped (once), and how a binding translation ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"
#include "engine/pipeline/language/voice_out_lang.h"

namespace kavrel::pipeline::voice_out_lang {
namespace {

using namespace std::chrono_literals;
using Status = VoiceOutService::Status;
using opt = std::optional<std::string>;

class KeptEvents final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    events.push_back(std::string(name) + " " + payload.dump());
  }
  std::vector<std::string> events;
};

TEST(VoiceOutLang, SpeakGate) {
  using Spoken = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    opt output;
    const char* text;
    const char* language;
    Spoken expect;
  } cases[] = {
      {"no output language: as given", std::nullopt, "hallo", "de-DE", Spoken{{"hallo", "de-DE"}}},
      {"follow: as given", opt("follow"), "こんにちは", "ja", Spoken{{"こんにちは", "ja"}}},
      {"same primary subtag: in the output subtag", opt("KO"), "안녕", "ko-KR", Spoken{{"안녕", "ko"}}},
      {"another language: not spoken", opt("ko"), "hello", "en", std::nullopt},
      {"language without subtag: not spoken", opt("ko"), "hello", "auto", std::nullopt},
      {"blank text", std::nullopt, "  \n", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speak_gate(c.output, c.text, c.language), c.expect);
  }
}

TEST(VoiceOutLang, PlanFinal) {
  using Plan = std::optional<VoiceOutPlan>;
  struct Case {
    const char* name;
    opt output;
    const char* text;
    opt detected;
    opt translation;
    Plan expect;
  } cases[] = {
      {"follow, translated to Japanese: spoken as translated", opt("follow"), "hello", opt("en"), opt("ja"),
       std::nullopt},
      {"ko, translated to ko-KR: spoken as translated", opt("ko"), "hello", opt("en"), opt("ko-KR"), std::nullopt},
      {"ko, untranslated English", opt("ko"), "hello there", opt("en"), std::nullopt,
       Plan{{"hello there", "en", "ko"}}},
      {"ko, detected ko in Hangul: source auto", opt("ko"), "안녕하세요", opt("ko"), std::nullopt,
       Plan{{"안녕하세요", "auto", "ko"}}},
      {"ko, detected ko in Latin letters: nothing to translate", opt("ko"), "annyeong", opt("ko"), std::nullopt,
       std::nullopt},
      {"ko, no detected language: source auto", opt("ko"), "hello", std::nullopt, std::nullopt,
       Plan{{"hello", "auto", "ko"}}},
      {"ko, translated to German: translate the original", opt("ko-KR"), "hello", opt("EN-us"), opt("de"),
       Plan{{"hello", "en", "ko"}}},
      {"ko, blank", opt("ko"), " ", opt("en"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_final(c.output, c.text, c.detected, c.translation), c.expect);
  }
}

TEST(VoiceOutLang, DecideFinalClaimsOnce) {
  struct Case {
    const char* name;
    std::optional<Status> status;
    const char* text;
    opt detected;
    opt translation;
    bool quota_held;
    const char* first;   // "nothing", "translate" or the skip reason
    const char* second;  // the same final offered again
  } cases[] = {
      {"voice out off", std::nullopt, "hello", opt("en"), std::nullopt, false, "nothing", "nothing"},
      {"follow, untranslated", Status{opt("follow"), true}, "hello", opt("en"), std::nullopt, false,
       "not_translated", "nothing"},
      {"follow, translated: another road speaks it", Status{opt("follow"), true}, "hello", opt("en"), opt("ja"),
       false, "nothing", "nothing"},
      {"ko, translated to ko", Status{opt("ko"), true}, "hello", opt("en"), opt("ko"), false, "nothing", "nothing"},
      {"ko, detected ko in Latin letters", Status{opt("ko"), true}, "annyeong", opt("ko"), std::nullopt, false,
       "same_language", "nothing"},
      {"ko, untranslated English", Status{opt("ko"), true}, "hello", opt("en"), std::nullopt, false, "translate",
       "nothing"},
      {"quota hold in force", Status{opt("ko"), true}, "hello", opt("en"), std::nullopt, true, "quota_held",
       "nothing"},
  };
  const auto name_of = [](const FinalDecision& d) -> std::string {
    if (std::holds_alternative<Nothing>(d)) return "nothing";
    if (std::holds_alternative<Translate>(d)) return "translate";
    return std::get<Skip>(d).reason;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimRing claims;
    EXPECT_EQ(name_of(decide_final(c.status, claims, "u-1", c.text, c.detected, c.translation, c.quota_held)),
              c.first);
    EXPECT_EQ(name_of(decide_final(c.status, claims, "u-1", c.text, c.detected, c.translation, c.quota_held)),
              c.second);
  }
}

TEST(VoiceOutLang, ClaimRingKeepsTheNewest512) {
  ClaimRing ring;
  EXPECT_TRUE(ring.claim("u", false, 0));
  EXPECT_TRUE(ring.claim("u", true, 0)) << "a whole utterance and its segments are distinct";
  EXPECT_TRUE(ring.claim("u", true, 1));
  EXPECT_FALSE(ring.claim("u", true, 1));
  for (std::uint32_t i = 0; i < ClaimRing::kCapacity - 3; ++i) EXPECT_TRUE(ring.claim("v", true, i));
  // 513th key: the oldest ("u", whole) left the ring.
  EXPECT_TRUE(ring.claim("w", false, 0));
  EXPECT_TRUE(ring.claim("u", false, 0));
  EXPECT_FALSE(ring.claim("u", true, 1));
}

TEST(VoiceOutLang, SkipEvents) {
  KeptEvents sink;
  emit_skip(&sink, "u-1", false, 0, "not_translated");
  emit_skip(&sink, "u-1", true, 3, "busy");
  emit_skip(nullptr, "u-1", false, 0, "stale");
  EXPECT_EQ(sink.events, (std::vector<std::string>{
                             R"(tts-session-skip {"reason":"not_translated","utterance_id":"u-1"})",
                             R"(tts-session-skip {"reason":"busy","seg_id":3,"utterance_id":"u-1"})"}));
}

TEST(VoiceOutLang, BindingTranslationOutcomes) {
  const VoiceOutPlan plan{"hello", "en", "ko"};
  struct Case {
    const char* name;
    TranslationOutcome outcome;
    const char* expect;  // the text, or "skip:<reason>"
  } cases[] = {
      {"translated", std::string("안녕"), "안녕"},
      {"blank translation", std::string("  "), "skip:mt_failed"},
      {"time-out", TranslationTimedOut{}, "skip:mt_timeout"},
      {"quota", TranslationFailed{"Cloud MT error: quota_exceeded (daily)"}, "skip:quota_held"},
      {"other failure", TranslationFailed{"network down"}, "skip:mt_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = binding_result(plan, c.outcome);
    EXPECT_EQ(std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "skip:" + std::get<Skip>(r).reason,
              c.expect);
  }
}

TEST(VoiceOutLang, Staleness) {
  const VoiceOutService::Identity id{1, 7};
  const std::optional<Status> on = Status{opt("ko"), true};
  EXPECT_FALSE(is_stale(on, id, id, 100s, 110s)) << "exactly 10 s is not yet stale";
  EXPECT_TRUE(is_stale(on, id, id, 100s, 110s + 1ms));
  EXPECT_TRUE(is_stale(on, {1, 8}, id, 100s, 100s)) << "the service changed";
  EXPECT_TRUE(is_stale(std::nullopt, id, id, 100s, 100s)) << "voice out off";
}

}  // namespace
}  // namespace kavrel::pipeline::voice_out_lang
