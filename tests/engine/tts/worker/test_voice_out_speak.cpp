// Speaking voice-out segments on the worker's thread: the frame budget, admission, the engine
// choice, streamed clips into the virtual microphone, runaway retries, replays of the pre-rendered
// clip, previews, the monitor copy and a stop during generation. The engine is a scripted synthesis
// (what each call returns); the outputs are the fake audio host's devices, pulled back by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/worker/voice_out_speak.h"
#include "platform/audio/fake_host.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::tts::voice_out {
namespace speak_test {
namespace {

namespace pa = platform::audio;
using json = nlohmann::json;

constexpr std::int32_t kRate = 24000;
constexpr std::size_t kFrame = 1920;  // 80 ms at 24 kHz

pa::FakeDeviceSpec output(std::string id, std::string name) {
  return pa::fake_output(std::move(id), std::move(name), 1, 24000);
}

// What one synthesis call returns: `frames` frames of a 0.2 tone, or an error.
struct Reply {
  Reply(std::size_t f = 10) : frames(f) {}  // NOLINT: a count reads as its reply
  Reply(std::size_t f, std::string e) : frames(f), error(std::move(e)) {}
  std::size_t frames;
  std::optional<std::string> error;
};

struct Rig {
  testing::TempDir dir = std::move(*testing::TempDir::create("kavrel-speak-"));
  std::shared_ptr<pa::FakeHost> host = std::make_shared<pa::FakeHost>();
  std::shared_ptr<TtsSharedState> shared = std::make_shared<TtsSharedState>();
  SpeakWorker w;
  mutable std::mutex m;
  std::vector<std::pair<std::string, json>> events;
  std::vector<Reply> script;  // taken in order; an empty script answers 10 frames
  std::vector<SynthAsk> asks;
  std::vector<std::string> ask_texts;
  std::function<void()> during_stream;  // runs after the first chunk of a streamed synthesis

  Rig() {
    host->add_device(output("cable", "Kavrel Virtual Audio Cable"));
    host->add_device(output("spk", "Speakers"));
    host->add_device(output("phones", "Headphones"));
    host->set_defaults("", "spk");
    shared->enabled = true;
    shared->speed = 1.0F;
    shared->sources.voice_dir = dir.path() / "voice";
    shared->sources.legacy_voice_dir = dir.path() / "legacy";
    service::set_event_hook(*shared, std::make_shared<const EventHook>([this](std::string_view name, const json& p) {
      std::lock_guard lock(m);
      events.emplace_back(std::string(name), p);
    }));
    w.shared = shared;
    w.host = host.get();
    LocalEngine engine;
    engine.sample_rate = kRate;
    w.engine = std::move(engine);
    shared->engine_kind.set(EngineKind::Qwen3Tts);
    TtsService::set_active_engine(*shared, EngineState::Hot);
    w.loading.prefer_cosyvoice = false;
    w.config.sampling.seed = 7;
    w.synthesis.stream = [this](SpeakWorker&, const SynthAsk& ask, const cosy::AudioDelivery& deliver)
        -> std::expected<std::size_t, std::string> {
      const Reply reply = next(ask);
      if (reply.error) return std::unexpected(*reply.error);
      const std::vector<float> frame(kFrame, 0.2F);
      for (std::size_t i = 0; i < reply.frames; ++i) {
        deliver(frame);
        if (i == 0 && during_stream) during_stream();
      }
      return reply.frames * kFrame;
    };
    w.synthesis.whole = [this](SpeakWorker&, const SynthAsk& ask) -> std::expected<std::vector<float>, std::string> {
      const Reply reply = next(ask);
      if (reply.error) return std::unexpected(*reply.error);
      return std::vector<float>(reply.frames * kFrame, 0.2F);
    };
  }
  ~Rig() { cosy::cancel::clear_scope(); }

  Reply next(const SynthAsk& ask) {
    asks.push_back(ask);
    ask_texts.emplace_back(ask.text);
    if (script.empty()) return Reply{};
    Reply r = script.front();
    script.erase(script.begin());
    return r;
  }

