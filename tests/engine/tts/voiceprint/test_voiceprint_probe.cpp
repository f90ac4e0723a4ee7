// Probing a learned voice candidate before it is adopted (two sentences, one per
// idle timeout; adoption and rejection and what they change in the gathered
// material), and the voice check over the same sentences.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "engine/tts/voiceprint/voice_learning.h"
#include "engine/tts/service/voice_sources.h"
#include "engine/tts/voiceprint/voiceprint_probe.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::tts::probe_tests {
namespace {

namespace fs = std::filesystem;
using voice_out::kProbeSentences;
using voice_out::ProbeState;

constexpr std::int32_t kRate = 24000;

// The samples of a clip `frames_off` frames away from the sentence's budget (-1: just under it).
std::size_t clip_at(std::size_t index, std::int64_t frames_off) {
  const auto budget = voice_out::frame_budget(synth::spoken_weight(kProbeSentences[index].text));
  const auto frames = static_cast<std::int64_t>(budget) + frames_off;
  return static_cast<std::size_t>(frames) * voice_out::frame_samples(kRate) +
         (frames_off < 0 ? voice_out::frame_samples(kRate) - 1 : 0);
}
std::size_t clean(std::size_t index) { return clip_at(index, -1); }    // the last frame not quite full
std::size_t runaway(std::size_t index) { return clip_at(index, 0); }   // exactly the budget

// What one scripted synthesis returns: a clip of this many samples, or an error.
using Render = std::variant<std::size_t, std::string>;

struct Ask {
  std::string text;
  std::string language;
  std::optional<fs::path> voice;
  std::uint32_t budget = 0;
  std::uint64_t seed = 0;
};

struct Event {
  std::string name;
  json::Value payload;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class VoiceprintProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = kavrel::testing::TempDir::create("kavrel-probe-");
    ASSERT_TRUE(made.has_value()) << made.error();
    dir_.emplace(std::move(*made));
    shared_ = std::make_shared<TtsSharedState>();
    shared_->sources.voice_dir = dir_->path() / "voice";
    shared_->sources.legacy_voice_dir = dir_->path() / "models" / "tts" / "voice";
    fs::create_directories(shared_->sources.voice_dir);
    shared_->enabled = true;
    shared_->use_my_voice = true;
    service::recompute_learning_wanted(*shared_);
    service::set_event_hook(*shared_, std::make_shared<const EventHook>([this](std::string_view n, const json::Value& p) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(n), p});
    }));

    worker_.shared = shared_;
    worker_.config.sampling.seed = 1234;
    worker_.loading.probe.resources_usable = [this](EngineKind) { return usable_; };
    worker_.loading.load = [this](EngineKind kind) -> std::expected<LocalEngine, std::string> {
      loads_.push_back(kind);
      if (!load_ok_) return std::unexpected(std::string("the engine would not load"));
      LocalEngine engine;
      engine.sample_rate = kRate;
      return engine;
    };
    worker_.synthesis.whole = [this](voice_out::SpeakWorker&, const voice_out::SynthAsk& ask)
        -> std::expected<std::vector<float>, std::string> {
      asks_.push_back({std::string(ask.text), std::string(ask.language), ask.voice, ask.budget,
                       static_cast<std::uint64_t>(ask.sampling.seed)});
      if (renders_.empty()) return std::unexpected(std::string("no scripted render left"));
      Render next = renders_.front();
      renders_.pop_front();
      if (const auto* error = std::get_if<std::string>(&next)) return std::unexpected(*error);
      return std::vector<float>(std::get<std::size_t>(next), 0.1F);
    };
  }

  fs::path candidate() const { return service::candidate_wav_path(shared_->sources); }
  fs::path learned() const { return service::learned_voice_wav(shared_->sources); }

  // A candidate file written and announced as voice learning does.
  void offer_candidate(std::string_view bytes = "candidate-bytes") {
    write_file(candidate(), bytes);
    {
      std::lock_guard lock(shared_->learning.mutex());
      shared_->learning.value_locked().validating = true;
    }
    voice_out::on_candidate_ready(state_, *shared_);
    ASSERT_EQ(state_.candidate, candidate());
  }
  void gather(std::vector<std::vector<float>> segments, float total_s, std::uint32_t failed = 0) {
    std::lock_guard lock(shared_->learning.mutex());
    auto& s = shared_->learning.value_locked();
    s.segments = std::move(segments);
    s.total_s = total_s;
    s.sample_rate = kRate;
    s.failed_probes = failed;
  }
  service::LearningState learning() { return shared_->learning.get(); }
  std::vector<json::Value> learning_events() {
    std::lock_guard lock(mutex_);
    std::vector<json::Value> out;
    for (const auto& e : events_) {
      if (e.name == "voice-out-learning") out.push_back(e.payload);
    }
    return out;
  }
  bool timeout() { return voice_out::probe_on_timeout(state_, worker_); }

  std::optional<kavrel::testing::TempDir> dir_;
  std::shared_ptr<TtsSharedState> shared_;
  voice_out::SpeakWorker worker_;
  ProbeState state_;
  bool usable_ = true;
  bool load_ok_ = true;
  std::vector<EngineKind> loads_;
  std::deque<Render> renders_;
  std::vector<Ask> asks_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(VoiceprintProbeTest, PassTestIsStrictlyBelowTheBudgetWithSomeSamples) {
  for (std::size_t i = 0; i < kProbeSentences.size(); ++i) {
    SCOPED_TRACE(kProbeSentences[i].language);
    EXPECT_TRUE(voice_out::probe_passes(kProbeSentences[i], clean(i), kRate));
    EXPECT_FALSE(voice_out::probe_passes(kProbeSentences[i], runaway(i), kRate));
    EXPECT_FALSE(voice_out::probe_passes(kProbeSentences[i], 0, kRate));
    EXPECT_TRUE(voice_out::probe_passes(kProbeSentences[i], 1, kRate));
  }
  // The sentences are long enough that their budgets lie above the floor of 150 frames.
  EXPECT_GT(voice_out::frame_budget(synth::spoken_weight(kProbeSentences[0].text)), 150U);
  EXPECT_GT(voice_out::frame_budget(synth::spoken_weight(kProbeSentences[1].text)), 150U);
}

