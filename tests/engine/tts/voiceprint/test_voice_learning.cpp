// Voice learning: how enrolment segments are screened and gathered, when a
// candidate recording is built and what it holds, the events and their
// "tts-learning" mirror, retiring an unstable learned voice, and the operations
// that switch learning, reset or forget the learned voice.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

#include "engine/tts/service/tts_service.h"
#include "engine/tts/voiceprint/voice_learning.h"
#include "engine/tts/voiceprint/voice_recording.h"
#include "tests/engine/tts/speechlike.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::tts::learning_tests {
namespace {

namespace fs = std::filesystem;
// Drives voice learning through a real TtsService whose worker merely notes which commands arrive,
// so no speech is synthesised and no candidate is judged. Segments enter through
// on_enrollment_segment with a chosen quality scorer, and the results are read back from the
// shared state, the event hook, the log and the files in a temporary folder. Many tests write the
// shared state directly to start from a situation that would take long to reach. The worker runs
// on its own thread, so what it and the hook record is guarded by one mutex, and a command must be
// waited for.
constexpr std::uint32_t kRate = 24000;

using kavrel::tts::test_audio::speechlike;

// An empty span divides by 1 and gives 0 instead of NaN.
float rms(std::span<const float> s) {
  double sum = 0;
  for (const float v : s) sum += static_cast<double>(v) * v;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(std::max<std::size_t>(s.size(), 1))));
}

// Scores above both limits that the screening cases probe, so a segment enrolled with this scorer
// is judged by its length and signal alone.
std::optional<voice_quality::VoiceQuality> good_quality(std::span<const float>, std::uint32_t) {
  return voice_quality::VoiceQuality{4.0F, 4.0F, 3.5F};
}

struct Event {
  std::string name;
  json::Value payload;
};

// Each test gets its own folder and service, with the switches set so that learning is wanted. The
// helpers that return events or learning state return copies, which a test can inspect without
// holding the lock.
class VoiceLearningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = kavrel::testing::TempDir::create("kavrel-learn-");
    ASSERT_TRUE(made.has_value()) << made.error();
    dir_.emplace(std::move(*made));
    // The voice folder is named but not created. One test relies on this to put a plain file in
    // its place.
    sources_.voice_dir = dir_->path() / "voice";
    sources_.legacy_voice_dir = dir_->path() / "models" / "tts" / "voice";
    start_service();
  }
  // The worker and the hook both hold a pointer to this fixture, so the service is let go while
  // the members they write to still exist.
  void TearDown() override { service_.reset(); }

  // A service whose worker records the kinds of the commands it takes.
  void start_service() {
    TtsServiceSetup setup;
    setup.sources = sources_;
    setup.worker = [this](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState>, TtsCreateOptions) {
      // The loop ends when the receiver yields nothing more. The variant index is kept instead of
      // the command, which is enough to tell the kinds apart.
      while (auto next = rx.recv_blocking()) {
        std::lock_guard lock(mutex_);
        commands_.push_back(next->index());
      }
    };
    auto created = TtsService::create(TtsCreateOptions{}, std::move(setup));
    ASSERT_TRUE(created.has_value()) << created.error();
    service_ = std::move(*created);
    service_->set_event_hook(std::make_shared<const EventHook>([this](std::string_view name, const json::Value& p) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), p});
    }));
    // Both are needed for speech to be gathered: voice out is on and the user's own voice is
    // wanted. Tests that clear one of them are testing the refusal.
    shared().enabled = true;
    shared().use_my_voice = true;
  }

  TtsSharedState& shared() { return service_->state(); }
  service::LearningState learning() { return shared().learning.get(); }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The "voice-out-learning" payloads sent so far.
  std::vector<json::Value> learning_events() {
    std::vector<json::Value> out;
    for (const auto& e : events()) {
      if (e.name == "voice-out-learning") out.push_back(e.payload);
    }
    return out;
  }
  // Whether the worker received CandidateReady (it takes commands on its own thread: waits up to a minute).
  bool candidate_ready_sent() {
    // The index comes from a sample command, so reordering the variant's alternatives does not
    // break the search.
    const auto kind = VoiceOutCommand{command::CandidateReady{}}.index();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        // The whole command history is searched and it is not cleared between steps, so a
        // CandidateReady from earlier in the same test also counts.
        if (std::ranges::find(commands_, kind) != commands_.end()) return true;
      }
      // The lock has been released by now; sleeping with it held would keep the worker from
      // recording the very command awaited.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void enrol(const std::vector<float>& samples, const service::QualityScorer& score = good_quality) {
    service::on_enrollment_segment(*service_, samples, kRate, score);
  }
  fs::path learned() const { return sources_.voice_dir / "my_voice.wav"; }

  // Optional because creating the folder can fail and so happens in SetUp. Declared first, it is
  // destroyed last, after the service that uses the paths in it.
  std::optional<kavrel::testing::TempDir> dir_;
  service::VoiceSources sources_;
  // Guards events_ and commands_.
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::size_t> commands_;
  // Declared last so that it is destroyed before the mutex and the vectors its callbacks write to.
  std::shared_ptr<TtsService> service_;
};