  static std::uint64_t epoch() { return cosy::cancel::synthesis_epoch().load(); }
  static command::Speak segment(std::string text, bool requested = false) {
    return command::Speak{std::move(text), "en", epoch(), requested};
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(name);
    return out;
  }
  std::optional<json> payload(std::string_view name) const {
    std::lock_guard lock(m);
    for (const auto& [n, p] : events)
      if (n == name) return p;
    return std::nullopt;
  }
  // Samples above silence the streams on `device` hold (all of them pulled).
  std::size_t loud_samples(const std::string& device) {
    std::size_t loud = 0;
    for (const auto& block : host->pull(device, 24000 * 30))
      loud += static_cast<std::size_t>(std::count_if(block.begin(), block.end(), [](float s) { return std::abs(s) > 0.05F; }));
    return loud;
  }
  std::uint64_t count(const std::atomic<std::uint64_t>& c) const { return c.load(); }
};

// The mixer fades speech in and out over 20 ms, so the loud part of a clip is a little shorter.
void expect_clip(std::size_t loud, std::size_t samples, const std::string& what) {
  EXPECT_LE(loud, samples) << what;
  EXPECT_GE(loud + 2 * 480, samples) << what;
}

const std::vector<std::string> kSpoken{"voice-out-synthesizing", "voice-out-speaking"};
const std::vector<std::string> kStopped{"voice-out-synthesizing", "voice-out-stopped"};

TEST(VoiceOutSpeak, BudgetFollowsTheSpokenWeight) {
  struct Case {
    std::string text;
    float weight;
    std::uint32_t budget;
  };
  const std::vector<Case> cases{
      {"   \t ", 0.0F, 150},
      {"hello", 1.5F, 150},
      {"你好，世界", 5.0F, 150},         // the full-width comma weighs 1 too
      {"안녕 こんにちは", 7.0F, 150},    // hangul and hiragana, one space
      {std::string(100, 'x'), 30.0F, 200},
      {std::string(300, 'x'), 90.0F, 440},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(synth::spoken_weight(c.text), c.weight, 1e-3) << c.text;
    EXPECT_EQ(frame_budget(synth::spoken_weight(c.text)), c.budget) << c.text;
  }
  for (const auto& [weight, budget] : std::vector<std::pair<float, std::uint32_t>>{
           {0.0F, 150}, {100.0F, 480}, {205.0F, 900}, {5000.0F, 900}, {17.625F, 151}, {-3.0F, 150}}) {
    EXPECT_EQ(frame_budget(weight), budget) << weight;
  }
  EXPECT_EQ(frame_samples(24000), 1920U);
  EXPECT_EQ(frame_samples(5), 1U);
  EXPECT_TRUE(reaches_budget(150 * 1920, 24000, 150));
  EXPECT_FALSE(reaches_budget(150 * 1920 - 1, 24000, 150));
}

TEST(VoiceOutSpeak, InadmissibleSegmentsEndWithoutEventsOrSynthesis) {
  struct Case {
    std::string name;
    bool enabled;
    bool host_plays;
    bool stale;
    bool requested;
    std::uint64_t queued_after;
  };
  const std::vector<Case> cases{
      {"voice out off", false, false, false, false, 1},
      {"host plays", true, true, false, false, 1},
      {"older epoch", true, false, true, false, 1},
      {"requested, older epoch", true, false, true, true, 2},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.shared->enabled = c.enabled;
    rig.shared->host_plays = c.host_plays;
    rig.shared->counters.queued_segments = 2;
    command::Speak s = Rig::segment("hello there", c.requested);
    if (c.stale) s.epoch -= 1;
    speak_segment(rig.w, s);
    EXPECT_TRUE(rig.names().empty()) << c.name;
    EXPECT_TRUE(rig.asks.empty()) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.queued_segments), c.queued_after) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.skipped), 0U) << c.name;
    EXPECT_FALSE(cosy::cancel::is_cancelled()) << c.name;  // the slot was never set
  }
}

