// The smaller voice-out operations: the status snapshot, the passthrough and session switches, the
// user's output, the output language and the pre-render ask, over a service whose worker keeps what
// it is sent, with the preferences file in a data folder of the test's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/output/voice_out_passthrough.h"
#include "engine/tts/voice_out/voice_out_prefs.h"
#include "engine/tts/voice_out/voice_out_settings.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::tts::service {
namespace settings_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Gives the position of C among the alternatives of VoiceOutCommand. Tests can then compare lists
// of sent commands by kind, without equality on the commands themselves; C must be default
// constructible.
template <typename C>
std::size_t kind_of() {
  return VoiceOutCommand{C{}}.index();
}

// The worker here is not gated: it stores commands as they come, without a lock. Reading them is
// therefore allowed only once the worker has ended, which sent_kinds() brings about.
class VoiceOutSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    TtsServiceSetup setup;
    setup.sources = VoiceSources{std::nullopt, dir_.path() / "voice", dir_.path() / "legacy"};
    setup.worker = [this](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState>, TtsCreateOptions) {
      while (auto next = rx.recv_blocking()) kept_.push_back(std::move(*next));
    };
    auto made = TtsService::create(TtsCreateOptions{}, std::move(setup));
    ASSERT_TRUE(made.has_value()) << made.error();
    service_ = std::move(*made);
  }
  // Everything the worker was sent: the service is dropped, so the worker has ended.
  std::vector<std::size_t> sent_kinds() {
    // Has to come first, since it ends the only other user of kept_. Afterwards service_ is null,
    // so shared() must not be called again until SetUp() has made a new service.
    service_.reset();
    std::vector<std::size_t> kinds;
    for (const VoiceOutCommand& c : kept_) kinds.push_back(c.index());
    return kinds;
  }
  TtsSharedState& shared() { return service_->state(); }

  // The order of these members matters. The environment variable and the voice paths are built
  // from the folder, so it comes first; on destruction the service goes before kept_, which its
  // worker writes to, and the folder goes last.
  testing::TempDir dir_ = std::move(testing::TempDir::create("kavrel-voice-settings-").value());
  // Points the data folder into the temporary folder, so preferences written by a test do not
  // touch those of the user running it.
  testing::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  std::vector<VoiceOutCommand> kept_;  // written by the worker only, read after it ended
  std::shared_ptr<TtsService> service_;
};

// The byte counts add up: 1918894080 for the models plus 63963136 for the runtime is 1982857216
// for both.
TEST(VoiceOutStatusMissing, EachCombinationNamesWhatToDownload) {
  struct Case {
    bool models;
    bool runtime;
    std::string_view name;
    std::uint64_t bytes;
  };
  for (const Case& c : std::vector<Case>{{false, false, "nothing", 0},
                                         {true, false, "models", 1918894080},
                                         {false, true, "runtime", 63963136},
                                         {true, true, "both", 1982857216}}) {
    EXPECT_EQ(missing_download(c.models, c.runtime), (std::pair{c.name, c.bytes})) << c.name;
  }
}

TEST_F(VoiceOutSettings, StatusReportsTheSharedStateWithItsKeys) {
  shared().enabled = true;
  shared().output_device.set("Kavrel Virtual Audio Cable");
  shared().output_language.set("ja");
  shared().voice.set(VoiceChoice::preset("aria"));
  shared().counters.spoken = 4;
  shared().counters.skipped = 2;
  shared().counters.presynth_hits = 3;
  shared().monitor_on = true;
  // 1.3F widened to double is about 1.29999995, yet the JSON below must equal 1.3. The conversion
  // thus has to go by the short decimal form rather than a plain cast.
  shared().speed = 1.3F;
  TtsService::set_active_engine(shared(), EngineState::Warm);
  // This block is reached without the service and outlives the fixture, so the old values are kept
  // and put back right after the snapshot; otherwise later tests in the process would start from
  // these numbers.
  voice_out::PassthroughBlock& block = voice_out::passthrough_block();
  // Microseconds become whole milliseconds with the rest cut off: 12345678 gives 12345. The played
  // time comes from frames and rate: 96000 / 48000 is 2 seconds, reported as 2000.
  const std::uint64_t fed = block.forwarded_us.exchange(12'345'678);
  const std::uint32_t rate = block.output_rate.exchange(48000);
  const std::uint64_t alone = block.frames_played_alone->exchange(96000);

  const json status = to_json(voice_out_status(*service_, StatusReadings{true, true, true}));
  block.forwarded_us = fed;
  block.output_rate = rate;
  *block.frames_played_alone = alone;

  const json expected = {{"enabled", true},
                         {"engine", "ready"},
                         {"device", "Kavrel Virtual Audio Cable"},
                         {"last_error", nullptr},
                         {"spoken", 4},
                         {"skipped", 2},
                         {"monitor_enabled", true},
                         {"monitor_suppressed", false},
                         {"passthrough", false},
                         {"output_language", "ja"},
                         {"passthrough_fed_ms", 12345},
                         {"passthrough_played_ms", 2000},
                         {"voice", "aria"},
                         {"use_my_voice", false},
                         {"my_voice_ready", false},
                         {"learning_progress", 0.0},
                         {"learning_phase", "listening"},
                         {"speed", 1.3},
                         {"cable_present", true},
                         {"streamed_clips", 0},
                         {"presynth_hits", 3},
                         {"presynth_misses", 0},
                         {"missing", "both"},
                         {"missing_bytes", 1982857216}};
  // Compares the whole object, so a key that is added, dropped or renamed fails as well as a wrong
  // value.
  EXPECT_EQ(status, expected);
}

