// The router's side of the NPC check: real capture rings fed by the test, a
// scripted recognizer and an utterance filter that wants the desktop's and the
// game's results judged. What the router attaches (analysis audio, the check
// flag, token times) travels through the loop into the NPC check.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pipeline/intake/audio_router.h"
#include "engine/pipeline/loop/router_input.h"
#include "tests/engine/pipeline/npc/npc_run.h"
#include "tests/support/pipeline/scripted_recognizer.h"

namespace kavrel::pipeline::npc::testing {
namespace {

using Rows = std::vector<std::string>;

class LaneFilter final : public pipeline::intake::UtteranceFilter {
 public:
  bool wants(std::uint32_t, std::uint8_t lane_kind) const override { return lane_kind != 0; }
  std::chrono::milliseconds min_analysis_interval() const override { return 100ms; }
  void observe(std::uint32_t) override {}
};

struct RouterSide {
  pipeline::intake::RouterClock::time_point now = pipeline::intake::RouterClock::time_point{} + std::chrono::hours(1);
  std::shared_ptr<test::ScriptedRecognizer> rec = std::make_shared<test::ScriptedRecognizer>();
  std::shared_ptr<audio::CaptureRing> mic = audio::CaptureRing::create();
  std::shared_ptr<audio::AudioSources> sources = audio::AudioSources::create();
  pipeline::intake::PipelineAudioRouter router{rec, mic, sources, [this] { return now; }};
  std::optional<pipeline::intake::ResultReceiver> rx;

  RouterSide() {
    auto [tx, r] = pipeline::intake::result_channel();
    rx.emplace(std::move(r));
    auto held = router.lock();
    EXPECT_TRUE(router.start(std::move(tx)));
    router.set_utterance_filter(std::make_shared<LaneFilter>());
  }
  void tick() {
    auto held = router.lock();
    ASSERT_TRUE(router.tick());
  }
  std::vector<pipeline::intake::AsrStreamMessage> drain() {
    std::vector<pipeline::intake::AsrStreamMessage> out;
    while (auto m = rx->try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

pipeline::intake::RecognizerResult said(std::string text, bool final) {
  auto r = test::ScriptedRecognizer::result(std::move(text), final);
  r.language = "en";
  return r;
}

// A game character's line on the game lane: the first interim is judged on
// the lane's recent audio, the next one within the filter's interval comes
// flagged without audio, and the final is judged on its own audio, whose
// word times let the check's spans mask one word.
TEST(RouterNpc, GameLaneResultsReachTheCheckWithTheirAudio) {
  RouterSide side;
  NpcRun run;
  run.filter->script({.verdict = NpcKeep{0.1F}});
  run.filter->script({.verdict = NpcKeepExcept{0.6F, {{650, 750}}}});

  auto final = said("Halt who goes there", true);
  final.audio = std::vector<float>(16'000, 0.3F);
  final.token_times =
      pipeline::intake::TokenTimes{{"\u2581Halt", "\u2581who", "\u2581goes", "\u2581there"}, {0.1F, 0.3F, 0.7F, 1.1F}};
  for (std::uint32_t s : {1U, 2U}) {  // the dispatcher picks the game source's lane
    side.rec->say_result(s, said("Halt who", false));
    side.rec->say_result(s, said("Halt who goes", false));
    side.rec->say_result(s, final);
  }
  side.rec->say_result(0, said("gg", true));
  side.mic->lock().push_samples(std::vector<float>(512, 0.2F));
  {
    auto ring = side.sources->game()->ring->lock();
    ring.push_samples(std::vector<float>(512, 0.25F));
    ring.push_samples(std::vector<float>(512, 0.5F));
  }
  side.tick();
  side.now += 200ms;
  side.sources->game()->ring->lock().push_samples(std::vector<float>(512, 0.75F));
  side.tick();

  auto sent = side.drain();
  ASSERT_EQ(sent.size(), 4U);
  // The microphone is not judged: no flag, no audio.
  EXPECT_EQ(sent[0].stream, 0U);
  EXPECT_FALSE(sent[0].npc_check);
  EXPECT_FALSE(sent[0].analysis_audio);
  const std::uint32_t game = sent[1].stream;
  ASSERT_NE(game, 0U);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].npc_check) << i;
    EXPECT_EQ(sent[i].lane_kind, 2) << i;
  }
  EXPECT_FALSE(sent[2].analysis_audio);  // within the interval of the first analysis

  // The loop takes the game lane's results as its task would.
  for (std::size_t i = 1; i < sent.size(); ++i) run.hand(loop::from_router(std::move(sent[i])));

  const auto inputs = run.filter->inputs();
  ASSERT_EQ(inputs.size(), 2U);
  EXPECT_EQ(inputs[0].stream, game);
  EXPECT_EQ(inputs[0].lane, kLaneGame);
  EXPECT_FALSE(inputs[0].is_final);
  EXPECT_EQ(inputs[0].audio, std::vector<float>(512, 0.25F));  // the lane's audio up to the interim
  EXPECT_TRUE(inputs[1].is_final);
  EXPECT_EQ(inputs[1].lane, kLaneGame);
  EXPECT_EQ(inputs[1].audio, std::vector<float>(16'000, 0.3F));  // the utterance's own audio
  EXPECT_TRUE(inputs[1].confidence_measured);

  const auto id = [&](int n) { return NpcRun::id(game, n); };
  EXPECT_EQ(run.sink->rows(),
            (Rows{"asr P " + std::to_string(game) + " " + id(1) + " 'Halt who'",
                  "tr " + id(1) + "-seg-0 f0 'Halt who' same_language_bypass",
                  "asr P " + std::to_string(game) + " " + id(1) + " 'Halt who goes'",
                  "tr " + id(1) + "-seg-0 f0 'Halt who goes' same_language_bypass",
                  "retract " + std::to_string(game) + " " + id(1),
                  "asr F " + std::to_string(game) + " " + id(3) + " 'Halt who there'",
                  "tr " + id(3) + "-seg-0 f1 'Halt who there' same_language_bypass"}));
}

// A forced final of a game lane is judged too: on its own audio, or without
// one on the lane's recent audio; the desktop's forced final is not.
TEST(RouterNpc, ForcedFinalsOfTheGameLaneCarryAnalysisAudio) {
  struct Case {
    const char* name;
    bool game_source;
    bool own_audio;
    std::optional<std::size_t> attached;  // samples of analysis audio
  };
  const Case cases[] = {
      {"game lane, own audio", true, true, 8'000},
      {"game lane, the lane's audio", true, false, 1'024},
      {"desktop lane", false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouterSide side;
    const auto& source = c.game_source ? side.sources->game() : side.sources->desktop();
    source->ring->lock().push_samples(std::vector<float>(1'024, 0.4F));
    side.tick();
    const std::uint32_t stream = side.router.lane(1).source == source ? 1 : 2;
    ASSERT_EQ(side.router.lane(stream).source, source);
    side.drain();
    auto final = said("stay awhile", true);
    if (c.own_audio) final.audio = std::vector<float>(8'000, 0.3F);
    side.rec->say_result(stream, std::move(final), true);
    {
      auto held = side.router.lock();
      side.router.force_final(stream);
    }
    auto sent = side.drain();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].npc_check, c.attached.has_value());
    EXPECT_EQ(sent[0].analysis_audio ? std::optional(sent[0].analysis_audio->size()) : std::nullopt, c.attached);
  }
}

}  // namespace
}  // namespace kavrel::pipeline::npc::testing