TEST_F(VoiceLearningTest, SegmentsAreScreenedBeforeTheyAreGathered) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0F, 0.1F);
  // Gaussian noise peaks at roughly four times its RMS over this many samples, so it passes the
  // level and crest check and reaches the noise-floor check it is meant to fail.
  std::vector<float> steady_noise(kRate * 2);
  for (float& s : steady_noise) s = noise(random);
  // A sine's peak is 1.41 times its RMS, well under the required 3, while its peak of 0.5 is loud
  // enough. The crest alone rejects it.
  std::vector<float> sine(kRate * 2);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5F * std::sin(0.05F * static_cast<float>(i));

  const auto fixed = [](float sig, float bak) {
    return [sig, bak](std::span<const float>, std::uint32_t) {
      return std::optional<voice_quality::VoiceQuality>(voice_quality::VoiceQuality{sig, bak, 3.0F});
    };
  };
  struct Case {
    const char* name;
    std::vector<float> samples;
    service::QualityScorer score;
    const char* log;  // the rejection line, or null when gathered
    bool silent;      // dropped without a line or an event
  };
  // The rows follow the order of the screening: length, level and crest, noise floor, then the
  // quality score. The length limit is inclusive: 1.2 s is 28800 samples and passes, 1.19 s is
  // 28560 and is dropped. A scorer that returns nothing does not block a segment.
  const std::vector<Case> cases{
      {"1.19 s after trimming", speechlike(1.19), good_quality, nullptr, true},
      {"1.2 s after trimming", speechlike(1.2), good_quality, nullptr, false},
      {"crest below 3 (a steady sine)", sine, good_quality, "enrollment segment rejected: level/crest", false},
      {"peak below 0.05", speechlike(2.0, 0.04F), good_quality, "enrollment segment rejected: level/crest", false},
      {"no quiet frames (steady noise)", steady_noise, good_quality,
       "enrollment segment rejected: noise floor (a quieter room or a closer mic)", false},
      {"BAK 3.4 and SIG 2.0: the background comes first", speechlike(2.0), fixed(2.0F, 3.4F),
       "enrollment segment rejected: background noise (quality SIG 2.00 BAK 3.40 OVR 3.00)", false},
      {"SIG 2.9", speechlike(2.0), fixed(2.9F, 3.6F),
       "enrollment segment rejected: distorted speech (quality SIG 2.90 BAK 3.60 OVR 3.00)", false},
      {"no score: passes", speechlike(2.0),
       [](std::span<const float>, std::uint32_t) { return std::optional<voice_quality::VoiceQuality>{}; }, nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gathered segments accumulate in the shared state, so each row starts from an empty one;
    // otherwise the counts of 0 and 1 below would depend on the rows before.
    shared().learning.set({});
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    kavrel::testing::CapturedLog log(log::Level::info);
    enrol(c.samples, c.score);
    // A null log line alone does not mean success, because a segment that is too short is dropped
    // without a line as well.
    const bool gathered = !c.silent && c.log == nullptr;
    EXPECT_EQ(learning().segments.size(), gathered ? 1U : 0U);
    EXPECT_EQ(learning_events().size(), gathered ? 1U : 0U);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << (log.snapshot().empty() ? "" : log.snapshot().back());
    }
    if (c.silent) {
      EXPECT_TRUE(log.snapshot().empty());
    }
  }
}

