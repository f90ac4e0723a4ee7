// The router over real capture rings, a scripted recognizer for its three
// streams and a manual clock: what reaches recognition per tick, the
// confidence gate, forced finals (stall guard, mute, lane release), the
// bounded result channel, start/stop and the tick loop's schedule; and over a
// stream pipeline whose decodes run beside the tick, with finals the test holds.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/log/filter.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/asr/engine/asr_engine.h"
#include "engine/asr/engine/stream_pipeline.h"
#include "engine/asr/vad/energy_filter.h"
#include "engine/asr/vad/vad.h"
#include "engine/audio/capture/capture.h"
#include "engine/audio/devices/capture_health.h"
#include "engine/pipeline/intake/audio_router.h"
#include "engine/pipeline/intake/engine_recognizer.h"
#include "engine/pipeline/loop/router_input.h"
#include "engine/pipeline/collect/sample_collector.h"
#include "tests/engine/pipeline/collect/wav_reader.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::pipeline::intake {
namespace {

using namespace kavrel::audio;

using std::chrono::milliseconds;

struct FakeClock {
  RouterClock::time_point t = RouterClock::time_point{} + std::chrono::hours(1);
  PipelineAudioRouter::Now fn() {
    return [this] { return t; };
  }
};

// Results are scripted per stream and handed out one per chunk (nullopt: no
// result for that chunk); every chunk fed is recorded.
class ScriptedRecognizer final : public RouterRecognizer {
 public:
  std::expected<std::optional<RecognizerResult>, std::string> process_chunk(std::uint32_t stream,
                                                                            std::span<const float> chunk) override {
    fed[stream] += chunk.size();
    ++chunks[stream];
    armed[stream].push_back(delivery && delivery->load());
    if (!error.empty()) return std::unexpected(error);
    auto& q = script[stream];
    if (q.empty()) return std::optional<RecognizerResult>{};
    auto r = std::move(q.front());
    q.pop_front();
    return r;
  }
  std::optional<RecognizerResult> finalize_stream(std::uint32_t stream) override {
    ++finalizes[stream];
    armed[stream].push_back(delivery && delivery->load());
    return std::exchange(pending_final[stream], std::nullopt);
  }
  void reset_stream(std::uint32_t stream) override { ++resets[stream]; }
  std::optional<RecognizerStatus> stream_status(std::uint32_t stream) const override {
    auto it = status.find(stream);
    return it == status.end() ? std::nullopt : std::optional(it->second);
  }
  void set_audio_delivery(std::shared_ptr<std::atomic<bool>> signal) override { delivery = std::move(signal); }

  std::map<std::uint32_t, std::deque<std::optional<RecognizerResult>>> script;
  std::map<std::uint32_t, std::optional<RecognizerResult>> pending_final;
  std::map<std::uint32_t, RecognizerStatus> status;
  std::map<std::uint32_t, std::size_t> fed, chunks, finalizes, resets;
  // Whether the audio delivery was on at each call of a stream.
  std::map<std::uint32_t, std::vector<bool>> armed;
  std::shared_ptr<std::atomic<bool>> delivery;
  std::string error;
};

RecognizerResult text_result(std::string text, bool final, std::optional<float> conf = std::nullopt,
                             ModelKind model = ModelKind::Transducer) {
  RecognizerResult r;
  r.text = std::move(text);
  r.is_final = final;
  r.confidence = conf;
  r.model = model;
  return r;
}

struct Fixture {
  FakeClock clock;
  std::shared_ptr<ScriptedRecognizer> rec = std::make_shared<ScriptedRecognizer>();
  std::shared_ptr<CaptureRing> mic = CaptureRing::create();
  std::shared_ptr<AudioSources> sources = AudioSources::create();
  std::unique_ptr<PipelineAudioRouter> router;
  std::optional<ResultReceiver> rx;