TEST(VoiceOutSpeak, ACleanClipStreamsIntoTheVirtualMicrophone) {
  Rig rig;
  testing::CapturedLog log(log::Level::info);
  rig.shared->runaway_score = 1;
  rig.shared->counters.queued_segments = 1;
  rig.script = {Reply{25}};  // 2 s
  speak_segment(rig.w, Rig::segment("hello there"));

  EXPECT_EQ(rig.names(), kSpoken);
  EXPECT_EQ(rig.payload("voice-out-synthesizing"), (json{{"text", "hello there"}, {"lang", "en"}}));
  const json speaking = *rig.payload("voice-out-speaking");
  EXPECT_EQ(speaking["durationMs"], 2000);
  EXPECT_EQ(speaking["delayMs"], 250);  // the fresh cable sink's lead
  ASSERT_TRUE(rig.w.sink);
  EXPECT_EQ(rig.w.sink->device_name(), "Kavrel Virtual Audio Cable");
  expect_clip(rig.loud_samples("cable"), 25 * kFrame, "cable");
  EXPECT_EQ(rig.loud_samples("spk"), 0U);
  const TtsCounters& c = rig.shared->counters;
  EXPECT_EQ(rig.count(c.queued_segments), 0U);
  EXPECT_EQ(rig.count(c.spoken), 1U);
  EXPECT_EQ(rig.count(c.streamed_clips), 1U);
  EXPECT_EQ(rig.count(c.presynth_misses), 1U);
  EXPECT_EQ(rig.shared->runaway_score.load(), 0U);
  ASSERT_TRUE(rig.w.stop_arm);
  EXPECT_EQ(rig.w.stop_arm->clip_ms, 2000U);
  EXPECT_TRUE(rig.w.last_use);
  EXPECT_TRUE(log.contains("[TTS] voice-out sink on 'Kavrel Virtual Audio Cable'"));
  EXPECT_TRUE(log.contains("[TTS] spoke 2.00s (11 chars, "));
  EXPECT_TRUE(log.contains(" ms synth, streamed)"));
  EXPECT_FALSE(cosy::cancel::is_cancelled());
}

TEST(VoiceOutSpeak, EngineProblemsEndTheSegmentWithoutAStopEvent) {
  struct Case {
    std::string name;
    bool usable;
    bool load_fails;
    std::string log;
    std::uint64_t language_unavailable;
    std::vector<std::string> events;
    EngineState state;
  };
  const std::vector<Case> cases{
      {"no engine speaks the language", false, false, "[TTS] clip skipped: nothing can speak de now", 1,
       {"tts-language-unavailable"}, EngineState::Unloaded},
      {"the load fails", true, true, "", 0, {}, EngineState::Failed},
  };
  for (const Case& c : cases) {
    Rig rig;
    testing::CapturedLog log(log::Level::info);
    rig.w.engine.reset();
    rig.shared->engine_kind.set(std::nullopt);
    TtsService::set_active_engine(*rig.shared, EngineState::Unloaded);
    rig.w.loading.prefer_cosyvoice = true;  // "de" asks for the talker, whose files are checked
    rig.w.loading.probe.resources_usable = [&](EngineKind) { return c.usable; };
    rig.w.loading.load = [&](EngineKind) -> std::expected<LocalEngine, std::string> {
      if (c.load_fails) return std::unexpected(std::string("no such model"));
      return LocalEngine{};
    };
    command::Speak s = Rig::segment("guten tag");
    s.language = "de";
    speak_segment(rig.w, s);
    EXPECT_EQ(rig.names(), c.events) << c.name;
    if (!c.events.empty()) {
      EXPECT_EQ(rig.payload("tts-language-unavailable"), (json{{"lang", "de"}})) << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.contains(c.log)) << c.name;
    }
    EXPECT_EQ(rig.count(rig.shared->counters.language_unavailable), c.language_unavailable) << c.name;
    EXPECT_EQ(rig.shared->current_state(), c.state) << c.name;
    EXPECT_TRUE(rig.asks.empty()) << c.name;
  }
  {
    Rig rig;  // the engine is the choice but its files are not installed: said, not dropped in silence
    testing::CapturedLog log(log::Level::info);
    rig.w.engine.reset();
    rig.w.loading.probe.resources_usable = [](EngineKind) { return false; };
    speak_segment(rig.w, Rig::segment("hello"));
    EXPECT_EQ(rig.names(), std::vector<std::string>{"tts-language-unavailable"});
    EXPECT_EQ(rig.payload("tts-language-unavailable"), (json{{"lang", "en"}}));
    EXPECT_EQ(rig.count(rig.shared->counters.skipped), 1U);
    EXPECT_EQ(rig.count(rig.shared->counters.language_unavailable), 1U);
    EXPECT_TRUE(log.contains("[TTS] clip skipped: voice files not installed yet ("));
  }
  {
    Rig rig;  // a load that works fills the slot and the clip is spoken
    rig.w.engine.reset();
    rig.w.loading.probe.resources_usable = [](EngineKind) { return true; };
    rig.shared->last_error.set("old");
    rig.w.loading.load = [](EngineKind) -> std::expected<LocalEngine, std::string> {
      LocalEngine e;
      e.sample_rate = kRate;
      return e;
    };
    speak_segment(rig.w, Rig::segment("hello"));
    EXPECT_EQ(rig.names(), kSpoken);
    EXPECT_TRUE(rig.w.engine);
    EXPECT_EQ(rig.shared->current_state(), EngineState::Hot);
    EXPECT_EQ(rig.shared->last_error.get(), std::nullopt);
  }
}