TEST_F(VoiceLearningTest, NothingIsGatheredUnlessLearningIsWanted) {
  struct Case {
    const char* name;
    bool enabled, active, use, ready;
    bool wanted;
  };
  // The flags come in the order enabled, active, use, ready. The rows amount to (enabled or
  // active) and use and not ready: either reason to learn will do, but an existing learned voice
  // or an unwanted one stops it.
  for (const auto& c : {Case{"voice out on", true, false, true, false, true},
                        Case{"learning requested", false, true, true, false, true},
                        Case{"neither on", false, false, true, false, false},
                        Case{"my voice not wanted", true, true, false, false, false},
                        Case{"a learned voice exists", true, true, true, true, false}}) {
    SCOPED_TRACE(c.name);
    shared().learning.set({});
    shared().enabled = c.enabled;
    shared().learning_active = c.active;
    shared().use_my_voice = c.use;
    shared().my_voice_ready = c.ready;
    EXPECT_EQ(service::learning_wanted(shared()), c.wanted);
    // This segment passes every screening check, so whether it is kept depends on the flags alone.
    enrol(speechlike(2.0));
    EXPECT_EQ(learning().segments.size(), c.wanted ? 1U : 0U);
  }
}

TEST_F(VoiceLearningTest, ShortSegmentsKeepListeningWithTheirProgress) {
  // Together the segments last 7 s, more than the 6 s a joined candidate holds, yet no candidate
  // is started: having enough to join is not by itself a reason to join.
  for (const double s : {3.0, 2.0, 2.0}) enrol(speechlike(s));
  const auto state = learning();
  EXPECT_NEAR(state.total_s, 7.0F, 1e-3F);
  EXPECT_FALSE(state.validating);
  const auto last = learning_events().back();
  EXPECT_EQ(last["phase"], "listening");
  // The longest segment sets the progress: 3 / 4.5 * 0.8 = 0.533. The later 2 s segments do not
  // lower it.
  EXPECT_NEAR(last["progress"].get<double>(), 3.0 / 4.5 * 0.8, 1e-3);
  EXPECT_FALSE(fs::exists(service::candidate_wav_path(sources_)));
  const auto status = service::learning_status(shared());
  // The status calls "gathering" what the event calls "listening"; the two use different words for
  // the same phase.
  EXPECT_EQ(status["phase"], "gathering");
  EXPECT_NEAR(status["progress"].get<double>(), 0.5333, 1e-3);
}

