// The virtual cable on a private daemon of the test's own (which starts with
// the cable loaded, as a user who installed it has it): its state, removing
// and loading it again, a half-loaded cable, installs racing each other, a
// device of the cable's name made some other way, and a missing server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/audio/pulse_host.h"
#include "platform/audio/virtual_cable.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::platform::audio::cable {
namespace {

using namespace std::chrono_literals;
using testing::PulseDaemon;

// The deadline is checked only after `pred` has failed, so `pred` runs at least once, even with a
// zero limit. It runs on the calling thread: whatever it shares with an audio callback must be
// synchronised, as the atomic `loudest` below is.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// googletest builds a new fixture for each test, so a test may unload modules without disturbing
// the next one. The daemon goes with the fixture, after the locals of the test body, such as hosts
// and streams, are gone.
class VirtualCableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PulseDaemon::start();
    // A fatal failure here makes googletest skip the test body, which is why the bodies use
    // `daemon_` without a null check.
    ASSERT_TRUE(started.has_value()) << started.error();
    daemon_ = std::move(*started);
  }

  // A state that cannot be read becomes a default CableState, which is also what "nothing
  // installed" looks like. The EXPECT is what keeps such a failure from passing as a removed
  // cable.
  CableState now() {
    auto got = state(daemon_->server());
    EXPECT_TRUE(got.has_value()) << got.error().message;
    return got.value_or(CableState{});
  }

  // The loaded modules whose line holds `text`, as `pactl list short modules` prints them.
  std::vector<std::string> modules_with(std::string_view text) {
    std::vector<std::string> out;
    auto listed = daemon_->pactl({"list", "short", "modules"});
    // A failed listing yields no lines, and so an empty result; without this check a test that
    // expects no modules would pass on it.
    EXPECT_TRUE(listed.has_value());
    std::istringstream lines(listed.value_or(""));
    for (std::string line; std::getline(lines, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  std::unique_ptr<PulseDaemon> daemon_;
};

// Gives null both when the listing fails and when no device has the id, so callers assert on the
// pointer before using it. The shared pointer keeps the device alive after the list is gone.
std::shared_ptr<Device> find(Host& host, bool input, std::string_view id) {
  auto devices = input ? host.input_devices() : host.output_devices();
  if (!devices) return nullptr;
  for (const auto& d : *devices)
    if (d->id() == id) return d;
  return nullptr;
}

TEST_F(VirtualCableTest, RemovesAndLoadsTheCableAgainWithoutEverLoadingItTwice) {
  const CableState loaded = now();
  ASSERT_TRUE(loaded.installed());
  ASSERT_TRUE(loaded.sink_module && loaded.source_module);

  auto again = install(daemon_->server());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, InstallOutcome::AlreadyInstalled);
  EXPECT_EQ(now(), loaded);
  // The outcome alone would not show a duplicate, so the daemon's own module list is counted as
  // well.
  EXPECT_EQ(modules_with("sink_name=kavrel_cable").size(), 1U);

  auto removed = remove(daemon_->server());
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ(*removed, RemoveOutcome::Removed);
  EXPECT_EQ(now(), CableState{});
  // The match is by substring: "kavrel_cable" also finds a line with
  // "source_name=kavrel_cable_mic", so an empty list covers both halves.
  EXPECT_TRUE(modules_with("kavrel_cable").empty());
  // Removing what is not there is a success with its own outcome, not an error.
  auto nothing = remove(daemon_->server());
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, RemoveOutcome::NotInstalled);

  auto installed = install(daemon_->server());
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(*installed, InstallOutcome::Installed);
  EXPECT_TRUE(now().installed());
  EXPECT_EQ(modules_with("sink_name=kavrel_cable").size(), 1U);

  // The user sees both halves under the cable's name; the microphone is a source of its own.
  auto host = make_pulse_host(daemon_->server());
  auto sink = find(*host, false, kCableSinkId);
  auto mic = find(*host, true, kCableSourceId);
  ASSERT_NE(sink, nullptr);
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(sink->name(), kCableName);
  EXPECT_EQ(mic->name(), kCableName);
  // PulseAudio gives each sink a monitor source that carries the same sound, so finding a source
  // that records the cable is not enough: it must not be that monitor.
  EXPECT_FALSE(mic->is_monitor());
}