TEST(VoiceOutSpeak, RunawaysAreRetriedWithAnotherSeedThenThePreset) {
  // "hello": budget 150 frames, so 150 frames is a runaway.
  struct Case {
    std::string name;
    std::vector<Reply> script;
    std::vector<std::string> events;
    std::uint64_t spoken;
    std::string log;
  };
  const std::vector<Case> cases{
      {"the second attempt holds", {{150}, {20}}, kSpoken, 1, "[TTS] spoke 1.60s (5 chars, "},
      {"the preset holds", {{150}, {151}, {20}}, kSpoken, 1,
       "[TTS] the learned voiceprint ran away twice; this clip uses the 'serena' preset"},
      {"every attempt runs away", {{150}, {150}, {0}}, kStopped, 0,
       "[TTS] every attempt ran away; dropping the clip rather than speaking noise"},
      {"the retry fails", {{150}, {{}, "boom"}, {150}}, kStopped, 0, "[TTS] every attempt ran away"},
  };
  for (const Case& c : cases) {
    Rig rig;
    testing::CapturedLog log(log::Level::info);
    rig.shared->counters.spoken = 3;
    rig.script = c.script;
    speak_segment(rig.w, Rig::segment("hello"));
    EXPECT_EQ(rig.names(), c.events) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.spoken), 3 + c.spoken) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.runaways), 1U) << c.name;
    EXPECT_EQ(rig.shared->runaway_score.load(), 2U) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.streamed_clips), 0U) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.skipped), c.spoken == 1 ? 0U : 1U) << c.name;
    EXPECT_TRUE(log.contains("[TTS] runaway generation (5 chars hit the frame budget); retrying with another seed"))
        << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
    ASSERT_GE(rig.asks.size(), 2U) << c.name;
    // (spoken + seed * 2654435761 + 1) mod 2^32 with spoken 3 and seed 7.
    EXPECT_EQ(static_cast<std::uint32_t>(rig.asks[1].sampling.seed),
              static_cast<std::uint32_t>((3ULL + 7ULL * 2654435761ULL + 1ULL) & 0xFFFFFFFFULL))
        << c.name;
    if (rig.asks.size() > 2) {
      EXPECT_EQ(rig.asks[2].sampling.seed, 7) << c.name;
    }
  }
  {
    Rig rig;  // an accepted retry is played whole on the virtual microphone after the streamed runaway
    rig.script = {{150}, {20}};
    speak_segment(rig.w, Rig::segment("hello"));
    // The runaway's chunks were streamed as they came (each chunk alone under the budget).
    expect_clip(rig.loud_samples("cable"), 150 * kFrame + 20 * kFrame, "cable");
  }
}

TEST(VoiceOutSpeak, TheThirdRunawayInARowRetiresAReadyLearnedVoice) {
  Rig rig;
  rig.shared->voice.set(VoiceChoice::learned());
  rig.shared->my_voice_ready = true;
  for (int i = 0; i < 3; ++i) {
    rig.script = {{150}, {20}};
    speak_segment(rig.w, Rig::segment("hello"));
    EXPECT_EQ(rig.shared->retirements.load(), i == 2 ? 1U : 0U) << i;
  }
  EXPECT_FALSE(rig.shared->my_voice_ready.load());
  EXPECT_EQ(rig.count(rig.shared->counters.runaways), 3U);
}

