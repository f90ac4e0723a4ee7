// The playback thread on a private sound server: synthesized speech admitted
// by the intake is heard on the cable's monitor and, as sidetone, on the
// player's own output; the clip events, the echo guard's announcements, a
// stop that silences at once, and outputs that vanish while speaking.

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <numbers>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/voice_out/forward.h"
#include "client/voice_out/playback.h"
#include "client/audio/device_events.h"
#include "platform/audio/pulse_host.h"
#include "platform/audio/virtual_cable.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/pulse/tape.h"

namespace kavrel::client::voice_out::playback {
namespace {

namespace pa = platform::audio;
using json::Value;
using kavrel::testing::Tape;
using kavrel::testing::wait_until;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 24000;

std::vector<float> tone(double hz, std::size_t n, float level = 0.4f) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i) / kRate));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::span<const float> samples) {
  std::vector<std::uint8_t> out;
  out.reserve(samples.size() * 4);
  for (float s : samples) {
    auto w = std::bit_cast<std::uint32_t>(s);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

// Every event the thread emitted, in order, with when it came.
struct Events {
  struct Seen {
    std::string name;
    Value payload;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;

  void add(std::string_view name, const Value& payload) {
    {
      std::lock_guard lock(m);
      seen.push_back({std::string(name), payload, std::chrono::steady_clock::now()});
    }
    cv.notify_all();
  }
  std::vector<Seen> of(std::string_view name) {
    std::lock_guard lock(m);
    std::vector<Seen> out;
    for (auto& s : seen)
      if (s.name == name) out.push_back(s);
    return out;
  }
  bool wait(std::string_view name, std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 60s, [&] {
      return std::size_t(std::count_if(seen.begin(), seen.end(), [&](auto& s) { return s.name == name; })) >= n;
    });
  }
};

class PlaybackThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = kavrel::testing::PulseDaemon::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
    host_ = pa::make_pulse_host(daemon_->server());
    shared_->enabled = true;
  }
  void TearDown() override {
    sender_.reset();  // the thread ends once its last sender is gone
    EXPECT_TRUE(ended_->wait(60s)) << "the playback thread did not end";
    shared_->stop_now();  // silences (and ends) any pending clip-end notice
  }

  void start(std::optional<std::string> device, SidetoneTarget sidetone) {
    auto events = events_;
    auto suppressed = suppressed_;
    auto sent = spawn(
        shared_, [events](std::string_view name, const Value& payload) { events->add(name, payload); },
        [suppressed](const Value& args) {
          std::lock_guard lock(suppressed->first);
          suppressed->second.push_back(args);
        },
        std::move(device), std::move(sidetone), SpawnOptions{host_, &bed_, ended_});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    sender_.emplace(std::move(*sent));
  }

  // Hands `samples` to the intake as one chunk of request `id`.
  Value give(const std::string& id, std::span<const float> samples, bool last) {
    Value payload{{"id", id},         {"seq", 0},           {"epoch", 0},    {"sample_rate", kRate},
                  {"channels", 1},    {"format", "f32le"}, {"samples", samples.size()},
                  {"piece", 0},       {"last_in_piece", last}, {"last", last}, {"origin", "request"}};
    auto bytes = bytes_of(samples);
    return accept(*shared_, sender_ ? &*sender_ : nullptr, payload, bytes);
  }
  // A whole clip in 200 ms chunks.
  void give_clip(const std::string& id, const std::vector<float>& samples) {
    const std::size_t step = kRate / 5;
    for (std::size_t at = 0; at < samples.size(); at += step) {
      auto n = std::min(step, samples.size() - at);
      EXPECT_EQ(give(id, std::span(samples).subspan(at, n), at + n == samples.size()), Value::object()) << id;
    }
  }
  std::vector<Value> suppressed() {
    std::lock_guard lock(suppressed_->first);
    return suppressed_->second;
  }
  std::unique_ptr<Tape> record(std::string_view id) {
    auto tape = Tape::record(*host_, id);
    EXPECT_TRUE(tape.has_value()) << tape.error();
    return tape ? std::move(*tape) : nullptr;
  }
  void remove_cable() {
    auto removed = pa::cable::remove(daemon_->server());
    ASSERT_TRUE(removed.has_value()) << removed.error().message;
  }
  // Unloads every module whose arguments mention `needle`.
  void unload_modules_with(std::string_view needle) {
    auto listed = daemon_->pactl({"list", "short", "modules"});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::istringstream lines(*listed);
    std::vector<std::uint32_t> found;
    for (std::string line; std::getline(lines, line);)
      if (line.find(needle) != std::string::npos) found.push_back(std::stoul(line));
    ASSERT_FALSE(found.empty()) << *listed;
    for (auto it = found.rbegin(); it != found.rend(); ++it) ASSERT_TRUE(daemon_->unload_module(*it));
  }
  // How many streams play into the sink `sink_id`.
  std::size_t streams_into(std::string_view sink_id) {
    auto sinks = daemon_->pactl({"list", "short", "sinks"});
    auto inputs = daemon_->pactl({"list", "short", "sink-inputs"});
    if (!sinks || !inputs) return 0;
    std::string index;
    std::istringstream s(*sinks);
    for (std::string line; std::getline(s, line);) {
      std::istringstream f(line);
      std::string idx, name;
      f >> idx >> name;
      if (name == sink_id) index = idx;
    }
    std::size_t n = 0;
    std::istringstream in(*inputs);
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string idx, sink;
      f >> idx >> sink;
      if (sink == index) ++n;
    }
    return n;
  }

  std::unique_ptr<kavrel::testing::PulseDaemon> daemon_;
  std::shared_ptr<pa::Host> host_;
  PassthroughBed bed_;  // the echo guard's gate, kept apart from the process's bed
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<ThreadEnd> ended_ = std::make_shared<ThreadEnd>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<std::pair<std::mutex, std::vector<Value>>> suppressed_ =
      std::make_shared<std::pair<std::mutex, std::vector<Value>>>();
  std::optional<Sender> sender_;
};

