// The synthesis service's engine choice, engine memory table and counter figures.
#include "engine/tts/service/tts_service_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kavrel::tts {
namespace {

// A machine whose answers the test sets, recording what the choice asked.
struct Machine {
  bool usable = true;
  bool tight = false;
  std::optional<std::uint64_t> free_mib;
  // Holds the questions only; fetches go to the separate list below, so a test can check the two
  // apart.
  std::vector<std::string> asked;
  std::vector<EngineKind> fetched;

  // The callbacks point back at this machine, so it must outlive the probe. They read the fields
  // when called, not when the probe is built.
  EngineChoiceProbe probe() {
    return {.resources_usable = [this](EngineKind) { asked.emplace_back("resources"); return usable; },
            .fetch_missing = [this](EngineKind kind) { fetched.push_back(kind); },
            .gpu_memory_tight = [this] { asked.emplace_back("tight"); return tight; },
            .free_gpu_mib = [this] { asked.emplace_back("free"); return free_mib; }};
  }
};

TEST(TtsEngineChoice, CandidateFollowsTheLanguageBase) {
  struct Case {
    std::string_view language;
    bool prefer_cosyvoice;
    EngineKind kind;
  };
  // The base is what remains after trimming, lowering the case and cutting at a hyphen or
  // underscore: " EN-us" becomes en, "zh_Hant" becomes zh. It is compared whole, so "jav" does not
  // pass as ja. An empty language counts as a CosyVoice one, and without the preference even ja
  // goes to Qwen.
  for (const Case& c : {Case{"ja", true, EngineKind::CosyVoice2}, Case{"", true, EngineKind::CosyVoice2},
                        Case{" EN-us", true, EngineKind::CosyVoice2}, Case{"zh_Hant", true, EngineKind::CosyVoice2},
                        Case{"Ko", true, EngineKind::CosyVoice2}, Case{"fr", true, EngineKind::Qwen3Tts},
                        Case{"jav", true, EngineKind::Qwen3Tts}, Case{"ja", false, EngineKind::Qwen3Tts}}) {
    EXPECT_EQ(candidate_engine(c.language, c.prefer_cosyvoice), c.kind) << c.language;
  }
}

TEST(TtsEngineChoice, CosyVoiceLanguagesNeedNoMachineChecks) {
  Machine machine;
  // Unusable resources and tight memory would both refuse a load, so a result with these settings
  // shows that the checks were not consulted.
  machine.usable = false;
  machine.tight = true;
  EXPECT_EQ(choose_engine_kind("ja", true, EngineKind::Qwen3Tts, machine.probe()), EngineKind::CosyVoice2);
  // Without the CosyVoice preference, Qwen is returned unchecked even when no engine is loaded.
  EXPECT_EQ(choose_engine_kind("fr", false, std::nullopt, machine.probe()), EngineKind::Qwen3Tts);
  // Qwen is already loaded here, so there is nothing new to fit into memory.
  EXPECT_EQ(choose_engine_kind("fr", true, EngineKind::Qwen3Tts, machine.probe()), EngineKind::Qwen3Tts);
  EXPECT_TRUE(machine.asked.empty());
}

TEST(TtsEngineChoice, QwenLoadNeedsResourcesAndMemory) {
  struct Case {
    const char* what;
    bool usable;
    bool tight;
    std::optional<std::uint64_t> free_mib;
    std::optional<EngineKind> loaded;
    std::optional<EngineKind> chosen;
  };
  // The limit is Qwen's load figure of 3731 MiB: 3731 free passes, 3730 does not. A loaded
  // CosyVoice adds its resident 1300 MiB to the free figure, so 2431 + 1300 = 3731 just passes and
  // 2430 + 1300 = 3730 falls one short. With no free figure at all, the load goes ahead if memory
  // is not tight.
  for (const Case& c : {
           Case{"all present, no figure", true, false, std::nullopt, std::nullopt, EngineKind::Qwen3Tts},
           Case{"missing resources", false, false, 8000, std::nullopt, std::nullopt},
           Case{"tight memory", true, true, 8000, std::nullopt, std::nullopt},
           Case{"enough free memory", true, false, 3731, std::nullopt, EngineKind::Qwen3Tts},
           Case{"short of memory", true, false, 3730, std::nullopt, std::nullopt},
           Case{"cosyvoice's memory counts as freed", true, false, 2431, EngineKind::CosyVoice2,
                EngineKind::Qwen3Tts},
           Case{"still short with cosyvoice freed", true, false, 2430, EngineKind::CosyVoice2, std::nullopt},
       }) {
    // A new machine for each case keeps the fetch count below from carrying over.
    Machine machine;
    machine.usable = c.usable;
    machine.tight = c.tight;
    machine.free_mib = c.free_mib;
    // French is outside the CosyVoice languages, so even with the preference on, each case takes
    // the checked Qwen path.
    EXPECT_EQ(choose_engine_kind("fr-FR", true, c.loaded, machine.probe()), c.chosen) << c.what;
    // Missing resources start one fetch although no engine is chosen this time; a refusal for lack
    // of memory starts none.
    EXPECT_EQ(machine.fetched.size(), c.usable ? 0U : 1U) << c.what;
  }
}

TEST(TtsEngineChoice, NamesMemoryAndLabels) {
  EXPECT_EQ(engine_kind_name(EngineKind::CosyVoice2), "cosyvoice2");
  EXPECT_EQ(engine_kind_name(EngineKind::Qwen3Tts), "qwen3-tts");
  // The choice test above relies on these two figures; changing either moves its boundary cases.
  EXPECT_EQ(engine_memory(EngineKind::CosyVoice2).resident_mib, 1300U);
  EXPECT_EQ(engine_memory(EngineKind::Qwen3Tts).load_mib, 3731U);
  EXPECT_EQ(diagnostics_label(EngineState::Unloaded), "idle");
  EXPECT_EQ(diagnostics_label(EngineState::Hot), "ready");
  EXPECT_EQ(diagnostics_label(EngineState::Warm), "warm");
}

// All divisors are zero here, and each figure must come out as 0 instead of dividing by it.
TEST(TtsCountersTest, FiguresWithoutWork) {
  const TtsCounters counters;
  EXPECT_EQ(mean_rtf(counters), 0.0);
  EXPECT_EQ(synth_avg_ms(counters), 0U);
  EXPECT_EQ(lm_tokens_per_second(counters), 0U);
  EXPECT_EQ(ode_avg_ms(counters), 0U);
  const json::Value doc = status_counters(counters);
  // Comparing the whole object also catches an added or missing key, not just a wrong value.
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"clips":0,"runaways":0,"skipped_busy":0,"mean_rtf":0.0,"cloud_voice":0,
    "cloud_voice_misses":0,"language_unavailable":0})"));
}