TEST(VoiceOutSpeak, APreRenderedClipIsReplayedWithoutSynthesis) {
  Rig rig;
  testing::CapturedLog log(log::Level::info);
  prerender(rig.w, command::PreRender{"see you", "en", Rig::epoch()});
  ASSERT_TRUE(rig.w.prerendered);
  ASSERT_EQ(rig.asks.size(), 1U);
  prerender(rig.w, command::PreRender{"see you", "en", Rig::epoch()});  // the same key: nothing more
  EXPECT_EQ(rig.asks.size(), 1U);

  speak_segment(rig.w, Rig::segment("see you"));
  EXPECT_EQ(rig.asks.size(), 1U);
  EXPECT_EQ(rig.names(), kSpoken);
  EXPECT_EQ(rig.count(rig.shared->counters.presynth_hits), 1U);
  EXPECT_EQ(rig.count(rig.shared->counters.presynth_misses), 0U);
  expect_clip(rig.loud_samples("cable"), 10 * kFrame, "cable");
  EXPECT_TRUE(log.contains("ms synth, whole-clip)"));
  EXPECT_FALSE(rig.w.prerendered);

  // Another text drops the clip; pre-rendering waits for an idle queue, a current epoch and voice out on.
  prerender(rig.w, command::PreRender{"again", "en", Rig::epoch()});
  speak_segment(rig.w, Rig::segment("something else"));
  EXPECT_FALSE(rig.w.prerendered);
  const std::size_t asked = rig.asks.size();
  rig.shared->counters.queued_segments = 1;
  prerender(rig.w, command::PreRender{"busy", "en", Rig::epoch()});
  rig.shared->counters.queued_segments = 0;
  prerender(rig.w, command::PreRender{"stale", "en", Rig::epoch() - 1});
  prerender_with_voice(rig.w, command::PreRenderVoice{"stale", "en", VoiceChoice{}, 1.0F, Rig::epoch() - 1});
  rig.shared->enabled = false;
  prerender(rig.w, command::PreRender{"off", "en", Rig::epoch()});
  EXPECT_EQ(rig.asks.size(), asked);
  prerender_with_voice(rig.w, command::PreRenderVoice{"off but asked", "en", VoiceChoice{}, 1.0F, Rig::epoch()});
  EXPECT_EQ(rig.asks.size(), asked + 1);
  EXPECT_TRUE(rig.w.prerendered);
}

TEST(VoiceOutSpeak, PreRenderingNeedsALoadedEngineOfTheLanguagesKind) {
  Rig rig;
  rig.w.loading.prefer_cosyvoice = true;  // "en" asks for CosyVoice2; the talker is loaded
  prerender(rig.w, command::PreRender{"hello", "en", Rig::epoch()});
  rig.w.engine.reset();
  rig.w.loading.prefer_cosyvoice = false;
  prerender(rig.w, command::PreRender{"hello", "en", Rig::epoch()});
  EXPECT_TRUE(rig.asks.empty());
  EXPECT_FALSE(rig.w.prerendered);
  rig.script = {{150}};  // a runaway is never kept
  rig.w.engine.emplace();
  rig.w.engine->sample_rate = kRate;
  prerender(rig.w, command::PreRender{"hello", "en", Rig::epoch()});
  EXPECT_EQ(rig.asks.size(), 1U);
  EXPECT_FALSE(rig.w.prerendered);
}

TEST(VoiceOutSpeak, ARequestedSegmentPlaysAsAPreviewOnTheListeningOutputAndTheVirtualMicrophone) {
  struct Case {
    std::string name;
    std::optional<std::string> monitor;
    std::optional<std::string> user_output;
    std::string listening;  // device id the preview plays on
  };
  const std::vector<Case> cases{
      {"no monitor, no user output", std::nullopt, std::nullopt, "spk"},
      {"no monitor, the user's output", std::nullopt, "Headphones", "phones"},
      {"a named monitor", "Headphones", std::nullopt, "phones"},
  };
  for (const Case& c : cases) {
    Rig rig;
    testing::CapturedLog log(log::Level::info);
    rig.w.monitor = c.monitor;
    rig.shared->user_output.set(c.user_output);
    rig.shared->counters.queued_segments = 1;
    speak_segment(rig.w, Rig::segment("preview me", true));
    EXPECT_EQ(rig.names(), kSpoken) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.queued_segments), 1U) << c.name;  // not counted there
    EXPECT_EQ(rig.count(rig.shared->counters.presynth_misses), 0U) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.streamed_clips), 0U) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.spoken), 1U) << c.name;
    expect_clip(rig.loud_samples(c.listening), 10 * kFrame, c.name);
    expect_clip(rig.loud_samples("cable"), 10 * kFrame, c.name);
    EXPECT_TRUE(log.contains("[TTS] preview also sent to 'Kavrel Virtual Audio Cable'")) << c.name;
    EXPECT_TRUE(log.contains("(opened for preview)")) << c.name;
    EXPECT_FALSE(log.contains("[TTS] spoke ")) << c.name;
    EXPECT_FALSE(rig.w.last_use) << c.name;
  }
}