TEST_F(PlaybackThread, SpeechIsHeardOnTheCableAndAsSidetoneThenReportedSpokenAndOver) {
  auto cable = record("kavrel_cable.monitor");
  auto headset = record("game.monitor");
  ASSERT_TRUE(cable && headset);
  start(std::nullopt, SidetoneTarget::follow_user_output());
  shared_->texts.put("r1", Spoken{"Hallo zusammen", "de"});

  give_clip("r1", tone(440, kRate));  // one second
  ASSERT_TRUE(events_->wait(kSpeakingEvent, 1));
  auto speaking = events_->of(kSpeakingEvent).front();
  EXPECT_EQ(speaking.payload["text"], "Hallo zusammen");
  EXPECT_EQ(speaking.payload["lang"], "de");
  EXPECT_EQ(speaking.payload["durationMs"], 1000);
  EXPECT_EQ(shared_->clips_played, 1u);
  EXPECT_EQ(shared_->ms_played, 1000u);

  for (auto* tape : {cable.get(), headset.get()}) {
    std::optional<std::size_t> heard;
    EXPECT_TRUE(wait_until([&] {
      auto s = tape->copy();
      heard = Tape::window_from(s, 0, 0.15);
      return heard && s.size() >= *heard + Tape::kRate / 2;
    })) << (tape == cable.get() ? "the cable" : "the headset") << " never heard the speech";
  }

  // Once it has been heard: one "voice-out-stopped", not before the clip's length.
  ASSERT_TRUE(events_->wait(kStoppedEvent, 1));
  auto stopped = events_->of(kStoppedEvent).front();
  EXPECT_GE(stopped.at - speaking.at, 1000ms);

  // The echo guard told the engine to ignore the microphone, not the desktop (no desktop capture).
  auto sent = suppressed();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.front().contains("mic_ms"));
  EXPECT_GE(sent.front()["mic_ms"].get<std::uint64_t>(), 250u);
  for (auto& args : sent) EXPECT_FALSE(args.contains("desktop_device_ms")) << args;
  // ... and kept the real microphone off the cable for as long (the bed's gate, wall-clock ms).
  EXPECT_GT(bed_.gate_until(), 0u);
  EXPECT_TRUE(events_->of(kNoCableEvent).empty());
}