TEST_F(VirtualCableTest, WhatIsPlayedIntoALoadedCableIsHeardOnItsMicrophone) {
  // The cable the daemon started with is replaced, so the sound goes through one that install()
  // itself loaded.
  ASSERT_TRUE(remove(daemon_->server()).has_value());
  ASSERT_TRUE(install(daemon_->server()).has_value());
  auto host = make_pulse_host(daemon_->server());
  auto sink = find(*host, false, kCableSinkId);
  auto mic = find(*host, true, kCableSourceId);
  ASSERT_NE(sink, nullptr);
  ASSERT_NE(mic, nullptr);

  // Counts frames across callbacks, so the sine runs on without a jump where one block ends and
  // the next begins. It is declared before the stream whose callback refers to it, and so is
  // destroyed after it on an early return.
  std::uint64_t phase = 0;
  auto player = sink->build_output_stream(
      {1, 48000, SampleFormat::F32, std::nullopt},
      [&](std::span<float> out, std::uint16_t channels) {
        // The samples are interleaved: `out.size()` counts samples, not frames, and channel c of
        // frame f is at `f * channels + c`. With 2 channels, 960 samples are 480 frames.
        for (std::size_t f = 0; f < out.size() / channels; ++f) {
          const auto v =
              0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(phase++) / 48000));
          for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
        }
      },
      {});
  ASSERT_TRUE(player.has_value()) << player.error().message;
  // The loudest 10 ms block the microphone has delivered, as its rms.
  std::atomic<float> loudest{0};
  auto capture = mic->build_input_stream(
      {1, 16000, SampleFormat::F32, std::nullopt},
      [&](const InputBlock& b) {
        // Only the first channel is measured, by stepping `b.channels` samples at a time. An empty
        // block counts as silence, which avoids a division by zero.
        double energy = 0;
        const auto* x = static_cast<const float*>(b.data);
        for (std::size_t i = 0; i < b.frames; ++i) energy += x[i * b.channels] * x[i * b.channels];
        const auto rms = b.frames > 0 ? static_cast<float>(std::sqrt(energy / static_cast<double>(b.frames))) : 0.0F;
        if (rms > loudest.load()) loudest.store(rms);
      },
      {});
  ASSERT_TRUE(capture.has_value()) << capture.error().message;
  ASSERT_TRUE((*capture)->play());
  ASSERT_TRUE((*player)->play());
  // A sine of amplitude 0.5 has an rms of 0.354; silence is what an unpaired microphone gives.
  EXPECT_TRUE(eventually([&] { return loudest.load() > 0.3F; }, 20s)) << "loudest block " << loudest.load();
  // The arrow reaches the pointer held in the result, so this destroys the stream while `loudest`
  // and `phase`, which the callbacks refer to, still exist.
  capture->reset();
  player->reset();
}

TEST_F(VirtualCableTest, InstallLoadsOnlyTheHalfThatIsMissing) {
  const CableState loaded = now();
  ASSERT_TRUE(loaded.source_module.has_value());
  // Unloaded through the daemon, since remove() would take both halves away.
  ASSERT_TRUE(daemon_->unload_module(*loaded.source_module).has_value());
  const CableState half = now();
  ASSERT_TRUE(half.sink);
  ASSERT_FALSE(half.source);

  auto installed = install(daemon_->server());
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(*installed, InstallOutcome::Installed);
  const CableState whole = now();
  EXPECT_TRUE(whole.installed());
  EXPECT_EQ(whole.sink_module, loaded.sink_module);  // the sink was kept, not loaded again
  // PulseAudio does not hand a module's index out again, so a different number shows that the
  // source was loaded anew.
  EXPECT_NE(whole.source_module, loaded.source_module);
}

TEST_F(VirtualCableTest, InstallsRacingEachOtherLoadOneCable) {
  ASSERT_TRUE(remove(daemon_->server()).has_value());
  std::vector<std::thread> threads;
  std::atomic<int> installed{0}, already{0}, failed{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto got = install(daemon_->server());
      if (!got) {
        ++failed;
      } else if (*got == InstallOutcome::Installed) {
        ++installed;
      } else {
        ++already;
      }
    });
  }
  // The counters are final only after the joins. No ASSERT may return before this point either:
  // destroying a thread that was not joined ends the process.
  for (auto& t : threads) t.join();
  // Of the 4 calls one does the loading and 3 find the cable there; losing the race is not a
  // failure.
  EXPECT_EQ(installed.load(), 1);
  EXPECT_EQ(already.load(), 3);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(modules_with("sink_name=kavrel_cable").size(), 1U);
  EXPECT_EQ(modules_with("source_name=kavrel_cable_mic").size(), 1U);
}

TEST_F(VirtualCableTest, RemoveLeavesADeviceOfTheCablesNameThatOtherModulesMade) {
  ASSERT_TRUE(remove(daemon_->server()).has_value());
  // The remapped sink needs an existing sink called "game" on the daemon as its master, or the
  // load fails.
  ASSERT_TRUE(daemon_->load_module("module-remap-sink", {"sink_name=kavrel_cable", "master=game"}).has_value());
  ASSERT_TRUE(now().sink);

  auto removed = remove(daemon_->server());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, LayerError::Kind::InvalidArgument);
  // The message has to name the module that holds the device, so that the user can tell why the
  // cable was not removed.
  EXPECT_NE(removed.error().message.find("module-remap-sink"), std::string::npos) << removed.error().message;
  EXPECT_TRUE(now().sink);
}

TEST_F(VirtualCableTest, AMissingServerIsUnavailable) {
  // The daemon is still running here; the failure comes from the address alone, a socket path in
  // its folder where nothing listens.
  const std::string missing = "unix:" + (daemon_->folder() / "nothing-here").string();
  EXPECT_EQ(state(missing).error().kind, LayerError::Kind::BackendUnavailable);
  EXPECT_EQ(install(missing).error().kind, LayerError::Kind::BackendUnavailable);
  EXPECT_EQ(remove(missing).error().kind, LayerError::Kind::BackendUnavailable);
}

}  // namespace
}  // namespace kavrel::platform::audio::cable