TEST_F(VoiceprintProbeTest, CandidateReadyTakesTheFileOrClearsValidating) {
  // A candidate halfway through its probes starts over when a new one is announced.
  offer_candidate();
  state_.next = 1;
  voice_out::on_candidate_ready(state_, *shared_);
  EXPECT_EQ(state_.next, 0U);
  EXPECT_EQ(state_.candidate, candidate());

  // Without the file the validating flag is cleared and the earlier candidate stays.
  fs::remove(candidate());
  {
    std::lock_guard lock(shared_->learning.mutex());
    shared_->learning.value_locked().validating = true;
  }
  state_.next = 1;
  voice_out::on_candidate_ready(state_, *shared_);
  EXPECT_FALSE(learning().validating);
  EXPECT_EQ(state_.candidate, candidate());
  EXPECT_EQ(state_.next, 1U);
}

TEST_F(VoiceprintProbeTest, BothSentencesPassingAdoptTheCandidateAndResetTheMaterial) {
  kavrel::testing::CapturedLog log(log::Level::info);
  write_file(learned(), "old-voice");
  gather({std::vector<float>(kRate * 2, 0.2F), std::vector<float>(kRate, 0.3F)}, 40.0F, 2);
  offer_candidate("new-voice");
  renders_ = {clean(0), clean(1)};

  EXPECT_TRUE(timeout());
  // One sentence per timeout: nothing decided yet.
  EXPECT_EQ(state_.next, 1U);
  EXPECT_TRUE(fs::exists(candidate()));
  EXPECT_TRUE(learning().validating);
  EXPECT_TRUE(learning_events().empty());

  EXPECT_TRUE(timeout());
  EXPECT_FALSE(state_.candidate.has_value());
  EXPECT_EQ(read_all(learned()), "new-voice");
  EXPECT_FALSE(fs::exists(candidate()));
  const auto s = learning();
  EXPECT_FALSE(s.validating);
  EXPECT_TRUE(s.segments.empty());
  EXPECT_EQ(s.total_s, 0.0F);
  EXPECT_EQ(s.failed_probes, 0U);
  EXPECT_TRUE(shared_->my_voice_ready.load());
  EXPECT_FALSE(shared_->learning_wanted->load());
  EXPECT_TRUE(log.contains("[TTS] voiceprint accepted: the probes rendered cleanly"));
  const auto events = learning_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].dump(), R"({"phase":"ready","progress":1.0,"ready":true})");

  // The engine was loaded once, with the preferred kind; the sentences went in order, in the
  // candidate's voice, with their budgets and the worker's sampling.
  EXPECT_EQ(loads_, std::vector<EngineKind>{EngineKind::CosyVoice2});
  EXPECT_EQ(shared_->current_state(), EngineState::Hot);
  ASSERT_EQ(asks_.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(asks_[i].text, kProbeSentences[i].text);
    EXPECT_EQ(asks_[i].language, kProbeSentences[i].language);
    EXPECT_EQ(asks_[i].voice, candidate());
    EXPECT_EQ(asks_[i].budget, voice_out::frame_budget(synth::spoken_weight(kProbeSentences[i].text)));
    EXPECT_EQ(asks_[i].seed, 1234U);
  }
}