TEST_F(PlaybackThread, ClipsEndOnAChangeOfRequestAndRunsOfClipsGiveOneDeferredStop) {
  start(std::nullopt, SidetoneTarget::off());
  const auto chunk = tone(300, kRate / 10);
  // Interleaved chunk by chunk: each change of id ends the clip before it.
  for (int round = 0; round < 2; ++round) {
    give("a", chunk, false);
    give("b", chunk, false);
  }
  give("b", chunk, true);
  ASSERT_TRUE(events_->wait(kSpeakingEvent, 4));
  std::vector<std::uint64_t> durations;
  for (auto& e : events_->of(kSpeakingEvent)) durations.push_back(e.payload["durationMs"].get<std::uint64_t>());
  EXPECT_EQ(durations, (std::vector<std::uint64_t>{100, 100, 100, 200}));
  // The four clips ended within a moment of each other: only the last one's notice fires, once
  // the last clip (200 ms) has been heard.
  ASSERT_TRUE(events_->wait(kStoppedEvent, 1));
  EXPECT_EQ(events_->of(kStoppedEvent).size(), 1u);
  EXPECT_GE(events_->of(kStoppedEvent).front().at - events_->of(kSpeakingEvent).back().at, 200ms);
}

TEST_F(PlaybackThread, DoneReportsOfEndedUnknownAndFailedRequests) {
  start(std::nullopt, SidetoneTarget::off());
  give_clip("spoken", tone(300, kRate / 10));
  ASSERT_TRUE(events_->wait(kSpeakingEvent, 1));
  struct Case {
    const char* name;
    Done done;
    std::size_t stopped_events;  // "voice-out-stopped" emitted for it
    std::uint64_t failed;        // requests counted failed
  };
  const std::vector<Case> cases = {
      {"already ended", {"spoken", true, false}, 0, 0},
      {"unknown, failed", {"lost", false, false}, 1, 1},
      {"unknown, ok", {"fine", true, false}, 1, 0},
      {"unknown, stopped by the host", {"cut", false, true}, 1, 0},
  };
  for (const auto& c : cases) {
    const auto before_events = events_->of(kStoppedEvent).size();
    const auto before_failed = shared_->requests_failed.load();
    sender_->send(c.done);
    sender_->send(Done{"marker", true, false});  // an unknown id: always one event
    ASSERT_TRUE(events_->wait(kStoppedEvent, before_events + c.stopped_events + 1)) << c.name;
    EXPECT_EQ(events_->of(kStoppedEvent).size(), before_events + c.stopped_events + 1) << c.name;
    EXPECT_EQ(shared_->requests_failed - before_failed, c.failed) << c.name;
  }
}

TEST_F(PlaybackThread, SidetoneOnTheMainOutputIsQueuedOnce) {
  auto headset = record("game.monitor");
  ASSERT_TRUE(headset);
  start("Game", SidetoneTarget::on_device("Game"));
  give_clip("r", tone(440, kRate, 0.4f));
  ASSERT_TRUE(events_->wait(kSpeakingEvent, 1));
  std::optional<std::size_t> heard;
  ASSERT_TRUE(wait_until([&] {
    auto s = headset->copy();
    heard = Tape::window_from(s, 0, 0.15);
    return heard && s.size() >= *heard + Tape::kRate / 2;
  }));
  // Twice on one device would sum to 0.8 (softly clipped near 0.78).
  EXPECT_LT(Tape::peak(headset->copy(), *heard, *heard + Tape::kRate / 2), 0.5f);
}