TEST_F(VoiceOutSettings, StatusNamesTheEngineStateAndTheLearningPhase) {
  // Hot and Warm share the label "ready", so the status does not tell the two apart.
  for (const auto& [state, label] : std::vector<std::pair<EngineState, std::string>>{
           {EngineState::Unloaded, "idle"}, {EngineState::Loading, "loading"}, {EngineState::Hot, "ready"},
           {EngineState::Warm, "ready"}, {EngineState::Failed, "failed"}}) {
    TtsService::set_active_engine(shared(), state);
    EXPECT_EQ(voice_out_status(*service_, {}).engine, label);
  }
  struct Case {
    std::string name;
    bool ready;
    bool validating;
    float progress;
    std::string phase;
  };
  // The rows fix the precedence: a ready voice wins even while a candidate is being validated,
  // with progress 1.0; validating alone gives 0.8; with neither, the phase is "listening".
  for (const Case& c : std::vector<Case>{{"learned voice ready, whatever learning holds", true, true, 1.0F, "ready"},
                                         {"a candidate being checked", false, true, 0.8F, "verifying"},
                                         {"gathering", false, false, 0.0F, "listening"}}) {
    shared().my_voice_ready = c.ready;
    shared().learning.value_locked().validating = c.validating;
    const VoiceOutStatus s = voice_out_status(*service_, {});
    EXPECT_EQ(s.learning_phase, c.phase) << c.name;
    EXPECT_FLOAT_EQ(s.learning_progress, c.progress) << c.name;
    // 0.8F widened to double is about 0.80000001, which would not equal the 0.8 in the JSON, so
    // that one value is replaced by the double literal. 0.0 and 1.0 are exact in both types.
    EXPECT_EQ(to_json(s)["learning_progress"], json(static_cast<double>(c.progress == 0.8F ? 0.8 : c.progress)))
        << c.name;
  }
  EXPECT_EQ(voice_out_status(*service_, {}).missing, "nothing");
}

TEST_F(VoiceOutSettings, OutputLanguageKeepsTheLowerCaseBaseOfASpeakableTag) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> error;
    std::optional<std::string> stored;
  };
  // The order of the rows matters, as each starts from the language the last one left. "EN" is
  // refused after "pt_BR" was stored, so "pt" stays; upper case is not folded. The error for "
  // xx-YY " quotes the trimmed tag. Blank text and no value both clear the language without an
  // error.
  const std::vector<Case> cases{
      {"  en-US \t", std::nullopt, "en"},
      {"pt_BR", std::nullopt, "pt"},
      {"EN", "voice output cannot speak 'EN'", "pt"},  // refused: the language stays
      {" xx-YY ", "voice output cannot speak 'xx-YY'", "pt"},
      {"   ", std::nullopt, std::nullopt},
      {"ko", std::nullopt, "ko"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto result = set_output_language(*service_, c.given);
    const std::string name = c.given.value_or("<none>");
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_EQ(result.error(), *c.error) << name;
    } else {
      EXPECT_TRUE(result.has_value()) << name;
    }
    // The shared state and the preferences file must agree after every call, refused ones
    // included.
    EXPECT_EQ(shared().output_language.get(), c.stored) << name;
    EXPECT_EQ(voice_out::read_prefs_locked().output_language, c.stored) << name;
  }
}