TEST_F(VoiceprintProbeTest, AFailingSentenceRejectsTheCandidateAndKeepsTheLongestSegment) {
  struct Case {
    const char* name;
    std::deque<Render> renders;
    std::size_t sentences_tried;
  };
  const std::vector<Case> cases = {
      {"first runs away", {runaway(0)}, 1},
      {"second runs away", {clean(0), runaway(1)}, 2},
      {"first renders nothing", {std::size_t{0}}, 1},
      {"second fails to synthesize", {clean(0), std::string("decode failed")}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavrel::testing::CapturedLog log(log::Level::info);
    events_.clear();
    asks_.clear();
    write_file(learned(), "old-voice");
    // Two segments of the longest length: the last of them is kept.
    gather({std::vector<float>(kRate, 0.1F), std::vector<float>(kRate * 2, 0.2F), std::vector<float>(kRate * 2, 0.3F),
            std::vector<float>(kRate / 2, 0.4F)},
           30.0F, 1);
    offer_candidate();
    renders_ = c.renders;
    for (std::size_t i = 0; i < c.sentences_tried; ++i) EXPECT_TRUE(timeout());

    EXPECT_EQ(asks_.size(), c.sentences_tried);
    EXPECT_FALSE(state_.candidate.has_value());
    EXPECT_FALSE(fs::exists(candidate()));
    EXPECT_EQ(read_all(learned()), "old-voice");
    EXPECT_FALSE(shared_->my_voice_ready.load());
    const auto s = learning();
    EXPECT_FALSE(s.validating);
    EXPECT_EQ(s.failed_probes, 2U);
    ASSERT_EQ(s.segments.size(), 1U);
    EXPECT_EQ(s.segments[0].size(), static_cast<std::size_t>(kRate) * 2);
    EXPECT_EQ(s.segments[0][0], 0.3F);
    EXPECT_FLOAT_EQ(s.total_s, 2.0F);
    EXPECT_TRUE(log.contains("[TTS] voiceprint candidate rejected (probe ran away); still learning"));
    const auto events = learning_events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["ready"], false);
    EXPECT_EQ(events[0]["phase"], "listening");
    // max(2 s / 4.5 s, 2 s / 90 s) x 0.8: below the 0.8 a complete round would show.
    EXPECT_NEAR(events[0]["progress"].get<double>(), 2.0 / 4.5 * 0.8, 1e-6);
    EXPECT_LT(events[0]["progress"].get<double>(), 0.8);
  }
}

TEST_F(VoiceprintProbeTest, RejectionWithoutSegmentsKeepsTheTotal) {
  gather({}, 91.0F, 0);
  offer_candidate();
  renders_ = {runaway(0)};
  EXPECT_TRUE(timeout());
  const auto s = learning();
  EXPECT_TRUE(s.segments.empty());
  EXPECT_EQ(s.total_s, 91.0F);
  EXPECT_EQ(s.failed_probes, 1U);
  const auto events = learning_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_NEAR(events[0]["progress"].get<double>(), 0.8, 1e-6);  // the total alone reaches the cap
}

TEST_F(VoiceprintProbeTest, ACandidateNobodyWantsIsDroppedWithoutAProbe) {
  struct Case {
    const char* name;
    bool use_my_voice;
    bool file_gone;
  };
  for (const Case& c : {Case{"use_my_voice off", false, false}, Case{"file gone", true, true}}) {
    SCOPED_TRACE(c.name);
    offer_candidate();
    shared_->use_my_voice = c.use_my_voice;
    if (c.file_gone) fs::remove(candidate());
    EXPECT_TRUE(timeout());
    EXPECT_FALSE(state_.candidate.has_value());
    EXPECT_FALSE(fs::exists(candidate()));
    EXPECT_FALSE(learning().validating);
    EXPECT_TRUE(asks_.empty());
    EXPECT_TRUE(loads_.empty());
    EXPECT_TRUE(learning_events().empty());
  }
}

TEST_F(VoiceprintProbeTest, QueuedWorkAndSwitchedOffVoiceOutHoldTheProbe) {
  offer_candidate();
  EXPECT_TRUE(voice_out::probe_waiting(state_, *shared_));

  // A queued segment goes first: the timeout is taken, nothing is probed.
  shared_->counters.queued_segments = 1;
  EXPECT_FALSE(voice_out::probe_waiting(state_, *shared_));
  EXPECT_TRUE(timeout());
  EXPECT_TRUE(asks_.empty());
  shared_->counters.queued_segments = 0;

  // Neither voice out nor learning on: the idle rules run instead.
  shared_->enabled = false;
  shared_->learning_active = false;
  EXPECT_FALSE(timeout());
  EXPECT_TRUE(asks_.empty());
  shared_->learning_active = true;
  renders_ = {clean(0)};
  EXPECT_TRUE(timeout());
  EXPECT_EQ(asks_.size(), 1U);
  EXPECT_EQ(state_.candidate, candidate());

  state_.candidate.reset();
  EXPECT_FALSE(voice_out::probe_waiting(state_, *shared_));
  EXPECT_FALSE(timeout());
}