TEST(TtsCountersTest, FiguresAfterClips) {
  TtsCounters counters;
  counters.synth_clips = 3;
  counters.synth_ms_total = 1500;
  counters.audio_ms_total = 1000;
  counters.lm_tokens_total = 250;
  counters.lm_ms_total = 3000;
  counters.ode_ms_total = 100;
  counters.runaways = 1;
  counters.skipped_busy = 2;
  counters.cloud_voice = 4;
  counters.cloud_voice_misses = 5;
  counters.language_unavailable = 6;
  // 1500 / 1000 keeps its fraction, while the three figures after it are whole numbers cut down:
  // 1500 / 3 = 500, 250 tokens in 3000 ms = 83 per second, and 100 / 3 = 33.
  EXPECT_EQ(mean_rtf(counters), 1.5);
  EXPECT_EQ(synth_avg_ms(counters), 500U);
  EXPECT_EQ(lm_tokens_per_second(counters), 83U);  // 83.33
  EXPECT_EQ(ode_avg_ms(counters), 33U);
  // Replaces the totals to get a ratio that does not end, so the rounding shows both here and in
  // the document below.
  counters.synth_ms_total = 2;
  counters.audio_ms_total = 3;
  EXPECT_EQ(mean_rtf(counters), 0.667);  // 0.6666 rounded to 3 decimals
  const json::Value doc = status_counters(counters);
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"clips":3,"runaways":1,"skipped_busy":2,"mean_rtf":0.667,"cloud_voice":4,
    "cloud_voice_misses":5,"language_unavailable":6})"));
}

}  // namespace
}  // namespace kavrel::tts