// A Wake is sent each time, on or off, after the hold flag has been set. A Prewarm follows only
// when the session goes on and either voice out is enabled or the residency is 2.
TEST_F(VoiceOutSettings, SessionActiveHoldsTheEngineAndWarmsItWhenVoiceOutWantsIt) {
  struct Case {
    std::string name;
    bool on;
    bool enabled;
    std::uint8_t residency;  // 1 on_demand, 2 session
    bool prewarm;
  };
  const std::vector<Case> cases{
      {"on, voice out off, on demand", true, false, 1, false},
      {"on, voice out on", true, true, 1, true},
      {"on, session residency", true, false, 2, true},
      {"off, voice out on", false, true, 2, false},
  };
  for (const Case& c : cases) {
    // Called again for each row because sent_kinds() drops the service. In the first row it
    // replaces the one that the test framework has already made.
    SetUp();
    shared().enabled = c.enabled;
    shared().residency = c.residency;
    set_session_active(*service_, c.on);
    EXPECT_EQ(shared().hold_engine.load(), c.on) << c.name;
    std::vector<std::size_t> expected{kind_of<command::Wake>()};
    if (c.prewarm) expected.push_back(kind_of<command::Prewarm>());
    EXPECT_EQ(sent_kinds(), expected) << c.name;
    // The recorded commands belong to the fixture, not to the service, so they would otherwise add
    // up from row to row.
    kept_.clear();
  }
}

TEST_F(VoiceOutSettings, PassthroughAndUserOutputSwitches) {
  set_passthrough(*service_, true);
  EXPECT_TRUE(shared().passthrough.load());
  EXPECT_TRUE(voice_out::read_prefs_locked().passthrough);
  set_user_output(*service_, "Headphones");
  EXPECT_EQ(shared().user_output.get(), "Headphones");
  set_user_output(*service_, "");
  EXPECT_EQ(shared().user_output.get(), std::nullopt);
  shared().host_plays = true;  // stored even while the host plays
  set_passthrough(*service_, false);
  EXPECT_FALSE(voice_out::read_prefs_locked().passthrough);
  // The four calls above send two Wake commands between them and no other kind.
  EXPECT_EQ(sent_kinds(), (std::vector{kind_of<command::Wake>(), kind_of<command::Wake>()}));
}

// The ask is queued only for a Hot or Warm engine with no segment waiting and enough GPU memory.
// The return value tells the caller which it was, and it must match what the worker received.
TEST_F(VoiceOutSettings, APreRenderIsAskedOnlyOfAReadyIdleEngine) {
  struct Case {
    std::string name;
    EngineState state;
    std::uint64_t queued;
    bool tight;
    bool queued_ask;
  };
  const std::vector<Case> cases{
      {"hot and idle", EngineState::Hot, 0, false, true},
      {"warm and idle", EngineState::Warm, 0, false, true},
      {"a segment waits", EngineState::Hot, 1, false, false},
      {"GPU memory short", EngineState::Hot, 0, true, false},
      {"not loaded", EngineState::Unloaded, 0, false, false},
      {"loading", EngineState::Loading, 0, false, false},
  };
  for (const Case& c : cases) {
    SetUp();
    TtsService::set_active_engine(shared(), c.state);
    // Only the counter is set; no segment is really in the queue. The decision rests on this
    // number, so the worker still receives nothing in that row.
    shared().counters.queued_segments = c.queued;
    // Taken before the ask, from the synthesis cancel epoch and not from voice_out_epoch(), which
    // the other pre-render carries.
    const std::uint64_t epoch = cosy::cancel::synthesis_epoch().load();
    EXPECT_EQ(prerender_with_voice(*service_, "see you", "ja-JP", VoiceChoice::preset("aria"), 1.1F, c.tight),
              c.queued_ask)
        << c.name;
    const std::vector<std::size_t> kinds = sent_kinds();
    // Must be an ASSERT: with an empty list, the front() below would be undefined behaviour.
    ASSERT_EQ(kinds.size(), c.queued_ask ? 1U : 0U) << c.name;
    if (c.queued_ask) {
      const auto& ask = std::get<command::PreRenderVoice>(kept_.front());
      EXPECT_EQ(ask.text, "see you") << c.name;
      EXPECT_EQ(ask.language, "ja") << c.name;
      EXPECT_EQ(ask.voice, VoiceChoice::preset("aria")) << c.name;
      EXPECT_FLOAT_EQ(ask.speed, 1.1F) << c.name;
      EXPECT_EQ(ask.epoch, epoch) << c.name;
    }
    kept_.clear();
  }
}

}  // namespace
}  // namespace settings_test
}  // namespace kavrel::tts::service