TEST_F(VoiceLearningTest, OneLongSegmentBecomesTheCandidateAtOnce) {
  kavrel::testing::CapturedLog log(log::Level::info);
  enrol(speechlike(4.6));
  EXPECT_TRUE(learning().validating);
  const auto last = learning_events().back();
  // Gathering accounts for progress up to 0.8. The rest is left for the probe, since an adopted
  // voice is announced with 1.0.
  EXPECT_EQ(last, (json::Value{{"ready", false}, {"progress", 0.8}, {"phase", "verifying"}}));
  EXPECT_TRUE(log.contains("[TTS] voiceprint from ONE contiguous 4.6s segment (no joins)"));
  EXPECT_TRUE(log.contains("[TTS] voiceprint candidate ready; probing it"));
  EXPECT_TRUE(candidate_ready_sent());

  std::ifstream in(service::candidate_wav_path(sources_), std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto wav = cosy::engine::decode_wav(bytes);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_EQ(wav->rate, 24000U);
  // 4.6 s is 110400 samples. One fewer is allowed for rounding, and up to 4096 more, about 0.17 s,
  // for anything added around the speech.
  EXPECT_GE(wav->samples.size(), 4.6 * 24000 - 1);
  EXPECT_LE(wav->samples.size(), 4.6 * 24000 + 4096);
  float peak = 0;
  for (const float s : wav->samples) peak = std::max(peak, std::fabs(s));
  EXPECT_NEAR(peak, 0.95F, 0.03F) << "normalised to 0.95";
  // In a WAV header whose format chunk comes first, the bits per sample start at byte 34 and the
  // channel count at byte 22, low byte first.
  EXPECT_EQ(bytes[34], 16) << "16 bits per sample";
  EXPECT_EQ(bytes[22], 1) << "one channel";
  // The mask leaves out the set-id and sticky bits, so the comparison covers the read, write and
  // execute bits of owner, group and others.
  EXPECT_EQ(fs::status(service::candidate_wav_path(sources_)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "a recording of the user's voice is the user's alone";

  // While it is being probed, more speech is gathered without a second candidate.
  enrol(speechlike(5.0));
  EXPECT_EQ(learning().segments.size(), 2U);
  // The 5 s segment would be long enough for a candidate of its own, but the phase stays with the
  // one being probed.
  EXPECT_EQ(learning_events().back()["phase"], "verifying");
  EXPECT_EQ(service::learning_status(shared())["phase"], "validating");
}

TEST_F(VoiceLearningTest, WithoutALongSegmentTheLongestAreJoinedToSixSeconds) {
  // Told apart by level: the 2.5 s one is the loudest, so it would set the normalisation if it were used.
  service::LearningState state;
  state.sample_rate = kRate;
  // Longest first, the 4 s segment is used whole and the 3 s one supplies the remaining 2 s, which
  // makes 6 s. The 2.5 s segment is not needed.
  state.segments = {speechlike(2.5, 0.8F), speechlike(4.0, 0.2F), speechlike(3.0, 0.4F)};
  shared().learning.set(state);
  kavrel::testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(service::build_voiceprint_candidate(shared()).has_value());
  EXPECT_TRUE(log.contains("[TTS] voiceprint spliced from 6.0s (no single segment reached 4.5s)"));
  std::ifstream in(service::candidate_wav_path(sources_), std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto wav = cosy::engine::decode_wav(bytes);
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_GE(wav->samples.size(), 6U * kRate - 1);
  EXPECT_LE(wav->samples.size(), 6U * kRate + 4096);
  float peak = 0;
  for (const float s : wav->samples) peak = std::max(peak, std::fabs(s));
  EXPECT_NEAR(peak, 0.95F, 0.03F) << "the 3 s segment (level 0.4) is the loudest one used";
  // The first 4 s hold the quieter 4 s segment, the next 2 s the 3 s one at twice its level.
  const float first = rms(std::span<const float>(wav->samples).subspan(kRate / 2, 3 * kRate));
  const float second = rms(std::span<const float>(wav->samples).subspan(4 * kRate + kRate / 4, kRate * 3 / 2));
  // The ratio of 0.4 to 0.2 survives, so one gain is applied to the whole recording. Normalising
  // each segment separately would bring it close to 1.
  EXPECT_NEAR(second / first, 2.0F, 0.2F);

  shared().learning.set({});
  EXPECT_EQ(service::build_voiceprint_candidate(shared()).error(), "no enrollment segments");
}

TEST_F(VoiceLearningTest, AfterThreeRejectedCandidatesEverySegmentStartsOne) {
  service::LearningState state;
  // With three failures on record the usual 4.5 s is no longer waited for: the 1.5 s segment below
  // starts a candidate by itself.
  state.failed_probes = 3;
  shared().learning.set(state);
  enrol(speechlike(1.5));
  EXPECT_TRUE(learning().validating);
  EXPECT_EQ(learning_events().back()["phase"], "verifying");
  EXPECT_TRUE(candidate_ready_sent());
}

TEST_F(VoiceLearningTest, ACandidateThatCannotBeWrittenOrQueuedClearsValidating) {
  {
    // The voice folder's place is taken by a file: the candidate cannot be written.
    std::ofstream(sources_.voice_dir) << "not a folder";
    kavrel::testing::CapturedLog log(log::Level::warn);
    enrol(speechlike(4.6));
    EXPECT_TRUE(log.contains("[TTS] voiceprint write failed: "));
    // If the flag stayed set after a failed write, learning would go on waiting for a probe that
    // was not requested.
    EXPECT_FALSE(learning().validating);
    EXPECT_EQ(learning().segments.size(), 1U) << "the gathered speech stays";
    EXPECT_TRUE(learning_events().empty()) << "no event after a failed write";
    // The second half uses the same paths and needs the candidate to be written, so the file in
    // the way has to go first.
    fs::remove(sources_.voice_dir);
  }
  // A full voice-out queue refuses the probe request: validating is cleared, the event still goes.
  TtsServiceSetup setup;
  setup.sources = sources_;
  std::mutex gate;
  // Taken before the worker starts, so the worker stops at the gate before it can receive anything
  // and the queue can be filled for certain.
  gate.lock();
  setup.worker = [&gate](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState>, TtsCreateOptions) {
    std::lock_guard wait(gate);  // takes nothing until the test ends
    while (rx.recv_blocking()) {
    }
  };
  auto blocked = TtsService::create(TtsCreateOptions{}, std::move(setup));
  ASSERT_TRUE(blocked.has_value());
  std::vector<std::string> names;
  (*blocked)->set_event_hook(std::make_shared<const EventHook>(
      [&](std::string_view name, const json::Value& p) { names.push_back(std::string(name) + p.dump()); }));
  (*blocked)->state().enabled = true;
  (*blocked)->state().use_my_voice = true;
  // Sends until one is refused. From then on the queue is full, and the request to probe the
  // candidate is refused too.
  while ((*blocked)->send(command::Wake{})) {
  }
  service::on_enrollment_segment(**blocked, speechlike(4.6), kRate, good_quality);
  EXPECT_FALSE((*blocked)->state().learning.get().validating);
  ASSERT_FALSE(names.empty());
  // Each entry is the event name followed by its payload, so the search can find the phase. The
  // event says "verifying" although the flag has already been cleared.
  EXPECT_NE(names.back().find("verifying"), std::string::npos) << names.back();
  // The worker must be let through the gate before the service is dropped, or it could not drain
  // its queue and finish.
  gate.unlock();
  blocked->reset();
}

TEST_F(VoiceLearningTest, AnUnstableVoiceIsRetiredTwiceThenTheDefaultVoiceSpeaks) {
  fs::create_directories(sources_.voice_dir);
  const auto retired = service::retired_wav_path(sources_);
  EXPECT_EQ(retired.filename(), "my_voice.retired.wav");
  // Nothing resets the service between rounds, so the retirements add up: two lead to relearning,
  // and the third, after the loop, does not.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::ofstream(learned()) << "voice " << round;
    shared().my_voice_ready = true;
    shared().runaway_score = 5;
    // The fields are the segments, their total seconds, the sample rate, the failed probes and the
    // validating flag. All hold something, so the checks below show that each is really cleared.
    shared().learning.set(service::LearningState{{speechlike(1.5)}, 1.5F, kRate, 2, true});
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    service::retire_unstable_voiceprint(shared());
    EXPECT_FALSE(fs::exists(learned()));
    std::ifstream in(retired);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "voice " + std::to_string(round)) << "the newer retired voice replaces the older";
    EXPECT_FALSE(shared().my_voice_ready);
    EXPECT_TRUE(shared().learning_wanted->load());
    EXPECT_EQ(shared().runaway_score, 0U);
    const auto state = learning();
    EXPECT_TRUE(state.segments.empty());
    EXPECT_EQ(state.failed_probes, 0U);
    EXPECT_FALSE(state.validating);
    const auto sent = events();
    // The fallback comes first, then the learning event preceded by its mirror. Listeners hear
    // that the voice was dropped before they hear that learning starts over.
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[0].name, "voice-out-voice-fallback");
    EXPECT_EQ(sent[0].payload, (json::Value{{"reason", "unstable_voiceprint"}, {"relearning", true}}));
    EXPECT_EQ(sent[1].name, "tts-learning");
    EXPECT_EQ(sent[2].payload, (json::Value{{"ready", false}, {"progress", 0.0}, {"phase", "listening"}}));
  }
  std::ofstream(learned()) << "voice 3";
  shared().my_voice_ready = true;
  // Set to the learned voice so that the change to the default choice can be seen. This time the
  // selection is changed and the recording is left in place.
  shared().voice.set(VoiceChoice::learned());
  {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  service::retire_unstable_voiceprint(shared());
  EXPECT_TRUE(fs::exists(learned())) << "the third time touches no file";
  EXPECT_TRUE(shared().my_voice_ready);
  EXPECT_EQ(shared().voice.get(), VoiceChoice{});
  const auto sent = events();
  // No learning event accompanies the fallback, in keeping with "relearning" being false.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].payload, (json::Value{{"reason", "unstable_voiceprint"}, {"relearning", false}}));
}

TEST_F(VoiceLearningTest, LearningEventsAreMirroredFirst) {
  struct Case {
    const char* name;
    json::Value payload;
    bool learned_voice;
    json::Value mirror;
  };
  // The mirror is rebuilt, not copied. A payload without "active" counts as active, and "ready"
  // follows the shared state: in the third row the payload says false and the mirror true. When
  // learning is off, the phase is "ready" or "idle" depending on whether a learned voice exists.
  // Progress that is not a number becomes 0.
  const std::vector<Case> cases{
      {"no active field: active", {{"ready", false}, {"progress", 0.5}, {"phase", "listening"}}, false,
       {{"active", true}, {"phase", "gathering"}, {"progress", 0.5}, {"ready", false}}},
      {"verifying", {{"ready", false}, {"progress", 0.8}, {"phase", "verifying"}}, false,
       {{"active", true}, {"phase", "validating"}, {"progress", 0.8}, {"ready", false}}},
      {"switched off with a learned voice", {{"ready", false}, {"progress", 0.0}, {"active", false}}, true,
       {{"active", false}, {"phase", "ready"}, {"progress", 0.0}, {"ready", true}}},
      {"switched off without one", {{"ready", false}, {"progress", 0.0}, {"active", false}}, false,
       {{"active", false}, {"phase", "idle"}, {"progress", 0.0}, {"ready", false}}},
      {"adopted", {{"ready", true}, {"progress", 1.0}, {"phase", "ready"}}, true,
       {{"active", true}, {"phase", "ready"}, {"progress", 1.0}, {"ready", true}}},
      {"progress not a number", {{"ready", false}, {"progress", "half"}}, false,
       {{"active", true}, {"phase", "gathering"}, {"progress", 0.0}, {"ready", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared().my_voice_ready = c.learned_voice;
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    service::emit_event(shared(), "voice-out-learning", c.payload);
    const auto sent = events();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].name, "tts-learning");
    EXPECT_EQ(sent[0].payload, c.mirror);
    EXPECT_EQ(sent[1].name, "voice-out-learning");
    EXPECT_EQ(sent[1].payload, c.payload);
  }
  {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  service::emit_event(shared(), "voice-out-voice-fallback", {{"reason", "unstable_voiceprint"}});
  EXPECT_EQ(events().size(), 1U) << "other events are not mirrored";
}

TEST_F(VoiceLearningTest, SwitchingMyVoiceOffStopsAndForgetsTheGatheredSpeech) {
  std::vector<bool> persisted;
  // Stands in for saving the preference. The length of the list shows whether the setting was
  // stored at all.
  const service::PersistUseMyVoice persist = [&](bool on) { persisted.push_back(on); };
  shared().learning.set(service::LearningState{{speechlike(1.5)}, 1.5F, kRate, 2, true});
  service::set_use_my_voice(shared(), false, persist);
  EXPECT_EQ(persisted, std::vector<bool>{false});
  const auto state = learning();
  EXPECT_TRUE(state.segments.empty());
  EXPECT_EQ(state.total_s, 0.0F);
  EXPECT_EQ(state.failed_probes, 2U) << "rejected candidates are still counted";
  EXPECT_FALSE(state.validating);
  // Switching off is told by "active" being false, and the payload has no phase. The mirror turns
  // such a payload into "idle" or "ready".
  EXPECT_EQ(learning_events().back(), (json::Value{{"ready", false}, {"progress", 0.0}, {"active", false}}));
  EXPECT_FALSE(shared().learning_wanted->load());
  EXPECT_EQ(service::learning_status(shared())["phase"], "idle");

  // "tts.learning" asks for learning without voice out; a host that plays audio itself keeps no preference.
  shared().enabled = false;
  shared().host_plays = true;
  const auto status = service::set_learning_requested(shared(), true, persist);
  // Still one entry, from the switch-off above: with host_plays set, the request changes the
  // running state without storing it.
  EXPECT_EQ(persisted.size(), 1U);
  EXPECT_TRUE(shared().learning_active);
  // Voice out is off and my voice had been switched off, so this holds because the request turned
  // both learning_active and use_my_voice on.
  EXPECT_TRUE(service::learning_wanted(shared()));
  EXPECT_EQ(status, (json::Value{{"enabled", true}, {"phase", "gathering"}, {"progress", 0.0}, {"ready", false}}));
}

TEST_F(VoiceLearningTest, ForgettingAndResettingTheLearnedVoice) {
  fs::create_directories(sources_.voice_dir);
  const auto candidate = service::candidate_wav_path(sources_);
  EXPECT_EQ(candidate.filename(), "my_voice.candidate.wav");
  std::ofstream(candidate) << "candidate";
  shared().learning.set(service::LearningState{{speechlike(1.5)}, 1.5F, kRate, 1, true});
  EXPECT_TRUE(service::forget_learned_voice(shared())) << "a candidate alone counts";
  EXPECT_FALSE(fs::exists(candidate));
  EXPECT_FALSE(learning().validating);
  EXPECT_TRUE(learning().segments.empty());
  // The second call finds neither a candidate nor a learned voice and says so with false;
  // repeating it is not an error.
  EXPECT_FALSE(service::forget_learned_voice(shared())) << "nothing left";

  std::ofstream(learned()) << "voice";
  shared().my_voice_ready = true;
  // With a learned voice in place the status is complete even though no speech is gathered:
  // progress is 1.0, not a figure worked out from the segments.
  EXPECT_EQ(service::learning_status(shared()),
            (json::Value{{"enabled", true}, {"phase", "ready"}, {"progress", 1.0}, {"ready", true}}));
  service::reset_learned_voice(shared());
  EXPECT_FALSE(fs::exists(learned()));
  EXPECT_FALSE(shared().my_voice_ready);
  // A reset asks for a new voice to be learned, whereas switching my voice off clears this flag.
  // Its event accordingly carries no "active": false.
  EXPECT_TRUE(shared().learning_wanted->load());
  EXPECT_EQ(learning_events().back(), (json::Value{{"ready", false}, {"progress", 0.0}}));

  // Before the service exists only the files are deleted; the answer is whether the learned voice was there.
  std::ofstream(candidate) << "candidate";
  // The candidate is deleted but the answer is false, unlike forget_learned_voice, for which a
  // candidate alone is enough to answer true.
  EXPECT_FALSE(service::forget_learned_voice_files(sources_));
  EXPECT_FALSE(fs::exists(candidate));
  std::ofstream(learned()) << "voice";
  EXPECT_TRUE(service::forget_learned_voice_files(sources_));
  EXPECT_FALSE(fs::exists(learned()));
}

}  // namespace
}  // namespace kavrel::tts::learning_tests