TEST_F(VoiceprintProbeTest, NoEngineSetsTheCandidateAsideButKeepsTheFile) {
  load_ok_ = false;
  offer_candidate();
  EXPECT_TRUE(timeout());
  EXPECT_FALSE(state_.candidate.has_value());
  EXPECT_TRUE(fs::exists(candidate()));
  EXPECT_FALSE(learning().validating);
  EXPECT_TRUE(asks_.empty());
  EXPECT_EQ(shared_->current_state(), EngineState::Failed);
  EXPECT_EQ(shared_->last_error.get(), "the engine would not load");
  EXPECT_TRUE(learning_events().empty());
}

TEST_F(VoiceprintProbeTest, AFailedAdoptionLeavesTheLearnedVoiceAndTheMaterial) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  // The learned voice's place holds a folder with something in it: the move cannot replace it.
  fs::create_directories(learned() / "busy");
  gather({std::vector<float>(kRate, 0.2F)}, 12.0F, 1);
  offer_candidate();
  renders_ = {clean(0), clean(1)};
  EXPECT_TRUE(timeout());
  EXPECT_TRUE(timeout());
  EXPECT_TRUE(log.contains("[TTS] could not adopt the voiceprint: "));
  EXPECT_FALSE(state_.candidate.has_value());
  EXPECT_TRUE(fs::is_directory(learned()));
  EXPECT_FALSE(shared_->my_voice_ready.load());
  const auto s = learning();
  EXPECT_FALSE(s.validating);
  EXPECT_EQ(s.segments.size(), 1U);
  EXPECT_EQ(s.total_s, 12.0F);
  EXPECT_EQ(s.failed_probes, 1U);
  EXPECT_TRUE(learning_events().empty());
}

TEST_F(VoiceprintProbeTest, VoiceCheckAnswers) {
  const fs::path voice = shared_->sources.voice_dir / "friend.wav";
  struct Case {
    const char* name;
    bool usable;
    bool load_ok;
    std::deque<Render> renders;
    std::expected<bool, std::string> answer;
    std::size_t loads;
    std::size_t sentences_tried;
    EngineState state;
  };
  const std::vector<Case> cases = {
      {"both clean", true, true, {clean(0), clean(1)}, true, 1, 2, EngineState::Hot},
      {"first runs away", true, true, {runaway(0)}, false, 1, 1, EngineState::Hot},
      {"second runs away", true, true, {clean(0), runaway(1)}, false, 1, 2, EngineState::Hot},
      {"synthesis error", true, true, {std::string("boom")}, false, 1, 1, EngineState::Hot},
      {"files missing", false, true, {}, std::unexpected(std::string("synthesis payloads missing")), 0, 0,
       EngineState::Unloaded},
      {"load fails", true, false, {}, std::unexpected(std::string("synthesis could not load")), 1, 0,
       EngineState::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    worker_.engine.reset();
    TtsService::set_active_engine(*shared_, EngineState::Unloaded);
    usable_ = c.usable;
    load_ok_ = c.load_ok;
    loads_.clear();
    asks_.clear();
    renders_ = c.renders;
    std::optional<std::expected<bool, std::string>> replied;
    voice_out::check_voice(worker_, command::CheckVoice{voice, [&](std::expected<bool, std::string> r) {
                                                          replied = std::move(r);
                                                        }});
    ASSERT_TRUE(replied.has_value());
    EXPECT_EQ(*replied, c.answer);
    EXPECT_EQ(loads_.size(), c.loads);
    EXPECT_EQ(asks_.size(), c.sentences_tried);
    for (const Ask& a : asks_) EXPECT_EQ(a.voice, voice);
    EXPECT_EQ(shared_->current_state(), c.state);
  }

  // A loaded engine is used as it is, even while the files are reported missing; a reply
  // nobody waits for is dropped.
  worker_.engine.emplace();
  worker_.engine->sample_rate = kRate;
  usable_ = false;
  loads_.clear();
  renders_ = {clean(0), clean(1)};
  EXPECT_EQ(voice_out::check_voice(worker_, voice), true);
  EXPECT_TRUE(loads_.empty());
  renders_ = {clean(0), clean(1)};
  voice_out::check_voice(worker_, command::CheckVoice{voice, {}});
  EXPECT_TRUE(renders_.empty());
}

}  // namespace
}  // namespace kavrel::tts::probe_tests