TEST_F(PlaybackThread, AStopSilencesAtOnceAndCutsTheEchoWindowBack) {
  auto cable = record("kavrel_cable.monitor");
  ASSERT_TRUE(cable);
  start(std::nullopt, SidetoneTarget::follow_user_output());
  const auto speech = tone(500, kRate * 5);
  for (std::size_t at = 0; at < speech.size() / 2; at += kRate / 5)
    give("long", std::span(speech).subspan(at, kRate / 5), false);
  std::optional<std::size_t> heard;
  ASSERT_TRUE(wait_until([&] {
    heard = Tape::window_from(cable->copy(), 0, 0.15);
    return heard.has_value();
  }));

  // The controller's stop sequence.
  shared_->stop_now();
  sender_->send(Stop{});
  const auto at_stop = cable->size();
  EXPECT_EQ(give("long", std::span(speech).subspan(0, 100), false), (Value{{"stop", true}}));

  // Within a few device buffers the cable is quiet and stays so.
  ASSERT_TRUE(wait_until([&] { return cable->size() >= at_stop + Tape::kRate; }));
  auto s = cable->copy();
  auto quiet = Tape::window_from(s, at_stop, 0.02, false);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_LT(*quiet, at_stop + Tape::kRate / 2);
  EXPECT_LT(Tape::rms(s, *quiet, s.size()), 0.02);
  EXPECT_TRUE(events_->of(kSpeakingEvent).empty());  // a stopped clip is not reported spoken

  // The microphone window announced seconds ahead is cut back to 250 ms.
  ASSERT_TRUE(wait_until([&] { return !suppressed().empty() && suppressed().back() == Value{{"mic_ms", 250}}; }, 10s));
}

// Voice out switched off after the intake admitted the chunks: only a preview still plays.
TEST_F(PlaybackThread, APreviewStillPlaysOnTheUserOutputOnceVoiceOutIsOff) {
  auto headset = record("game.monitor");
  ASSERT_TRUE(headset);
  shared_->enabled = false;
  start(std::nullopt, SidetoneTarget::off());
  shared_->note_preview("preview-1", "Test", "en");
  const auto speech = tone(440, kRate / 2);
  sender_->send(Chunk{"ordinary", speech, 0, kRate, true, false});
  sender_->send(Chunk{"preview-1", speech, 0, kRate, true, true});
  ASSERT_TRUE(events_->wait(kSpeakingEvent, 1));
  auto speaking = events_->of(kSpeakingEvent);
  ASSERT_EQ(speaking.size(), 1u);  // the ordinary clip was dropped before it began
  EXPECT_EQ(speaking.front().payload["text"], "Test");
  EXPECT_TRUE(events_->of(kStoppedEvent).empty());
  EXPECT_FALSE(shared_->is_preview("preview-1"));  // forgotten once it ended
  EXPECT_TRUE(wait_until([&] { return Tape::window_from(headset->copy(), 0, 0.15).has_value(); }));
  EXPECT_TRUE(events_->of(kNoCableEvent).empty());
}

TEST_F(PlaybackThread, WithoutTheCableSpeechPlaysOnTheUserOutputAndTheCableIsMissedOnce) {
  remove_cable();
  auto headset = record("game.monitor");
  ASSERT_TRUE(headset);
  kavrel::testing::CapturedLog log(log::Level::warn);
  start(std::nullopt, SidetoneTarget::follow_user_output());
  give_clip("one", tone(440, kRate / 2));
  give_clip("two", tone(440, kRate / 2));
  ASSERT_TRUE(events_->wait(kSpeakingEvent, 2));
  EXPECT_EQ(events_->of(kNoCableEvent).size(), 1u);
  EXPECT_TRUE(shared_->no_cable_notified);
  EXPECT_TRUE(log.contains("[TTS] no Kavrel microphone: translated speech is not reaching teammates"));
  EXPECT_TRUE(wait_until([&] { return Tape::window_from(headset->copy(), 0, 0.15).has_value(); }));
}