TEST(VoiceOutSpeak, TheMonitorCopiesTheClipUnlessItSharesTheVoiceOutDevice) {
  struct Case {
    std::string name;
    std::string monitor;
    std::size_t on_speakers;
    std::size_t on_cable;
    bool echo;
  };
  const std::vector<Case> cases{
      {"monitor on the default output", "", 10 * kFrame, 10 * kFrame, true},
      {"monitor on the voice-out device", "Kavrel Virtual Audio Cable", 0, 10 * kFrame, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.w.monitor = c.monitor;
    rig.shared->desktop_capture_active = true;
    speak_segment(rig.w, Rig::segment("hello there"));
    EXPECT_EQ(rig.names(), kSpoken) << c.name;
    expect_clip(rig.loud_samples("spk"), c.on_speakers, c.name);
    expect_clip(rig.loud_samples("cable"), c.on_cable, c.name);  // every stream on the cable counted
    EXPECT_EQ(rig.shared->sidetone_echo_until_ms.load() > 0, c.echo) << c.name;
    EXPECT_EQ(rig.shared->desktop_echo_until_ms.load() > 0, c.echo) << c.name;
  }
}

TEST(VoiceOutSpeak, AStopDuringGenerationDiscardsTheQueuesAndStopsOnce) {
  Rig rig;
  rig.w.monitor = "";
  rig.script = {Reply{40}};
  rig.during_stream = [] { cosy::cancel::synthesis_epoch().fetch_add(1); };
  speak_segment(rig.w, Rig::segment("hello there"));
  EXPECT_EQ(rig.names(), kStopped);
  ASSERT_TRUE(rig.w.sink);
  ASSERT_TRUE(rig.w.monitor_sink);
  EXPECT_EQ(rig.loud_samples("cable"), 0U);  // the first chunk was queued, then discarded
  EXPECT_EQ(rig.loud_samples("spk"), 0U);
  EXPECT_EQ(rig.count(rig.shared->counters.spoken), 0U);
  EXPECT_FALSE(rig.w.stop_arm);
  EXPECT_FALSE(cosy::cancel::is_cancelled());  // the slot was cleared
}

TEST(VoiceOutSpeak, FailuresAndSilenceStopTheClip) {
  struct Case {
    std::string name;
    Reply reply;
    bool large_gpu;
    std::vector<std::string> events;
    std::uint64_t skipped;
    bool engine_kept;
  };
  const std::vector<Case> cases{
      {"synthesis fails", {0, "decoder exploded"}, false, kStopped, 0, true},
      {"synthesis fails on a large GPU", {0, "out of memory"}, true,
       {"voice-out-synthesizing", "voice-out-stopped", "voice-out-degraded"}, 0, false},
      {"no samples", {0}, false, kStopped, 1, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    testing::CapturedLog log(log::Level::info);
    rig.w.config.codec_gpu = c.large_gpu;
    rig.script = {c.reply};
    speak_segment(rig.w, Rig::segment("hello"));
    EXPECT_EQ(rig.names(), c.events) << c.name;
    EXPECT_EQ(rig.count(rig.shared->counters.skipped), c.skipped) << c.name;
    EXPECT_EQ(rig.w.engine.has_value(), c.engine_kept) << c.name;
    if (c.reply.error) {
      EXPECT_EQ(rig.shared->last_error.get(), c.reply.error) << c.name;
      EXPECT_TRUE(log.contains("[TTS] synthesis failed: " + *c.reply.error)) << c.name;
    }
    if (!c.engine_kept) {
      EXPECT_EQ(rig.shared->current_state(), EngineState::Unloaded) << c.name;
    }
  }
}

}  // namespace
}  // namespace speak_test
}  // namespace kavrel::tts::voice_out

namespace kavrel::tts::voice_out::speak_test {
namespace {

TEST(VoiceOutSpeak, APreviewIsStretchedToTheSpeakingSpeedOnce) {
  Rig rig;
  rig.shared->speed = 1.3F;
  rig.script = {Reply{25}};  // 2 s synthesized
  speak_segment(rig.w, Rig::segment("preview me", true));
  ASSERT_EQ(rig.names(), kSpoken);
  const auto duration = rig.payload("voice-out-speaking")->at("durationMs").get<std::uint64_t>();
  EXPECT_NEAR(static_cast<double>(duration), 2000.0 / 1.3, 40.0);
  // The whole stretched clip reaches the virtual microphone (the duration is whole milliseconds).
  EXPECT_NEAR(static_cast<double>(rig.loud_samples("cable")), static_cast<double>(duration) * 24.0, 1000.0);
}

}  // namespace
}  // namespace kavrel::tts::voice_out::speak_test