  explicit Fixture(std::size_t capacity = kResultChannelCapacity) { start(capacity); }
  // Over the capture's rings, with its handle attached.
  explicit Fixture(const capture::AudioCaptureHandle& handle) : mic(handle.mic_ring), sources(handle.sources) {
    start(kResultChannelCapacity);
    auto held = router->lock();
    router->set_capture_handle(handle);
  }
  void start(std::size_t capacity) {
    router = std::make_unique<PipelineAudioRouter>(rec, mic, sources, clock.fn());
    auto [tx, r] = result_channel(capacity);
    rx.emplace(std::move(r));
    EXPECT_TRUE(router->start(std::move(tx)));
  }
  void push_mic(std::size_t n, float v = 0.2F) { mic->lock().push_samples(std::vector<float>(n, v)); }
  void push(const AudioSource& s, std::size_t n, float v = 0.2F) {
    s.ring->lock().push_samples(std::vector<float>(n, v));
  }
  void tick() {
    auto held = router->lock();
    ASSERT_TRUE(router->tick());
  }
  std::vector<AsrStreamMessage> drain() {
    std::vector<AsrStreamMessage> out;
    while (auto m = rx->try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST(AudioRouterTick, WithoutSenderOrStoppedNothingMoves) {
  FakeClock clock;
  auto rec = std::make_shared<ScriptedRecognizer>();
  auto mic = CaptureRing::create();
  PipelineAudioRouter router(rec, mic, AudioSources::create(), clock.fn());
  mic->lock().push_samples(std::vector<float>(2'048, 0.2F));
  auto held = router.lock();
  ASSERT_TRUE(router.tick());
  EXPECT_EQ(rec->fed[0], 0U);
  EXPECT_EQ(mic->lock().cursor(), 0U);
}

TEST(AudioRouterTick, BacklogFeedsEightChunksAndWarnsOncePer10s) {
  Fixture f;
  f.push_mic(160'000);  // 10 s unread
  testing::CapturedLog log(log::Level::warn);
  for (int i = 0; i < 16; ++i) {
    f.tick();
    f.clock.t += milliseconds(32);
  }
  EXPECT_EQ(f.rec->fed[0], 16U * 8 * 512);
  EXPECT_EQ(count_containing(log.snapshot(), "behind real time"), 1U);
  for (int i = 0; i < 10; ++i) f.tick();
  EXPECT_EQ(count_containing(log.snapshot(), "behind real time"), 1U);
  f.clock.t += std::chrono::seconds(10);
  f.tick();
  EXPECT_EQ(count_containing(log.snapshot(), "behind real time"), 2U);
}

TEST(AudioRouterTick, RecognizerErrorEndsTheTickWithIt) {
  Fixture f;
  f.push_mic(1'024);
  f.rec->error = "decoder gone";
  auto held = f.router->lock();
  auto r = f.router->tick();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decoder gone");
  EXPECT_EQ(f.rec->chunks[0], 1U);
}

// The confidence gate by model kind and finality; equal passes, unmeasured is never gated.
TEST(AudioRouterGate, ThresholdTable) {
  struct Case {
    ModelKind model;
    bool final;
    std::optional<float> conf;
    bool gated;
    std::optional<float> own = std::nullopt;  // the model's own threshold (a Whisper model's)
  };
  const Case cases[] = {
      {ModelKind::AutoregressiveLm, true, 0.5F, false},  {ModelKind::AutoregressiveLm, false, 0.5F, true},
      {ModelKind::AutoregressiveLm, false, 0.53F, false}, {ModelKind::AutoregressiveLm, false, 0.52F, true},
      {ModelKind::Transducer, true, 0.1F, true},          {ModelKind::Transducer, false, 0.2F, false},
      {ModelKind::Ctc, true, 0.19F, true},                {ModelKind::Ctc, true, std::nullopt, false},
      // A Whisper model's own threshold stands, above or below the kind's 0.2.
      {ModelKind::Whisper, true, 0.1F, false, 0.05F},    {ModelKind::Whisper, true, 0.3F, true, 0.35F},
      {ModelKind::Whisper, false, 0.36F, false, 0.35F},  {ModelKind::Whisper, true, 0.19F, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto result = text_result("secret words here", c.final, c.conf, c.model);
    result.confidence_threshold = c.own;
    f.rec->script[0].push_back(std::move(result));
    f.push_mic(512);
    f.tick();
    auto out = f.drain();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].gated_text.has_value(), c.gated) << model_kind_label(c.model) << " " << c.final;
    EXPECT_EQ(out[0].result.text.empty(), c.gated);
    EXPECT_EQ(out[0].result.is_final, c.final);
  }
}

TEST(AudioRouterGate, GatedFinalTravelsEmptyWithItsAudioAsClipAndLogsNoText) {
  Fixture f;
  auto r = text_result("do not log me", true, 0.1F);
  r.audio = std::vector<float>(800, 0.1F);
  f.rec->script[0].push_back(r);
  f.push_mic(512);
  testing::CapturedLog log(log::Level::info);
  f.tick();
  auto out = f.drain();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].gated_text, "do not log me");
  EXPECT_TRUE(out[0].result.text.empty());
  ASSERT_TRUE(out[0].clip_audio);
  EXPECT_EQ(out[0].clip_audio->size(), 800U);
  EXPECT_FALSE(out[0].result.audio);
  const auto lines = log.snapshot();
  EXPECT_EQ(count_containing(lines, "[CONF-GATE] Gated final"), 1U);
  EXPECT_EQ(count_containing(lines, "do not log me"), 0U);
  EXPECT_EQ(count_containing(lines, "<redacted 13 chars>"), 1U);
}

TEST(AudioRouterGate, TheGatesLogNamesWhisperForAWhisperFinal) {
  Fixture f;
  auto r = text_result("made up on noise", true, 0.3F, ModelKind::Whisper);
  r.confidence_threshold = 0.4F;
  f.rec->script[0].push_back(r);
  f.push_mic(512);
  testing::CapturedLog log(log::Level::info);
  f.tick();
  ASSERT_EQ(f.drain().size(), 1U);
  EXPECT_EQ(count_containing(log.snapshot(), "(model=whisper, stream=mic)"), 1U);
}

// Up to 24 results a tick: each delivery is a debug line, with its text redacted.
TEST(AudioRouterGate, DeliveredResultIsLoggedAtDebugOnlyAndRedacted) {
  Fixture f;
  f.rec->script[0].push_back(text_result("keep this private", true, 0.9F));
  f.push_mic(512);
  testing::CapturedLog info(log::Level::info);
  testing::CapturedLog debug(log::Level::debug);
  log::set_filter(*log::parse_filter("debug"));
  f.tick();
  log::set_filter(*log::parse_filter("info"));
  ASSERT_EQ(f.drain().size(), 1U);
  EXPECT_EQ(count_containing(info.snapshot(), "ASR result emitted"), 0U);
  const auto lines = debug.snapshot();
  EXPECT_EQ(count_containing(lines, "ASR result emitted"), 1U);
  EXPECT_EQ(count_containing(lines, "<redacted 17 chars>"), 1U);
  EXPECT_EQ(count_containing(lines, "private"), 0U);
}

TEST(AudioRouterGate, ShortForcedSegmentsAndHiddenOrEmptyResults) {
  struct Case {
    std::string text;
    bool final;
    std::uint8_t result_kind;
    EndReason end;
    bool delivered;
  };
  const Case cases[] = {
      {"one", true, 0, EndReason::ForcedSegment, false},
      {"two words", true, 0, EndReason::ForcedSegment, true},
      {"one", true, 0, EndReason::SentenceEnd, true},
      {"hidden", true, 1, EndReason::SentenceEnd, false},
      {"", false, 0, EndReason::None, false},
      {"", true, 0, EndReason::SentenceEnd, true},  // an empty final still closes the utterance
  };
  for (const Case& c : cases) {
    Fixture f;
    auto r = text_result(c.text, c.final, 0.6F);
    r.end = c.end;
    r.result_kind = c.result_kind;
    f.rec->script[0].push_back(r);
    f.push_mic(512);
    f.tick();
    EXPECT_EQ(f.drain().size(), c.delivered ? 1U : 0U) << "'" << c.text << "'";
  }
}

TEST(AudioRouterStall, FrozenStreamIsFinalizedOnceEvery1200msAndWarnedOfOncePerStatus) {
  Fixture f;
  f.rec->status[0] = RecognizerStatus{4'000, 0.9F, true};
  f.rec->pending_final[0] = text_result("stuck", false);
  testing::CapturedLog log(log::Level::warn);
  f.tick();  // stores the snapshot
  f.clock.t += milliseconds(1'199);
  f.tick();
  EXPECT_EQ(f.rec->finalizes[0], 0U);
  f.clock.t += milliseconds(1);
  f.tick();
  EXPECT_EQ(f.rec->finalizes[0], 1U);
  auto out = f.drain();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_TRUE(out[0].result.is_final);
  EXPECT_EQ(out[0].result.text, "stuck");
  f.clock.t += milliseconds(600);
  f.tick();
  EXPECT_EQ(f.rec->finalizes[0], 1U);
  f.clock.t += milliseconds(600);
  f.tick();
  EXPECT_EQ(f.rec->finalizes[0], 2U);
  // Still the same frozen status: forced again, not warned of again.
  EXPECT_EQ(count_containing(log.snapshot(), "[STALL-GUARD]"), 1U);
  // A changed status restarts the watch, and a freeze in it is warned of once more.
  f.rec->status[0].buffered_samples = 5'000;
  f.clock.t += milliseconds(1'200);
  f.tick();
  EXPECT_EQ(f.rec->finalizes[0], 2U);
  f.clock.t += milliseconds(1'200);
  f.tick();
  EXPECT_EQ(f.rec->finalizes[0], 3U);
  EXPECT_EQ(count_containing(log.snapshot(), "[STALL-GUARD]"), 2U);
}

TEST(AudioRouterControl, MuteMicClosesTheSentenceAndUnmuteSkipsMutedAudio) {
  Fixture f;
  f.rec->pending_final[0] = text_result("before mute", true);
  {
    auto held = f.router->lock();
    f.router->set_mic_muted(true);
    f.router->set_mic_muted(true);  // same value: nothing
  }
  EXPECT_EQ(f.rec->finalizes[0], 1U);
  auto out = f.drain();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].result.text, "before mute");
  f.push_mic(4'000);
  f.tick();
  EXPECT_EQ(f.rec->fed[0], 0U);
  {
    auto held = f.router->lock();
    f.router->set_mic_muted(false);
  }
  EXPECT_EQ(f.rec->resets[0], 1U);
  f.tick();
  EXPECT_EQ(f.rec->fed[0], 0U);
  f.push_mic(512);
  f.tick();
  EXPECT_EQ(f.rec->fed[0], 512U);
}

// Device switches go through the capture handle to the capture thread's channel.
TEST(AudioRouterControl, DeviceSwitchRequests) {
  enum class Channel { NoHandle, Detached, NoSender, Open, Closed };
  struct Case {
    const char* name;
    Channel channel;
    bool mic;
    std::optional<std::string> device;
    std::optional<std::string> error;  // its start; none: the command arrives
    const char* logged;                // none: nothing requested
  };
  const Case cases[] = {
      {"no handle", Channel::NoHandle, true, "usb", "Audio capture not initialized", nullptr},
      {"no handle desktop", Channel::NoHandle, false, std::nullopt, "Audio capture not initialized", nullptr},
      {"detached", Channel::Detached, true, "usb", "Audio capture not initialized", nullptr},
      {"no sender", Channel::NoSender, true, "usb", "Audio command channel not initialized",
       "Requesting mic device switch to: usb"},
      {"mic", Channel::Open, true, "usb", std::nullopt, "Requesting mic device switch to: usb"},
      {"desktop default", Channel::Open, false, std::nullopt, std::nullopt,
       "Requesting desktop device switch to: default"},
      {"thread gone", Channel::Closed, false, "Speakers", "Failed to send command: ",
       "Requesting desktop device switch to: Speakers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = capture::new_stream_buffers();
    auto [tx, rx] = runtime::unbounded_channel<capture::AudioCommand>();
    if (c.channel == Channel::Open || c.channel == Channel::Closed) handle.set_command_sender(tx);
    if (c.channel == Channel::Closed) {
      auto gone = std::move(rx);
    }
    std::optional<Fixture> fixture;
    if (c.channel == Channel::NoHandle) {
      fixture.emplace();
    } else {
      fixture.emplace(handle);
    }
    Fixture& f = *fixture;
    testing::CapturedLog log(log::Level::info);
    auto held = f.router->lock();
    if (c.channel == Channel::Detached) f.router->set_capture_handle(std::nullopt);
    const auto r = c.mic ? f.router->switch_mic_device(c.device) : f.router->switch_desktop_device(c.device);
    ASSERT_EQ(r.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_TRUE(r.error().starts_with(*c.error)) << r.error();
    }
    EXPECT_EQ(count_containing(log.snapshot(), "Requesting "), c.logged ? 1U : 0U);
    if (c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    if (c.channel != Channel::Open) continue;
    auto command = rx.try_recv();
    ASSERT_TRUE(command);
    if (c.mic) {
      ASSERT_TRUE(std::holds_alternative<capture::SwitchMicDevice>(*command));
      EXPECT_EQ(std::get<capture::SwitchMicDevice>(*command).device, c.device);
    } else {
      ASSERT_TRUE(std::holds_alternative<capture::SwitchDesktopDevice>(*command));
      EXPECT_EQ(std::get<capture::SwitchDesktopDevice>(*command).device, c.device);
    }
    EXPECT_FALSE(rx.try_recv());
  }
}

TEST(AudioRouterControl, CaptureDeviceNamesComeFromTheHandle) {
  auto handle = capture::new_stream_buffers();
  Fixture plain;
  {
    auto held = plain.router->lock();
    EXPECT_EQ(plain.router->capture_device_names(),
              (std::pair<std::optional<std::string>, std::optional<std::string>>{}));
  }
  Fixture f(handle);
  handle.set_mic_device_name("USB Mic");
  handle.output_device_name->set("Speakers");
  auto held = f.router->lock();
  EXPECT_EQ(f.router->capture_device_names(),
            (std::pair<std::optional<std::string>, std::optional<std::string>>{"USB Mic", "Speakers"}));
}

// Audio the capture wrote while a lane was muted never reaches recognition
// after the unmute: the capture's rings are read from their ends on.
TEST(AudioRouterControl, UnmuteSkipsTheCaptureBacklog) {
  auto handle = capture::new_stream_buffers();
  Fixture f(handle);
  {
    auto held = f.router->lock();
    f.router->set_mic_muted(true);
    f.router->set_desktop_muted(true);
  }
  f.push_mic(4'000);
  f.push(*f.sources->desktop(), 3'000);
  f.push(*f.sources->game(), 2'000);
  f.tick();
  testing::CapturedLog log(log::Level::info);
  {
    auto held = f.router->lock();
    f.router->set_mic_muted(false);
    f.router->set_desktop_muted(false);
  }
  EXPECT_TRUE(log.contains("Mic read position reset to buffer end (4000 backlog samples skipped)"));
  EXPECT_TRUE(log.contains("Desktop read positions reset to buffer end (5000 backlog samples skipped)"));
  for (int i = 0; i < 3; ++i) {
    f.clock.t += milliseconds(32);
    f.tick();
  }
  EXPECT_EQ(f.rec->fed[0], 0U);
  EXPECT_EQ(f.rec->fed[1] + f.rec->fed[2], 0U);
  EXPECT_EQ(f.rec->resets[0], 1U);
  // What is captured after the unmute is recognised.
  f.push_mic(512);
  f.push(*f.sources->game(), 1'024);
  f.clock.t += milliseconds(32);
  f.tick();
  EXPECT_EQ(f.rec->fed[0], 512U);
  EXPECT_EQ(f.rec->fed[1] + f.rec->fed[2], 1'024U);
}

// ---------------------------------------------------------------- capture health

template <class Command>
std::size_t command_index() {
  return capture::AudioCommand(Command{}).index();
}

// A router over a device capture whose command channel the test reads (or
// that has no channel yet), ticked on the manual clock.
struct HealthRig {
  capture::AudioCaptureHandle handle = capture::new_stream_buffers();
  std::optional<runtime::Receiver<capture::AudioCommand>> commands;
  std::unique_ptr<Fixture> f;
  RouterClock::time_point start;
  // Every command with the time it arrived, in seconds since the start.
  std::vector<std::pair<capture::AudioCommand, double>> seen;

  explicit HealthRig(bool sender, bool attach = true) {
    devices::session_stats::reset();
    if (sender) {
      auto [tx, rx] = runtime::unbounded_channel<capture::AudioCommand>();
      handle.set_command_sender(std::move(tx));
      commands.emplace(std::move(rx));
    }
    f = attach ? std::make_unique<Fixture>(handle) : std::make_unique<Fixture>();
    start = f->clock.t;
  }
  // Ticks every `step` until `until` has passed, calling `each` before every tick.
  void run(milliseconds step, std::chrono::seconds until, const std::function<void()>& each) {
    while (f->clock.t - start < until) {
      f->clock.t += step;
      each();
      f->tick();
      (void)f->drain();
      while (commands) {
        auto command = commands->try_recv();
        if (!command) break;
        seen.emplace_back(std::move(*command), std::chrono::duration<double>(f->clock.t - start).count());
      }
    }
  }
  std::vector<std::size_t> kinds() const {
    std::vector<std::size_t> out;
    for (const auto& [command, at] : seen) out.push_back(command.index());
    return out;
  }
};

// The microphone rule through the tick: a microphone that delivers only
// zeros is diagnosed after 15 s and again not before 20 s later; one that
// delivers a signal is only probed; a muted microphone, a system-audio monitor
// or no microphone is left alone, and without a capture handle nothing runs.
TEST(AudioRouterCaptureHealth, MicrophoneRule) {
  const std::size_t probe = command_index<capture::DiagnoseMicrophone>();
  const std::size_t silent = command_index<capture::DiagnoseSilentMicrophone>();
  struct Case {
    const char* name;
    bool attach;
    bool sender;
    std::optional<std::string> device;
    float level;
    bool muted;
    std::vector<std::size_t> commands;
    std::uint32_t diagnoses;
    std::size_t undelivered;
  };
  const Case cases[] = {
      {"zeros", true, true, "USB Mic", 0.0F, false, {probe, silent, silent}, 2, 0},
      {"signal", true, true, "USB Mic", 0.2F, false, {probe, probe}, 0, 0},
      {"zeros without a channel", true, false, "USB Mic", 0.0F, false, {}, 2, 3},
      {"muted", true, true, "USB Mic", 0.0F, true, {}, 0, 0},
      {"monitor", true, true, "Stereo Mix", 0.0F, false, {}, 0, 0},
      {"no microphone", true, true, std::nullopt, 0.0F, false, {}, 0, 0},
      {"no handle", false, true, "USB Mic", 0.2F, false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthRig rig(c.sender, c.attach);
    rig.handle.set_mic_device_name(c.device);
    if (c.muted) {
      auto held = rig.f->router->lock();
      rig.f->router->set_mic_muted(true);
    }
    testing::CapturedLog log(log::Level::info);
    rig.run(milliseconds(32), std::chrono::seconds(40), [&] { rig.f->push_mic(kRouterChunk, c.level); });
    EXPECT_EQ(rig.kinds(), c.commands);
    const auto stats = devices::session_stats::read();
    EXPECT_EQ(stats.mic_diagnoses, c.diagnoses);
    EXPECT_EQ(count_containing(log.snapshot(), "delivers digital silence, diagnosing"), c.diagnoses);
    if (c.diagnoses > 0) {
      EXPECT_TRUE(log.contains("[CAPTURE-HEALTH] microphone USB Mic delivers digital silence"));
    }
    EXPECT_EQ(count_containing(log.snapshot(),
                               "[CAPTURE-HEALTH] command not delivered: Audio command channel not initialized"),
              c.undelivered);
    // The published seconds of microphone signal: none for zeros, most of the run for a signal.
    if (!c.attach || c.level == 0.0F) {
      EXPECT_EQ(stats.mic_non_silent_s, 0U);
    } else {
      EXPECT_GE(stats.mic_non_silent_s, 37U);
    }
    if (c.commands.size() == 3) {
      EXPECT_GE(rig.seen[1].second, 17.0);  // 15 s after the microphone became expected
      EXPECT_GE(rig.seen[2].second - rig.seen[1].second, 20.0);
    }
  }
}

// The desktop rule through the tick: five minutes without desktop speech while
// the user talks rebuild the desktop capture once; desktop speech, a quiet
// user or a muted desktop do not.
TEST(AudioRouterCaptureHealth, DesktopSilentWhileTheMicTalksIsRebuilt) {
  const std::size_t rebuild = command_index<capture::RebuildDesktopCapture>();
  struct Case {
    const char* name;
    bool user_talks;
    bool desktop_speaks;
    bool desktop_muted;
    std::uint32_t rebuilds;
  };
  const Case cases[] = {
      {"desktop silent", true, false, false, 1},
      {"desktop speaks", true, true, false, 0},
      {"user quiet", false, false, false, 0},
      {"desktop muted", true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthRig rig(true);
    rig.handle.set_mic_device_name("USB Mic");
    rig.handle.output_device_name->set("Speakers");
    if (c.user_talks) rig.f->rec->status[0] = RecognizerStatus{0, 0.9F, true};
    if (c.desktop_muted) {
      auto held = rig.f->router->lock();
      rig.f->router->set_desktop_muted(true);
    }
    testing::CapturedLog log(log::Level::warn);
    rig.run(milliseconds(250), std::chrono::seconds(310), [&] {
      rig.f->push_mic(kRouterChunk);
      if (!c.desktop_speaks) return;
      rig.f->push(*rig.f->sources->desktop(), kRouterChunk);
      // The recognizer hears speech on the lane that serves the desktop.
      for (std::uint32_t stream : {1U, 2U}) {
        if (rig.f->router->lane(stream).source) rig.f->rec->status[stream] = RecognizerStatus{0, 0.9F, true};
      }
    });
    std::vector<double> rebuilt_at;
    for (const auto& [command, at] : rig.seen) {
      if (command.index() != rebuild) continue;
      rebuilt_at.push_back(at);
      EXPECT_FALSE(std::get<capture::RebuildDesktopCapture>(command).flag);
    }
    ASSERT_EQ(rebuilt_at.size(), c.rebuilds);
    if (c.rebuilds > 0) {
      EXPECT_GE(rebuilt_at[0], 300.0);
      EXPECT_LT(rebuilt_at[0], 303.0);
    }
    EXPECT_EQ(count_containing(log.snapshot(), "[CAPTURE-HEALTH] rebuilding desktop capture: NoSpeechWhileTalking"),
              c.rebuilds);
    const auto stats = devices::session_stats::read();
    EXPECT_EQ(stats.rebuilds_no_speech_while_talking, c.rebuilds);
    EXPECT_EQ(stats.rebuilds_game_lane_silent, 0U);
    EXPECT_EQ(stats.mic_speech_s > 0, c.user_talks);
    EXPECT_EQ(stats.desktop_speech_s > 0, c.desktop_speaks);
  }
}

// The silent game lane is watched only while gaming mode holds a game whose own audio is
// captured: then it is probed after 45 s and rebuilt; a game without that flag, or none, is left alone.
TEST(AudioRouterCaptureHealth, ASilentGameLaneIsRebuiltOnlyForACapturedGame) {
  struct View : pipeline::GamingModeView {
    std::optional<pipeline::GameSnapshot> game;
    bool gaming_mode_on() const override { return game.has_value(); }
    std::optional<pipeline::GameSnapshot> current_game() const override { return game; }
    bool has_active_game() const override { return game.has_value(); }
  };
  const std::size_t rebuild = command_index<capture::RebuildDesktopCapture>();
  struct Case {
    const char* name;
    std::optional<std::uint32_t> flags;  // none: no game
    bool rebuilt;
  };
  const Case cases[] = {{"captured game", pipeline::kGameAudioCaptured, true}, {"game not captured", 0U, false},
                        {"no game", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthRig rig(true);
    rig.handle.output_device_name->set("Speakers");
    rig.handle.flag_e->store(true);  // the capture serves a game lane
    auto view = std::make_shared<View>();
    if (c.flags) view->game = pipeline::GameSnapshot{"tekken8", "Tekken 8", "tekken8.exe", 41, *c.flags};
    {
      auto held = rig.f->router->lock();
      rig.f->router->set_gaming_mode_manager(view);
    }
    testing::CapturedLog log(log::Level::warn);
    rig.run(milliseconds(500), std::chrono::seconds(70), [] {});
    bool game_rebuild = false;
    for (const auto& [command, at] : rig.seen)
      if (command.index() == rebuild && std::get<capture::RebuildDesktopCapture>(command).flag) game_rebuild = true;
    EXPECT_EQ(game_rebuild, c.rebuilt);
    EXPECT_EQ(count_containing(log.snapshot(), "[CAPTURE-HEALTH] rebuilding desktop capture: GameLaneSilent"),
              c.rebuilt ? 1U : 0U);
  }
}

// Three streams: the microphone, and the desktop and game sources on lanes 1 and 2.
TEST(AudioRouterLanes, SpeakingSourcesGetLanesAndReachTheirStreams) {
  Fixture f;
  f.rec->script[1].push_back(text_result("desk", false));
  f.rec->script[2].push_back(text_result("game", true));
  f.rec->script[0].push_back(text_result("mic", true));
  f.push_mic(512);
  f.push(*f.sources->desktop(), 1'024);
  f.push(*f.sources->game(), 1'024);
  f.tick();
  ASSERT_TRUE(f.router->lane(1).source);
  ASSERT_TRUE(f.router->lane(2).source);
  EXPECT_NE(f.router->lane(1).source, f.router->lane(2).source);
  auto out = f.drain();
  ASSERT_EQ(out.size(), 3U);
  std::map<std::uint32_t, const AsrStreamMessage*> by_stream;
  for (const auto& m : out) by_stream[m.stream] = &m;
  EXPECT_EQ(by_stream.at(0)->result.text, "mic");
  EXPECT_EQ(by_stream.at(0)->lane_kind, 0);
  EXPECT_FALSE(by_stream.at(0)->source_label);
  EXPECT_EQ(by_stream.at(1)->result.text, "desk");
  EXPECT_EQ(by_stream.at(2)->result.text, "game");
  for (std::uint32_t s : {1U, 2U}) {
    const auto& source = *f.router->lane(s).source;
    EXPECT_EQ(by_stream.at(s)->source_label, source.name);
    EXPECT_EQ(by_stream.at(s)->lane_kind, source.flag_b == 1 ? 2 : 1);
  }
  EXPECT_EQ(f.rec->fed[0], 512U);
  EXPECT_EQ(f.rec->fed[1], 1'024U);
  EXPECT_EQ(f.rec->fed[2], 1'024U);
}

TEST(AudioRouterLanes, MutingDesktopSendsTheLaneFinalThenOneMarkerPerLane) {
  Fixture f;
  f.push(*f.sources->game(), 1'024);
  f.tick();
  std::uint32_t stream = f.router->lane(1).source ? 1 : 2;
  ASSERT_TRUE(f.router->lane(stream).source);
  f.drain();
  f.rec->pending_final[stream] = text_result("lane final", true);
  {
    auto held = f.router->lock();
    f.router->set_desktop_muted(true);
  }
  auto out = f.drain();
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].result.text, "lane final");
  EXPECT_EQ(out[1].trigger, kFinalizeTrigger);
  EXPECT_EQ(out[1].stream, stream);
  EXPECT_TRUE(out[1].result.is_final);
  EXPECT_FALSE(f.router->lane(1).source);
  EXPECT_FALSE(f.router->lane(2).source);
}

// A game source that begins to speak after a long silence is served from its
// speech start (0.6 s before the first voiced window), not from old audio.
TEST(AudioRouterLanes, ServedGameSourceStartsAtItsSpeech) {
  Fixture f;
  f.push(*f.sources->game(), 16'384, 0.0F);  // 32 whole gate windows
  f.push(*f.sources->game(), 1'024);
  f.tick();
  const std::uint32_t stream = f.router->lane(1).source ? 1 : 2;
  ASSERT_EQ(f.router->lane(stream).source, f.sources->game());
  EXPECT_EQ(f.rec->fed[stream], 4'096U);
  auto held = f.sources->game()->ring->lock();
  EXPECT_EQ(held.cursor(), 16'384U - 9'600U + 4'096U);
}

// A higher-priority source that waited 1 s takes the lane of a desktop holder
// whose recognizer is still busy: the holder's final first, then its stream's
// finalize marker, then the newcomer is served on that stream.
TEST(AudioRouterLanes, PreemptedBusyLaneSendsItsFinalThenAMarker) {
  Fixture f;
  auto extra = std::make_shared<const AudioSource>(AudioSource{"voice", CaptureRing::create(), 7, 0, 1, 1});
  f.sources->add_extra(extra);
  f.push(*f.sources->desktop(), 1'024);
  f.push(*f.sources->game(), 1'024);
  f.tick();
  std::uint32_t desk = f.router->lane(1).source == f.sources->desktop() ? 1 : 2;
  ASSERT_EQ(f.router->lane(desk).source, f.sources->desktop());
  f.drain();
  f.rec->status[desk] = RecognizerStatus{512, 0.8F, true};
  f.rec->pending_final[desk] = text_result("desktop words", true);
  for (int i = 0; i < 40; ++i) {
    f.push(*f.sources->desktop(), 512, 0.0F);
    f.push(*f.sources->game(), 512);
    f.push(*extra, 512);
    f.clock.t += milliseconds(32);
    f.tick();
    if (f.router->lane(desk).source == extra) break;
  }
  ASSERT_EQ(f.router->lane(desk).source, extra);
  auto out = f.drain();
  std::vector<std::string> seen;
  for (const auto& m : out)
    if (m.stream == desk) seen.push_back(m.trigger.empty() ? m.result.text : m.trigger);
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[0], "desktop words");
  EXPECT_EQ(seen[1], kFinalizeTrigger);
}

// A source without speech waits without a lane and keeps only its last 0.6 s unread.
TEST(AudioRouterLanes, QuietWaitingSourceKeepsItsLastSecondsOnly) {
  Fixture f;
  f.push(*f.sources->game(), 20'000, 0.0F);
  f.tick();
  EXPECT_FALSE(f.router->lane(1).source);
  EXPECT_FALSE(f.router->lane(2).source);
  auto held = f.sources->game()->ring->lock();
  EXPECT_EQ(held.len() - held.cursor(), 9'600U);
}

// A late tick finds more unread audio than the gate examines at once (the session's first tick
// on a busy machine): the speech beyond the gate's reach is not trimmed away as quiet. Whatever
// the source, its stream hears the speech from the gate's pre-roll before it to the end.
TEST(AudioRouterLanes, SpeechBeyondTheGatesReachOnALateTickIsKept) {
  constexpr std::size_t kQuiet = 36'000, kSpeech = 8'000, kAfter = 10'000;  // past kGateMaxCopy
  for (const bool game : {false, true}) {
    SCOPED_TRACE(game ? "game source" : "desktop loopback");
    Fixture f;
    const auto& source = game ? f.sources->game() : f.sources->desktop();
    f.push(*source, kQuiet, 0.0F);
    f.push(*source, kSpeech);
    f.push(*source, kAfter, 0.0F);
    std::uint64_t fed = 0;
    for (int i = 0; i < 40; ++i) {
      f.tick();
      f.clock.t += milliseconds(32);
      fed = f.rec->fed[1] + f.rec->fed[2];
      auto held = source->ring->lock();
      if (held.cursor() == held.len()) break;
    }
    EXPECT_TRUE(f.router->lane(1).source == source || f.router->lane(2).source == source);
    EXPECT_GE(fed, kSpeech + kAfter + 9'600U) << "the speech's start was dropped unheard";
  }
}

// Over the real engine without a loaded model: audio is drained, nothing is
// recognised, nothing fails.
TEST(AudioRouterEngine, EngineWithoutModelDrainsAndDeliversNothing) {
  FakeClock clock;
  auto engine = std::make_shared<asr::engine::PipelineAsrEngine>(asr::engine::PipelineAsrEngine::Config{});
  auto mic = CaptureRing::create();
  PipelineAudioRouter router(std::make_shared<EngineRecognizer>(engine), mic, AudioSources::create(), clock.fn());
  auto [tx, rx] = result_channel();
  auto held = router.lock();
  ASSERT_TRUE(router.start(tx));
  mic->lock().push_samples(std::vector<float>(16'000, 0.2F));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(router.tick());
  EXPECT_EQ(mic->lock().cursor(), 16'000U);
  router.stop();
  EXPECT_FALSE(rx.try_recv());
}

TEST(AudioRouterChannel, FullChannelDropsAndCountsWithoutBlocking) {
  Fixture f(2);
  for (int i = 0; i < 4; ++i) f.rec->script[0].push_back(text_result("r" + std::to_string(i), false));
  f.push_mic(2'048);
  f.tick();
  EXPECT_EQ(f.router->dropped_results(), 2U);
  auto out = f.drain();
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].result.text, "r0");
}

TEST(AudioRouterLifecycle, SecondStartKeepsFirstSenderAndRestartUsesTheNewOne) {
  Fixture f;
  auto [tx2, rx2] = result_channel();
  testing::CapturedLog log(log::Level::warn);
  {
    auto held = f.router->lock();
    ASSERT_TRUE(f.router->start(tx2));
  }
  EXPECT_EQ(count_containing(log.snapshot(), "[ROUTER] Already running"), 1U);
  f.rec->script[0].push_back(text_result("first", true));
  f.push_mic(512);
  f.tick();
  EXPECT_EQ(f.drain().size(), 1U);
  EXPECT_FALSE(rx2.try_recv());
  {
    auto held = f.router->lock();
    f.router->stop();
    EXPECT_FALSE(f.router->running());
    ASSERT_TRUE(f.router->start(tx2));
  }
  EXPECT_EQ(f.rx->try_recv().error(), runtime::RecvError::Closed);
  f.rec->script[0].push_back(text_result("second", true));
  f.push_mic(512);
  f.tick();
  auto m = rx2.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->result.text, "second");
}

TEST(AudioRouterSegment, CeilingKeepsTheTail) {
  testing::CapturedLog log(log::Level::warn);
  std::vector<float> exact(kFinalSegmentCeiling, 1.0F);
  EXPECT_EQ(cap_final_segment(exact).size(), kFinalSegmentCeiling);
  EXPECT_TRUE(log.snapshot().empty());
  std::vector<float> over(kFinalSegmentCeiling + 1, 1.0F);
  over[0] = 5.0F;
  auto capped = cap_final_segment(over);
  ASSERT_EQ(capped.size(), kFinalSegmentCeiling);
  EXPECT_EQ(capped.front(), 1.0F);
  EXPECT_EQ(count_containing(log.snapshot(), "tail-capped"), 1U);
}

TEST(AudioRouterLoop, LateTickRunsAtOnceAndScheduleRestarts) {
  Fixture f;
  std::vector<RouterClock::time_point> sleeps;
  const auto t0 = f.clock.t;
  // The loop reads the clock once before its first tick and once after each
  // tick: each tick "takes" 10 ms, the third 50 ms, and the fifth stops the router.
  int reads = 0;
  auto now = [&] {
    if (reads++ > 0) {
      f.clock.t += milliseconds(reads == 4 ? 50 : 10);
      if (reads == 6) f.router->stop();
    }
    return f.clock.t;
  };
  auto sleep_until = [&](RouterClock::time_point t) {
    sleeps.push_back(t);
    f.clock.t = t;
  };
  router::tick_loop(*f.router, milliseconds(32), now, sleep_until);
  EXPECT_EQ(reads, 6);
  // Ticks at 0, 32, 64 (ends at 114, past its 96 ms deadline), at once at 114, then on
  // the schedule restarted from 114 (146, 178).
  const std::vector<RouterClock::time_point> expected{t0 + milliseconds(32), t0 + milliseconds(64),
                                                      t0 + milliseconds(114 + 32), t0 + milliseconds(178)};
  EXPECT_EQ(sleeps, expected);
}

TEST(AudioRouterLoop, SupervisorLogsAThrowingLoopOnce) {
  class Throwing final : public RouterRecognizer {
   public:
    std::expected<std::optional<RecognizerResult>, std::string> process_chunk(std::uint32_t,
                                                                              std::span<const float>) override {
      throw std::runtime_error("boom");
    }
    std::optional<RecognizerResult> finalize_stream(std::uint32_t) override { return std::nullopt; }
    void reset_stream(std::uint32_t) override {}
    std::optional<RecognizerStatus> stream_status(std::uint32_t) const override { return std::nullopt; }
  };
  FakeClock clock;
  auto mic = CaptureRing::create();
  mic->lock().push_samples(std::vector<float>(512, 0.2F));
  auto router = std::make_shared<PipelineAudioRouter>(std::make_shared<Throwing>(), mic, nullptr, clock.fn());
  auto [tx, rx] = result_channel();
  ASSERT_TRUE(router->start(tx));
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt);
  testing::CapturedLog log(log::Level::info);
  auto done = (*rt)->block_on(
      router::run_tick_task(**rt, router, milliseconds(32), clock.fn(), [&](RouterClock::time_point t) { clock.t = t; }));
  EXPECT_TRUE(done);
  const auto lines = log.snapshot();
  EXPECT_EQ(count_containing(lines, "[ROUTER] Tick loop terminated abnormally"), 1U);
  EXPECT_EQ(count_containing(lines, "[ROUTER] Task stopped"), 1U);
}

}  // namespace
}  // namespace kavrel::pipeline::intake

namespace kavrel::pipeline::intake {
namespace {

using namespace kavrel::audio;

TEST(AudioRouterLoop, SupervisorEndsQuietlyWhenTheRouterStops) {
  FakeClock clock;
  auto rec = std::make_shared<ScriptedRecognizer>();
  auto router = std::make_shared<PipelineAudioRouter>(rec, CaptureRing::create(), nullptr, clock.fn());
  auto [tx, rx] = result_channel();
  ASSERT_TRUE(router->start(tx));
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt);
  testing::CapturedLog log(log::Level::info);
  int sleeps = 0;
  auto done = (*rt)->block_on(router::run_tick_task(**rt, router, milliseconds(32), clock.fn(),
                                                    [&](RouterClock::time_point t) {
                                                      clock.t = t;
                                                      if (++sleeps == 3) router->stop();
                                                    }));
  EXPECT_TRUE(done);
  const auto lines = log.snapshot();
  EXPECT_EQ(count_containing(lines, "terminated abnormally"), 0U);
  EXPECT_EQ(count_containing(lines, "[ROUTER] Task stopped"), 1U);
  EXPECT_EQ(rec->finalizes[0], 1U);  // the stop finalized each stream once
}

}  // namespace
}  // namespace kavrel::pipeline::intake

namespace kavrel::pipeline::intake {
namespace {

using namespace kavrel::audio;

class ScriptedVoiceOut final : public VoiceOutLink {
 public:
  std::optional<RouterClock::time_point> mic_hold_until() const override { return mic_until; }
  std::optional<RouterClock::time_point> desktop_hold_until() const override { return desktop_until; }
  void user_started_speaking() override { ++notices; }
  std::optional<RouterClock::time_point> mic_until, desktop_until;
  int notices = 0;
};

// While playback holds the microphone and no utterance is in progress, up to
// 4,096 samples a tick are dropped unheard; an utterance already in progress is
// fed on so it ends normally; a hold that has passed holds nothing.
TEST(AudioRouterHold, MicrophoneHoldDropsAudioUnlessAnUtteranceIsInProgress) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold_left;
    bool busy;
    std::size_t fed;
    bool held;
  };
  const Case cases[] = {
      {"held, idle", milliseconds(500), false, 0, true},
      {"held, in utterance", milliseconds(500), true, 4'096, false},
      {"hold passed", milliseconds(0), false, 4'096, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto voice = std::make_shared<ScriptedVoiceOut>();
    voice->mic_until = f.clock.t + c.hold_left;
    if (c.busy) f.rec->status[0] = RecognizerStatus{1'000, 0.9F, true};
    {
      auto held = f.router->lock();
      f.router->set_voice_out(voice);
    }
    f.push_mic(10'000);
    f.tick();
    EXPECT_EQ(f.rec->fed[0], c.fed) << c.name;
    EXPECT_EQ(f.router->mic_held(), c.held) << c.name;
    auto ring = f.mic->lock();
    EXPECT_EQ(ring.len() - ring.cursor(), 10'000U - 4'096U) << c.name;
  }
}

// A desktop hold drops the desktop's unread audio and keeps it from any lane;
// the game source is served as usual.
TEST(AudioRouterHold, DesktopHoldKeepsTheDesktopFromRecognition) {
  Fixture f;
  auto voice = std::make_shared<ScriptedVoiceOut>();
  voice->desktop_until = f.clock.t + std::chrono::seconds(1);
  {
    auto held = f.router->lock();
    f.router->set_voice_out(voice);
  }
  f.push(*f.sources->desktop(), 2'048);
  f.push(*f.sources->game(), 1'024);
  f.tick();
  for (std::uint32_t s : {1U, 2U}) EXPECT_NE(f.router->lane(s).source, f.sources->desktop());
  EXPECT_EQ(f.rec->fed[1] + f.rec->fed[2], 1'024U);
  auto ring = f.sources->desktop()->ring->lock();
  EXPECT_EQ(ring.len() - ring.cursor(), 0U);
}

TEST(AudioRouterHold, VoiceOutHearsEachMicrophoneSpeechStartOnce) {
  Fixture f;
  auto voice = std::make_shared<ScriptedVoiceOut>();
  {
    auto held = f.router->lock();
    f.router->set_voice_out(voice);
  }
  const bool speaking[] = {false, true, true, true, false, true};
  for (bool sp : speaking) {
    f.rec->status[0] = RecognizerStatus{0, 0.5F, sp};
    f.push_mic(512);
    f.tick();
  }
  EXPECT_EQ(voice->notices, 2);
}

// ---- Attachments ----

platform::PathEnv recorder_env(const std::filesystem::path& data_home) {
  platform::PathEnv env;
  env.getenv = [home = data_home.string()](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return home;
    return std::nullopt;
  };
  env.passwd_home = [] { return std::optional<std::string>(); };
  return env;
}

std::vector<nlohmann::json> event_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(AudioRouterRecorder, TracksFollowTheFeedWithSilenceAndTheRouterWritesItsEvents) {
  auto tmp = testing::TempDir::create();
  ASSERT_TRUE(tmp);
  Fixture f;
  DevSessionMeta meta;
  meta.session_id = "rec";
  auto recorder = DevRecorder::start(meta, {recorder_env(tmp->path()), f.clock.fn()});
  ASSERT_TRUE(recorder) << recorder.error();
  std::shared_ptr<DevRecorder> shared = std::move(*recorder);
  {
    testing::CapturedLog log(log::Level::info);
    auto held = f.router->lock();
    f.router->set_dev_recorder(shared);
    EXPECT_EQ(count_containing(log.snapshot(), "[DEV] Dev recorder on router: ENABLED"), 1U);
  }
  // Tick 1: two microphone chunks, speech begins, the second ends in a gated final.
  f.rec->status[0] = RecognizerStatus{0, 0.75F, true};
  f.rec->script[0] = {std::nullopt, text_result("private words", true, 0.1F)};
  f.push_mic(2 * kRouterChunk, 0.25F);
  f.tick();
  // Tick 2: the microphone ring is dry, a short forced segment is dropped.
  f.tick();
  // Tick 3: the desktop is muted, so only the dry microphone is filled.
  {
    auto held = f.router->lock();
    f.router->set_desktop_muted(true);
  }
  f.tick();
  {
    testing::CapturedLog log(log::Level::info);
    auto held = f.router->lock();
    f.router->set_dev_recorder(nullptr);
    EXPECT_EQ(count_containing(log.snapshot(), "[DEV] Dev recorder on router: DISABLED"), 1U);
  }
  f.push_mic(kRouterChunk);
  f.tick();  // detached: nothing more reaches the files
  ASSERT_TRUE(shared->finish());

  const auto mic = testing::parse_wav(testing::file_bytes(shared->folder() / "mic.wav"));
  const auto desktop = testing::parse_wav(testing::file_bytes(shared->folder() / "desktop.wav"));
  ASSERT_TRUE(mic && desktop);
  ASSERT_EQ(mic->size(), 4 * kRouterChunk);  // fed audio, then one silent chunk per dry tick
  EXPECT_NEAR((*mic)[0], 0.25 * 32767, 2);
  EXPECT_NEAR((*mic)[2 * kRouterChunk - 1], 0.25 * 32767, 2);
  EXPECT_EQ((*mic)[2 * kRouterChunk], 0);
  EXPECT_EQ(mic->back(), 0);
  EXPECT_EQ(desktop->size(), 2 * kRouterChunk);  // lane 1 idle for two unmuted ticks
  EXPECT_TRUE(std::ranges::all_of(*desktop, [](std::int16_t s) { return s == 0; }));

  const auto events = event_lines(shared->folder() / "events.jsonl");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]["type"], "speech_transition");
  EXPECT_EQ(events[0]["stream"], "mic");
  EXPECT_EQ(events[0]["speaking"], true);
  EXPECT_FLOAT_EQ(events[0]["vad_probability"].get<float>(), 0.75F);
  EXPECT_EQ(events[1]["type"], "asr_gated");
  EXPECT_EQ(events[1]["reason"], "low_confidence");
  EXPECT_FALSE(events[1].contains("text"));  // the gated text stays out of the file
}

TEST(AudioRouterRecorder, ShortForcedSegmentIsRecordedAndObservedByTheFilter) {
  class CountingFilter final : public UtteranceFilter {
   public:
    bool wants(std::uint32_t, std::uint8_t) const override { return false; }
    std::chrono::milliseconds min_analysis_interval() const override { return std::chrono::milliseconds(0); }
    void observe(std::uint32_t stream) override { seen.push_back(stream); }
    std::vector<std::uint32_t> seen;
  };
  auto tmp = testing::TempDir::create();
  ASSERT_TRUE(tmp);
  Fixture f;
  DevSessionMeta meta;
  meta.session_id = "short";
  auto recorder = DevRecorder::start(meta, {recorder_env(tmp->path()), f.clock.fn()});
  ASSERT_TRUE(recorder) << recorder.error();
  std::shared_ptr<DevRecorder> shared = std::move(*recorder);
  auto filter = std::make_shared<CountingFilter>();
  {
    testing::CapturedLog log(log::Level::info);
    auto held = f.router->lock();
    f.router->set_dev_recorder(shared);
    f.router->set_utterance_filter(filter);
    EXPECT_EQ(count_containing(log.snapshot(), "[ROUTER] Utterance filter connected"), 1U);
  }
  auto forced = text_result("uh", true, 0.6F);
  forced.end = EndReason::ForcedSegment;
  f.rec->script[0] = {std::move(forced), text_result("interim", false), text_result("kept final", true)};
  f.push_mic(3 * kRouterChunk);
  f.tick();
  ASSERT_TRUE(shared->finish());

  const auto sent = f.drain();
  ASSERT_EQ(sent.size(), 2U);  // the short segment is not shown
  // Finals are observed, and the dropped short one once more as dropped; interims never.
  EXPECT_EQ(filter->seen, (std::vector<std::uint32_t>{0, 0, 0}));
  const auto events = event_lines(shared->folder() / "events.jsonl");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["type"], "short_segment_dropped");
  EXPECT_EQ(events[0]["text"], "uh");
  EXPECT_FLOAT_EQ(events[0]["confidence"].get<float>(), 0.6F);
}

TEST(AudioRouterCollect, MicrophoneFinalsAreOfferedToTheCollector) {
  struct Case {
    const char* name;
    bool consent;
    std::optional<float> confidence;
    std::uint32_t stream;
    bool final;
    std::optional<std::string> reason;  // none: no clip kept
    bool rolling;                       // held for a later flag instead
  };
  const std::vector<Case> cases = {
      {"gated final kept for the gate", true, 0.1F, 0, true, "conf_gated", false},
      {"unsure final", true, 0.5F, 0, true, "low_asr", false},
      {"sure final held in the rolling store", true, 0.95F, 0, true, std::nullopt, true},
      {"first unmeasured final is the baseline", true, std::nullopt, 0, true, "baseline", false},
      {"no consent keeps nothing", false, 0.5F, 0, true, std::nullopt, false},
      {"no consent, gated", false, 0.1F, 0, true, std::nullopt, false},
      {"interim", true, 0.5F, 0, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto consent = std::make_shared<std::atomic<bool>>(c.consent);
    auto collector = std::make_shared<pipeline::collect::SampleCollector>(consent);
    auto clips = collector->take_receiver();
    ASSERT_TRUE(clips);
    {
      auto held = f.router->lock();
      f.router->set_sample_collector(collector);
    }
    auto r = text_result("hello there", c.final, c.confidence);
    r.audio = std::vector<float>(1'600, 0.3F);
    f.rec->script[0] = {std::move(r)};
    testing::CapturedLog log(log::Level::info);
    f.push_mic(kRouterChunk);
    f.tick();
    const auto sent = f.drain();
    ASSERT_EQ(sent.size(), 1U);
    const auto& m = sent[0];
    EXPECT_EQ(m.clip_reason, c.reason);
    const bool has_id = c.reason.has_value() || c.rolling;
    ASSERT_EQ(m.clip_id.has_value(), has_id);
    if (has_id) {
      EXPECT_TRUE(std::regex_match(*m.clip_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                           "[0-9a-f]{12}")))
          << *m.clip_id;
    }
    EXPECT_EQ(collector->rolling_ids(), c.rolling ? std::vector<std::string>{*m.clip_id} : std::vector<std::string>{});
    auto clip = clips->try_recv();
    ASSERT_EQ(clip.has_value(), c.reason.has_value());
    if (clip) {
      EXPECT_EQ(clip->id, *m.clip_id);
      EXPECT_EQ(clip->text, "hello there");  // the gated text for a gated final
    }
    if (c.final) {
      ASSERT_TRUE(m.clip_audio);  // the collected stream's final carries its audio
      EXPECT_EQ(m.clip_audio->size(), 1'600U);
      EXPECT_EQ(count_containing(log.snapshot(), "[AUDIO-CAP] mic final: consent=" + std::string(c.consent ? "true" : "false") +
                                                  " has_segment=true measured=" + (c.confidence ? "true" : "false")),
                1U);
      EXPECT_EQ(count_containing(log.snapshot(), "hello there"), 0U);
    } else {
      EXPECT_EQ(count_containing(log.snapshot(), "[AUDIO-CAP]"), 0U);
    }
  }
}

TEST(AudioRouterCollect, DesktopFinalsAndFinalsWithoutACollectorCarryNoClip) {
  Fixture f;
  auto collector = std::make_shared<pipeline::collect::SampleCollector>(std::make_shared<std::atomic<bool>>(true));
  auto r = text_result("hello there", true, 0.5F);
  r.audio = std::vector<float>(800, 0.3F);
  f.rec->script[0] = {r};
  f.push_mic(kRouterChunk);
  f.tick();  // no collector yet
  auto sent = f.drain();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_FALSE(sent[0].clip_audio);
  EXPECT_FALSE(sent[0].clip_id);
  {
    auto held = f.router->lock();
    f.router->set_sample_collector(collector);
  }
  f.rec->status[1] = RecognizerStatus{0, 0.9F, true};
  f.rec->script[1] = {r};
  f.push(*f.sources->desktop(), 40 * kRouterChunk);
  for (int i = 0; i < 4; ++i) {
    f.tick();
    f.clock.t += milliseconds(32);
  }
  sent = f.drain();
  ASSERT_FALSE(sent.empty());
  for (const auto& m : sent) {
    EXPECT_NE(m.stream, 0U);
    EXPECT_FALSE(m.clip_id);
  }
  EXPECT_TRUE(collector->rolling_ids().empty());
}

TEST(AudioRouterUtteranceAudio, OnlyStreamsWhoseAudioIsWantedAskForItAndTheirFinalsBringIt) {
  Fixture f;
  ASSERT_NE(f.rec->delivery, nullptr) << "the router hands the recognizer its delivery signal";
  f.push_mic(kRouterChunk);
  f.tick();  // nobody wants audio yet
  EXPECT_EQ(f.rec->armed[0], std::vector<bool>{false});
  {
    auto held = f.router->lock();
    f.router->set_utterance_audio_wanted([](std::uint32_t stream) { return stream == 0; });
  }
  auto shown = text_result("hello there", true, 0.9F);
  shown.audio = std::vector<float>(800, 0.3F);
  auto gated = text_result("mumble", true, 0.1F);
  gated.audio = std::vector<float>(640, 0.2F);
  f.rec->script[0] = {shown, gated};
  f.push_mic(2 * kRouterChunk);
  f.tick();
  f.rec->status[1] = RecognizerStatus{0, 0.9F, true};
  f.rec->script[1] = {shown};
  f.push(*f.sources->desktop(), 40 * kRouterChunk);
  for (int i = 0; i < 4; ++i) {
    f.tick();
    f.clock.t += milliseconds(32);
  }
  {
    auto held = f.router->lock();
    f.router->force_final(0);
    f.router->force_final(1);
  }
  EXPECT_EQ(f.rec->armed[0], (std::vector<bool>{false, true, true, true}));
  ASSERT_FALSE(f.rec->armed[1].empty());
  EXPECT_EQ(std::ranges::count(f.rec->armed[1], true), 0) << "the desktop's audio is not wanted";

  // In the result loop's form the final's own audio, or the gated final's clip, is the utterance's audio.
  std::map<std::string, std::size_t> audio_of;
  for (auto& m : f.drain()) {
    if (m.stream != 0) continue;
    const std::string key = m.gated_text ? "gated:" + *m.gated_text : m.result.text;
    const auto looped = pipeline::loop::from_router(std::move(m));
    audio_of[key] = looped.utterance_audio ? looped.utterance_audio->size() : 0;
  }
  EXPECT_EQ(audio_of, (std::map<std::string, std::size_t>{{"hello there", 800}, {"gated:mumble", 640}}));
}

class ScriptedPlayback final : public VoiceOutPlayback {
 public:
  std::optional<RouterClock::time_point> mic_hold_until() const override { return mic_until; }
  std::optional<RouterClock::time_point> desktop_hold_until() const override { return std::nullopt; }
  void user_started_speaking() override {}
  bool voiceprint_capture_active() const override { return active; }
  void add_voiceprint_audio(std::span<const float> samples, std::uint32_t rate) override {
    fed.emplace_back(samples.size(), rate);
  }
  void add_voiceprint_length(float length_s) override { lengths.push_back(length_s); }
  std::optional<RouterClock::time_point> mic_until;
  bool active = true;
  std::vector<std::pair<std::size_t, std::uint32_t>> fed;
  std::vector<float> lengths;
};

TEST(AudioRouterVoiceOut, PlaybackHoldsTheMicrophoneAndTakesUngatedMicrophoneFinals) {
  Fixture f;
  auto playback = std::make_shared<ScriptedPlayback>();
  {
    auto held = f.router->lock();
    f.router->set_voice_out_playback(playback);
  }
  auto with_audio = [](std::string text, bool final, std::optional<float> conf) {
    auto r = text_result(std::move(text), final, conf);
    r.audio = std::vector<float>(3'200, 0.1F);
    return r;
  };
  f.rec->script[0] = {with_audio("heard", true, 0.9F), with_audio("gated", true, 0.1F), with_audio("partial", false, 0.9F)};
  f.push_mic(3 * kRouterChunk);
  f.tick();
  EXPECT_EQ(playback->fed, (std::vector<std::pair<std::size_t, std::uint32_t>>{{3'200, 16'000}}));
  EXPECT_TRUE(playback->lengths.empty());

  // Finals without their own audio offer their speech time instead (gated ones and desktop ones not).
  auto spoken_for = [](std::string text, std::optional<float> conf, std::uint32_t speech_ms) {
    auto r = text_result(std::move(text), true, conf);
    r.speech_ms = speech_ms;
    return r;
  };
  f.rec->script[0] = {spoken_for("no audio", 0.9F, 1'250), spoken_for("gated, no audio", 0.1F, 900)};
  f.rec->script[1] = {spoken_for("desktop", 0.9F, 700)};
  f.push_mic(2 * kRouterChunk);
  f.push(*f.sources->desktop(), kRouterChunk);
  f.tick();
  EXPECT_EQ(playback->lengths, std::vector<float>{1.25F});
  EXPECT_EQ(playback->fed.size(), 1U);

  playback->active = false;
  f.rec->script[0] = {with_audio("heard again", true, 0.9F), spoken_for("no audio again", 0.9F, 800)};
  f.push_mic(2 * kRouterChunk);
  f.tick();
  EXPECT_EQ(playback->fed.size(), 1U);
  EXPECT_EQ(playback->lengths.size(), 1U);

  // The playback is the voice-out link: its hold keeps the microphone from recognition.
  playback->mic_until = f.clock.t + milliseconds(500);
  const auto before = f.rec->chunks[0];
  f.push_mic(kRouterChunk);
  f.tick();
  EXPECT_EQ(f.rec->chunks[0], before);
  auto held = f.router->lock();
  EXPECT_TRUE(f.router->mic_held());
}

}  // namespace
}  // namespace kavrel::pipeline::intake

namespace kavrel::pipeline::intake {
namespace {

using namespace kavrel::audio;

// The lane's analysis ring keeps the last 3 s; an interim gets the ring's
// audio at most once per interval, a final its own audio capped to 30 s.
TEST(AnalysisRing, KeepsTheLastThreeSecondsAndPacesInterims) {
  const auto at = RouterClock::time_point{} + std::chrono::hours(1);
  AnalysisRing ring;
  std::vector<float> ramp(40'000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  ring.append(ramp);
  ring.append(std::vector<float>(20'000, -1.0F));
  ASSERT_EQ(ring.size(), kAnalysisRingSamples);
  EXPECT_EQ(ring.copy().front(), 12'000.0F);  // the oldest 12,000 dropped

  auto first = ring.take_for(false, std::nullopt, milliseconds(250), at);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "rolling(48000)");
  EXPECT_FALSE(ring.take_for(false, std::nullopt, milliseconds(250), at + milliseconds(249)));
  EXPECT_TRUE(ring.take_for(false, std::nullopt, milliseconds(250), at + milliseconds(250)));
  // A final is never paced; its own audio wins over the ring's.
  auto final = ring.take_for(true, std::vector<float>(kFinalSegmentCeiling + 5, 0.5F), milliseconds(250),
                             at + milliseconds(251));
  ASSERT_TRUE(final);
  EXPECT_EQ(final->samples.size(), kFinalSegmentCeiling);
  EXPECT_EQ(final->label, "segment(480000)");

  ring.append(std::vector<float>(kAnalysisRingSamples + 7, 2.0F));  // a chunk longer than the ring
  EXPECT_EQ(ring.size(), kAnalysisRingSamples);
  ring.clear();
  EXPECT_EQ(ring.size(), 0U);
}

// Which results the filter is asked to have judged: the microphone's only
// when filtering it is on; without a filter none.
TEST(AudioRouterFilter, MicrophoneResultsAreJudgedOnlyWhenAskedFor) {
  class WantsAll final : public UtteranceFilter {
   public:
    bool wants(std::uint32_t, std::uint8_t) const override { return true; }
    std::chrono::milliseconds min_analysis_interval() const override { return milliseconds(0); }
    void observe(std::uint32_t) override {}
  };
  struct Case {
    const char* name;
    bool filter;
    bool filter_mic;
    bool judged;
  };
  for (const Case c : {Case{"no filter", false, true, false}, Case{"filter, mic not filtered", true, false, false},
                       Case{"filter, mic filtered", true, true, true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    {
      auto held = f.router->lock();
      if (c.filter) f.router->set_utterance_filter(std::make_shared<WantsAll>());
      f.router->set_filter_microphone(c.filter_mic);
    }
    f.rec->script[0] = {text_result("hello there", false)};
    f.push_mic(kRouterChunk, 0.3F);
    f.tick();
    const auto out = f.drain();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].npc_check, c.judged);
    EXPECT_EQ(out[0].analysis_audio, c.judged ? std::optional(std::vector<float>(kRouterChunk, 0.3F)) : std::nullopt);
  }
}


// The router's recognizer over a stream pipeline that decodes whole utterances beside the chunks,
// as the session's engine does (EngineRecognizer): a level detector, the microphone's decodes
// answering at once, and the desktop lanes' finals held, each until the test lets it go.
class HeldFinalsRecognizer final : public RouterRecognizer {
 public:
  HeldFinalsRecognizer() : pipeline_(asr::stream::PipelineProfile::meeting(), level_detectors()) {
    pipeline_.set_decodes_beside(true);
    asr::engine::StreamDecodeEntry mic;
    mic.callback = std::make_shared<const asr::engine::DecodeCallback>(
        [](std::span<const float>, bool final) -> std::expected<asr::engine::DecodeResult, std::string> {
          asr::engine::DecodeResult r;
          r.decoded = true;
          if (final) r.text = "mic final";
          return r;
        });
    pipeline_.set_decode_entry(0, mic);
    asr::engine::StreamDecodeEntry held;
    held.callback = std::make_shared<const asr::engine::DecodeCallback>(
        [this](std::span<const float>, bool final) -> std::expected<asr::engine::DecodeResult, std::string> {
          asr::engine::DecodeResult r;
          r.decoded = true;
          if (!final) return r;
          std::unique_lock lock(m_);
          ++finals_entered_;
          changed_.notify_all();
          // Bounded, so that a router that waits for this decode fails instead of hanging.
          changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_ > finals_done_; });
          r.text = "game final " + std::to_string(++finals_done_);
          changed_.notify_all();
          return r;
        });
    pipeline_.set_decode_entry(1, held);
    pipeline_.set_decode_entry(2, held);
  }
  ~HeldFinalsRecognizer() override {
    release(1'000);
    std::lock_guard lock(pipeline_lock_);
    pipeline_.stop_interim_jobs();
  }

  std::expected<std::optional<RecognizerResult>, std::string> process_chunk(std::uint32_t stream,
                                                                            std::span<const float> chunk) override {
    std::lock_guard lock(pipeline_lock_);
    return to_router(pipeline_.process(stream, chunk));
  }
  std::optional<RecognizerResult> finalize_stream(std::uint32_t stream) override {
    std::lock_guard lock(pipeline_lock_);
    return to_router(pipeline_.force_final(stream));
  }
  void reset_stream(std::uint32_t stream) override {
    std::lock_guard lock(pipeline_lock_);
    pipeline_.reset_stream(stream);
  }
  std::optional<RecognizerStatus> stream_status(std::uint32_t stream) const override {
    std::lock_guard lock(pipeline_lock_);
    const auto s = pipeline_.stream_status(stream);
    if (!s) return std::nullopt;
    return RecognizerStatus{s->buffered_samples, s->vad_probability, s->in_speech, s->decoding};
  }
  std::vector<RecognizerResult> take_decoded(std::uint32_t stream, bool wait) override {
    std::lock_guard lock(pipeline_lock_);
    std::vector<RecognizerResult> out;
    for (auto& r : pipeline_.take_decoded(stream, wait)) out.push_back(*to_router(std::move(r)));
    return out;
  }

  // Lets the held finals go until `n` of them have been let go in all.
  void release(int n) {
    {
      std::lock_guard lock(m_);
      released_ = std::max(released_, n);
    }
    changed_.notify_all();
  }
  bool wait_until_entered(int n) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return finals_entered_ >= n; });
  }
  int finals_entered() {
    std::lock_guard lock(m_);
    return finals_entered_;
  }

 private:
  class Level final : public asr::VoiceActivityDetector {
   public:
    std::expected<asr::VadOutput, asr::AsrError> process(std::span<const float> samples) override {
      const bool speech = asr::rms_level(samples) > 0.01F;
      return asr::VadOutput{++calls_, speech ? 0.9F : 0.0F, speech};
    }
    void reset() override { calls_ = 0; }
    std::size_t window_size() const override { return kRouterChunk; }
    std::string_view name() const override { return "level"; }
    std::uint32_t speech_run() const override { return 0; }
    std::uint32_t silence_run() const override { return 0; }

   private:
    std::uint64_t calls_ = 0;
  };
  static asr::engine::VadFactory level_detectors() {
    return [](const asr::stream::PipelineProfile&)
               -> std::expected<std::unique_ptr<asr::VoiceActivityDetector>, std::string> {
      return std::make_unique<Level>();
    };
  }
  static std::optional<RecognizerResult> to_router(std::optional<asr::engine::StreamResult> r) {
    if (!r) return std::nullopt;
    RecognizerResult out;
    out.text = std::move(r->text);
    out.is_final = r->is_final;
    out.end = r->is_final ? EndReason::SentenceEnd : EndReason::InterimResult;
    return out;
  }

  mutable std::mutex pipeline_lock_;
  asr::engine::StreamPipeline pipeline_;
  std::mutex m_;
  std::condition_variable changed_;
  int finals_entered_ = 0, finals_done_ = 0, released_ = 0;
};

// A lane's final that takes long to decode (held here until the test lets it go) stalls neither the
// router's tick nor the other lanes: the game lane's later audio is taken and its next utterance
// heard to its end meanwhile, the microphone's speech comes to its final, and the game lane keeps
// its source. Once let go, the game lane's finals come in the order they were said, also when its
// audio has run dry, and each once.
TEST(AudioRouterBeside, ALaneWhoseFinalDecodesStallsNeitherTheTickNorTheOtherLanes) {
  FakeClock clock;
  auto rec = std::make_shared<HeldFinalsRecognizer>();
  auto mic = CaptureRing::create();
  auto sources = AudioSources::create();
  PipelineAudioRouter router(rec, mic, sources, clock.fn());
  auto [tx, rx] = result_channel();
  {
    auto held = router.lock();
    ASSERT_TRUE(router.start(std::move(tx)));
  }
  std::vector<AsrStreamMessage> out;
  // One 32 ms tick with a chunk (speech or silence) on each source named.
  const auto tick = [&](std::optional<float> game, std::optional<float> voice) {
    if (game) sources->game()->ring->lock().push_samples(std::vector<float>(kRouterChunk, *game));
    if (voice) mic->lock().push_samples(std::vector<float>(kRouterChunk, *voice));
    clock.t += milliseconds(kTickMs);
    auto held = router.lock();
    ASSERT_TRUE(router.tick());
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  };
  const auto finals_of = [&](std::uint32_t stream) {
    std::vector<std::string> texts;
    for (const auto& m : out)
      if (m.stream == stream && m.result.is_final && !m.result.text.empty()) texts.push_back(m.result.text);
    return texts;
  };
  // Ticks with a chunk on each named source until `met` holds (false if it never does): a result
  // decoded beside the tick comes with a tick after its decode has ended.
  const auto tick_until = [&](std::optional<float> game, std::optional<float> voice, auto met) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!met() && std::chrono::steady_clock::now() < give_up) {
      tick(game, voice);
      std::this_thread::sleep_for(milliseconds(1));
    }
    return met();
  };
  constexpr float kSpeech = 0.2F;
  constexpr float kQuiet = 0.0F;

  // The game speaks a sentence and falls silent: its final starts decoding, and is held.
  for (int i = 0; i < 20; ++i) tick(kSpeech, std::nullopt);
  const std::uint32_t game = router.lane(1).source == sources->game() ? 1 : 2;
  ASSERT_EQ(router.lane(game).source, sources->game());
  for (int i = 0; i < 40; ++i) tick(kQuiet, std::nullopt);
  ASSERT_TRUE(rec->wait_until_entered(1));

  // Meanwhile the microphone's sentence comes to its final, and the game's next sentence is taken.
  for (int i = 0; i < 20; ++i) tick(kSpeech, kSpeech);
  EXPECT_TRUE(tick_until(kQuiet, kQuiet, [&] { return !finals_of(0).empty(); }))
      << "the microphone's final waited for the game lane's";
  EXPECT_EQ(finals_of(0), std::vector<std::string>{"mic final"});
  {
    auto held = sources->game()->ring->lock();
    EXPECT_EQ(held.cursor(), held.len()) << "the game lane's audio waited in its ring";
  }
  EXPECT_EQ(router.lane(game).source, sources->game()) << "the game lane lost its source while it decoded";
  EXPECT_TRUE(finals_of(game).empty());
  EXPECT_EQ(rec->finals_entered(), 1) << "the next sentence's final ran beside the one before it";

  // Let go, the finals come in order, with no more audio on the game's source.
  rec->release(2);
  EXPECT_TRUE(tick_until(std::nullopt, kQuiet, [&] { return finals_of(game).size() >= 2; }));
  for (int i = 0; i < 40; ++i) tick(std::nullopt, kQuiet);
  EXPECT_EQ(finals_of(game), (std::vector<std::string>{"game final 1", "game final 2"}));
  EXPECT_EQ(finals_of(0), std::vector<std::string>{"mic final"});
  auto held = router.lock();
  router.stop();
}

}  // namespace
}  // namespace kavrel::pipeline::intake