TEST_F(PlaybackThread, OutputsThatVanishWhileSpeakingAreDroppedAndReopened) {
  ASSERT_TRUE(daemon_->load_module("module-null-sink",
                                   {"sink_name=headset", "sink_properties=device.description=Headset"}));
  {
    std::lock_guard lock(shared_->user_output.lock);
    shared_->user_output.value = "Headset";
  }
  kavrel::testing::CapturedLog log(log::Level::info);
  start(std::nullopt, SidetoneTarget::follow_user_output());
  const auto speech = tone(440, kRate * 4);
  give("first", std::span(speech).subspan(0, kRate), false);
  ASSERT_TRUE(wait_until([&] { return streams_into("headset") == 1 && streams_into("kavrel_cable") == 1; }));

  // The headset and the cable are unplugged mid-utterance.
  unload_modules_with("sink_name=headset");
  remove_cable();
  ASSERT_TRUE(wait_until([&] { return log.contains("[TTS] an output stream failed; reopening on demand"); }));
  give("first", std::span(speech).subspan(kRate, kRate), true);

  // The next clip finds no cable (told once) and the chosen output gone: the default output plays it.
  auto game = record("game.monitor");
  ASSERT_TRUE(game);
  give_clip("second", tone(440, kRate / 2));
  ASSERT_TRUE(events_->wait(kNoCableEvent, 1));
  EXPECT_TRUE(log.contains("[TTS] the chosen output is not present; using the default output"));
  EXPECT_TRUE(wait_until([&] { return Tape::window_from(game->copy(), 0, 0.15).has_value(); }));
}

// Speech that keeps coming without a pause still leaves room for housekeeping:
// a cable removed and installed again while chunks stream is given up and the
// next clip is heard on the new cable, not pushed into the dead stream.
TEST_F(PlaybackThread, AStreamThatFailsWhileChunksKeepComingIsDroppedAndTheNextClipReopensIt) {
  kavrel::testing::CapturedLog log(log::Level::info);
  start(std::nullopt, SidetoneTarget::off());
  const auto piece = tone(440, kRate / 25);  // 40 ms a chunk, sent about as fast as it plays
  auto feed_until = [&](const std::string& id, auto done) {
    return wait_until([&] {
      EXPECT_EQ(give(id, piece, false), Value::object()) << id;
      std::this_thread::sleep_for(20ms);
      return done();
    });
  };
  ASSERT_TRUE(feed_until("first", [&] { return streams_into("kavrel_cable") == 1; }));

  remove_cable();
  EXPECT_TRUE(feed_until("first", [&] { return log.contains("[TTS] an output stream failed; reopening on demand"); }));
  auto installed = pa::cable::install(daemon_->server());
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  auto cable = record("kavrel_cable.monitor");
  ASSERT_TRUE(cable);
  EXPECT_TRUE(feed_until("second", [&] { return Tape::window_from(cable->copy(), 0, 0.15).has_value(); }));
  give("second", piece, true);
}

// Forwarding needs the cable open with no speech at all; a cable installed
// during the 60 s back-off is opened at the next device notice.
TEST_F(PlaybackThread, TheCableIsKeptOpenForTheMicrophoneAndOpenedOnceItAppears) {
  remove_cable();
  shared_->enabled = false;
  shared_->passthrough = true;
  kavrel::testing::CapturedLog log(log::Level::info);
  start(std::nullopt, SidetoneTarget::off());
  // Housekeeping, then a report of an unknown request: once its "voice-out-stopped" is out, the
  // housekeeping before it has run.
  std::size_t marks = 0;
  auto housekeep = [&] {
    sender_->send(Wake{});
    sender_->send(Done{"mark", true, false});
    return events_->wait(kStoppedEvent, ++marks);
  };
  ASSERT_TRUE(housekeep());
  EXPECT_TRUE(events_->of(kNoCableEvent).empty());  // voice out is off: nobody is told

  // Installed during the back-off: not looked for again until a device notice.
  auto installed = pa::cable::install(daemon_->server());
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  ASSERT_TRUE(housekeep());
  EXPECT_EQ(streams_into("kavrel_cable"), 0u);

  audio::device_events::notify();
  ASSERT_TRUE(housekeep());
  EXPECT_EQ(streams_into("kavrel_cable"), 1u);
  EXPECT_TRUE(log.contains("[TTS] voice output on 'Kavrel Virtual Audio Cable'"));
}

}  // namespace
}  // namespace kavrel::client::voice_out::playback
