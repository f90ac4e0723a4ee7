/*
 * Checks the forwarding of the microphone to the virtual cable while no translation session runs.
 * The supervisor tests drive Harness, which moves two clocks by hand, runs one pass per step and
 * records which microphone each open asked for. The stream tests call open_microphone on a fake
 * machine and look at which device streams are open afterwards. The start tests run in child
 * processes, because starting works only once per process.
 */
#include "engine/audio/playback/idle_forward.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log/log.h"
#include "platform/audio/fake_host.h"
#include "tests/support/common/captured_log.h"

namespace {

namespace fw = kavrel::audio::idle_forward;
namespace pa = kavrel::platform::audio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// These texts are searched for inside captured log lines, so they must match the engine's wording
// exactly. kOpenFailed ends where the error text begins, which lets a test count all open failures
// or append one particular error.
constexpr const char* kOpened = "[VMIC] forwarding the microphone to the virtual mic (no translation session)";
constexpr const char* kStopped = "[VMIC] background microphone forwarding stopped";
constexpr const char* kEndpointChanged = "[VMIC] microphone endpoint changed; reopening on the new one";
constexpr const char* kStreamFailed = "[VMIC] microphone stream failed; reopening shortly";
constexpr const char* kOpenFailed = "[VMIC] could not open the microphone for forwarding: ";

// An input that takes mono f32 at 8 to 48 kHz. The monitor flag marks a source that only repeats
// an output and so must not be taken for a microphone.
pa::FakeDeviceSpec input(std::string id, std::string name, bool monitor = false) {
  return {std::move(id), std::move(name), true, monitor, {{1, 8000, 48000, pa::SampleFormat::F32}}, std::nullopt,
          std::nullopt};
}
pa::FakeDeviceSpec output(std::string id) {
  return {std::move(id), "out", false, false, {{2, 8000, 48000, pa::SampleFormat::F32}}, std::nullopt, std::nullopt};
}

// Two real microphones, plus the two kinds of input that must be passed over: a monitor and the
// cable's own source. The built-in microphone is the default, so "USB Mic" in a result means that
// it was chosen by name or that the default was moved.
std::shared_ptr<pa::FakeHost> machine() {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(input("builtin", "Built-in Mic"));
  host->add_device(input("usb", "USB Mic"));
  host->add_device(input("speakers.monitor", "Monitor of Speakers", true));
  host->add_device(input(std::string(pa::kCableSourceId), std::string(pa::kCableName)));
  host->add_device(output("speakers"));
  host->add_device(output(std::string(pa::kCableSinkId)));
  host->set_defaults("builtin", "speakers");
  return host;
}

// Stands in for an open stream. The failure flag is shared with the harness, so a test can still
// break the stream after the supervisor has taken ownership of it.
class ScriptedStream final : public fw::ForwardStream {
 public:
  ScriptedStream(std::shared_ptr<std::atomic<bool>> failed, std::optional<std::string> name)
      : failed_(std::move(failed)), name_(std::move(name)) {}
  bool failed() const override { return failed_->load(); }
  std::optional<std::string> device_name() const override { return name_; }

 private:
  std::shared_ptr<std::atomic<bool>> failed_;
  std::optional<std::string> name_;
};

// The supervisor on a scripted machine, with time moved by hand and opens recorded.
struct Harness {
  std::shared_ptr<pa::FakeHost> host = machine();
  std::shared_ptr<fw::ConfiguredMicrophone> mic = std::make_shared<fw::ConfiguredMicrophone>();
  std::shared_ptr<fw::SessionActive> session = std::make_shared<fw::SessionActive>();
  std::shared_ptr<fw::VoiceOutState> voice_out = std::make_shared<fw::VoiceOutState>();
  // Two separate clocks: mono is handed over as a duration, wall as a millisecond count. The time
  // of the last voice output is set relative to wall.
  milliseconds mono{10'000};
  std::uint64_t wall = 1'700'000'000'000;
  std::vector<std::optional<std::string>> opens;
  // opens holds the name asked for at every attempt, failed ones included, with nullopt for the
  // default. opened_on holds the device each successful open ended up on.
  std::vector<std::optional<std::string>> opened_on;
  std::deque<std::string> failures;  // the next opens fail with these
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  kavrel::testing::CapturedLog log{kavrel::log::Level::info};
  // Declared last so that it is destroyed first: its callbacks use the members above through the
  // harness pointer. For the same reason a harness must not be copied or moved.
  std::unique_ptr<fw::Supervisor> supervisor;

  // `notices`: false leaves the supervisor without device-change notices (its subscription is refused).
  explicit Harness(bool notices = true) {
    // The listing error is in place only while the supervisor is constructed, which is when it
    // subscribes to notices. It is cleared right after, so later passes can list the devices
    // normally.
    if (!notices) host->fail_listing(pa::LayerError{pa::LayerError::Kind::Other, "no notices"});
    fw::SupervisorDeps deps{host, mic, session, voice_out, nullptr, [this] { return mono; }, [this] { return wall; }};
    deps.open = [this](const std::optional<std::string>& name)
        -> std::expected<std::unique_ptr<fw::ForwardStream>, std::string> {
      opens.push_back(name);
      if (!failures.empty()) {
        std::string error = failures.front();
        failures.pop_front();
        return std::unexpected(error);
      }
      // All scripted streams share one flag, so a new open has to clear the failure left by the
      // stream before it.
      failed->store(false);
      // The default is looked up at the moment of opening, so a default changed between two opens
      // shows in opened_on.
      std::optional<std::string> on = name ? name : fw::default_input_name(*host);
      opened_on.push_back(on);
      return std::make_unique<ScriptedStream>(failed, on);
    };
    supervisor = std::make_unique<fw::Supervisor>(std::move(deps));
    host->fail_listing(std::nullopt);
  }
  // Moves both clocks by the same amount, then runs exactly one pass. At the usual 250 ms, six
  // steps make 1.5 s.
  void step(milliseconds d = 250ms) {
    mono += d;
    wall += static_cast<std::uint64_t>(d.count());
    supervisor->pass();
  }
  // Counts log lines, not occurrences: a line that holds the text twice adds one.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : log.snapshot()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // A change made here shows its effect at the next step(), since the tests run every pass
  // themselves.
  void set_session(bool active) {
    std::unique_lock lock(session->m);
    session->active = active;
  }
  void set_microphone(std::optional<std::string> name) {
    std::unique_lock lock(mic->m);
    mic->name = std::move(name);
  }
};

// A configured name wins only if it is in the list: "B" stays "B", while the unlisted "C" gives
// way to the default "A". With neither a listed name nor a default there is no endpoint.
TEST(IdleForwardEndpoint, ConfiguredWhenListedElseTheDefault) {
  const std::vector<std::string> names{"A", "B"};
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> fallback;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"B", "A", "B"},
                        {"C", "A", "A"},
                        {std::nullopt, "A", "A"},
                        {"C", std::nullopt, std::nullopt},
                        {std::nullopt, std::nullopt, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(fw::endpoint(names, c.configured, c.fallback), c.expected);
}

// A session and the forwarder must not use the cable together. The pass after a session starts
// closes the stream and clears the flag that voice out reads; the pass after it ends opens a
// second stream.
TEST(IdleForwardSupervisor, SessionStartClosesAndSessionEndReopens) {
  Harness h;
  h.step();
  ASSERT_TRUE(h.supervisor->forwarding());
  EXPECT_TRUE(h.voice_out->forwarding.load()) << "voice out is told the forwarder holds the cable";
  EXPECT_EQ(h.count(kOpened), 1u);

  h.set_session(true);
  h.step();
  EXPECT_FALSE(h.supervisor->forwarding());
  EXPECT_FALSE(h.voice_out->forwarding.load());
  EXPECT_EQ(h.count(kStopped), 1u);
  // Another pass during the session must not try to open, so the count stays at one.
  h.step();
  EXPECT_EQ(h.opens.size(), 1u);

  h.set_session(false);
  h.step();
  EXPECT_TRUE(h.supervisor->forwarding());
  EXPECT_TRUE(h.voice_out->forwarding.load());
  EXPECT_EQ(h.opens.size(), 2u);
}

// Either switch alone is enough to prevent forwarding. The second pass shows that the refusal
// lasts and is not just a delayed open.
TEST(IdleForwardSupervisor, EitherForwardSwitchOffKeepsItClosed) {
  for (const bool first_switch : {true, false}) {
    Harness h;
    if (first_switch) {
      h.voice_out->forward_switch.store(0);
    } else {
      h.voice_out->forward_enabled.store(false);
    }
    h.step();
    h.step();
    EXPECT_TRUE(h.opens.empty());
  }
}

// An output seen less than 300 ms ago closes forwarding; it stays closed until 1.5 s after
// the last pass that saw such an output.
TEST(IdleForwardSupervisor, RecentVoiceOutHoldsForwardingOff) {
  Harness h;
  h.step();
  ASSERT_TRUE(h.supervisor->forwarding());

  // step() adds 250 ms to wall before the pass, so the stamp is set relative to that later time:
  // (wall + 250) - (wall + 250 - 299) = 299 ms.
  h.voice_out->last_output_ms.store(h.wall + 250 - 299);  // 299 ms old at the next pass
  h.step();
  EXPECT_FALSE(h.supervisor->forwarding());
  EXPECT_EQ(h.count(kStopped), 1u);
  // In the first of these passes the output is already 549 ms old and no longer recent, so from
  // here on only the 1.5 s hold keeps the stream closed.
  for (int i = 0; i < 5; ++i) {  // up to 1.25 s after the pass that saw it
    h.step();
    EXPECT_FALSE(h.supervisor->forwarding()) << i;
  }
  h.step();  // 1.5 s
  EXPECT_TRUE(h.supervisor->forwarding());
  EXPECT_EQ(h.opens.size(), 2u);

  // 300 ms old is no longer recent.
  h.voice_out->last_output_ms.store(h.wall + 250 - 300);
  // The age is exactly 300 ms at this pass, so the limit itself no longer counts as recent and the
  // stream stays open.
  h.step();
  EXPECT_TRUE(h.supervisor->forwarding());
}

// A change of microphone takes two passes: the first closes the old stream, the second opens the
// new one.
TEST(IdleForwardSupervisor, ChoosingAnotherMicrophoneReopensOnIt) {
  Harness h;
  h.step();
  ASSERT_TRUE(h.supervisor->forwarding());
  h.set_microphone("USB Mic");
  h.step();
  EXPECT_FALSE(h.supervisor->forwarding());
  EXPECT_EQ(h.count(kStopped), 1u);
  h.step();
  ASSERT_TRUE(h.supervisor->forwarding());
  // The first open asked for no name, which means the default, because nothing was configured yet.
  EXPECT_EQ(h.opens, (std::vector<std::optional<std::string>>{std::nullopt, "USB Mic"}));
}

TEST(IdleForwardSupervisor, UnpluggedDefaultMicrophoneReopensOnTheNewDefault) {
  Harness h;
  h.step();
  ASSERT_EQ(h.opened_on, (std::vector<std::optional<std::string>>{"Built-in Mic"}));
  // The scripted stream does not notice the removal and never reports a failure. The close must
  // therefore come from the supervisor seeing that the endpoint changed.
  h.host->remove_device("builtin");
  h.host->set_defaults("usb", "speakers");
  // The stream is only 250 ms old here, so it is the device notice that makes the supervisor look
  // before the 5 s check.
  h.step();
  EXPECT_FALSE(h.supervisor->forwarding());
  EXPECT_EQ(h.count(kEndpointChanged), 1u);
  h.step();  // at once, no back-off
  ASSERT_TRUE(h.supervisor->forwarding());
  EXPECT_EQ(h.opened_on, (std::vector<std::optional<std::string>>{"Built-in Mic", "USB Mic"}));
}

// Without a notice the endpoint is looked at only once the stream is 5 s old.
TEST(IdleForwardSupervisor, UnnoticedDefaultChangeIsSeenAfterFiveSeconds) {
  Harness h(/*notices=*/false);
  h.step();
  ASSERT_TRUE(h.supervisor->forwarding());
  h.host->set_defaults("usb", "speakers");
  h.step();
  // The stream's age is 250 + 4500 = 4750 ms here, just short of the check; the next step brings
  // it to exactly 5000 ms.
  h.step(4500ms);  // 4.75 s after the open
  EXPECT_TRUE(h.supervisor->forwarding());
  h.step();  // 5 s
  EXPECT_FALSE(h.supervisor->forwarding());
  EXPECT_EQ(h.count(kEndpointChanged), 1u);
  h.step();
  EXPECT_EQ(h.opened_on, (std::vector<std::optional<std::string>>{"Built-in Mic", "USB Mic"}));
}

// A streak of failures logs only its first error, however many retries follow. A successful open
// ends the streak, so the next failure is logged again.
TEST(IdleForwardSupervisor, OpenFailuresWarnOncePerStreakAndRetryEveryFiveSeconds) {
  Harness h;
  h.failures = {"e1", "e2", "e3", "e4", "e5"};
  h.step();
  EXPECT_EQ(h.count(kOpenFailed), 1u);
  EXPECT_EQ(h.count(std::string(kOpenFailed) + "e1"), 1u);
  h.step(4750ms);  // still before the retry time
  EXPECT_EQ(h.opens.size(), 1u);
  // Each of these steps reaches a retry time and uses up one error, "e2" to "e5". That makes five
  // attempts with a single warning; the sixth attempt, after the loop, succeeds.
  for (int i = 0; i < 4; ++i) h.step(5000ms);
  EXPECT_EQ(h.opens.size(), 5u);
  EXPECT_EQ(h.count(kOpenFailed), 1u);
  h.step(5000ms);
  ASSERT_TRUE(h.supervisor->forwarding());

  // The stream fails: closed, reopened no sooner than 5 s later; a failing open warns again.
  h.failed->store(true);
  h.step();
  EXPECT_FALSE(h.supervisor->forwarding());
  EXPECT_EQ(h.count(kStreamFailed), 1u);
  h.failures = {"again"};
  // The wait counts from the pass that closed the stream: 4000 ms later there is still no seventh
  // open, and 1000 ms more reaches the 5 s.
  h.step(4000ms);
  EXPECT_EQ(h.opens.size(), 6u);
  h.step(1000ms);
  EXPECT_EQ(h.opens.size(), 7u);
  EXPECT_EQ(h.count(kOpenFailed), 2u);
}

// ---- the forwarding stream on the device layer ----

TEST(IdleForwardStream, CopiesTheMicrophoneToTheCable) {
  // Follows a block from the microphone to the cable, then checks both ways the stream can end:
  // the device disappears, or the owner drops the stream.
  auto host = machine();
  auto stream = fw::open_microphone(*host, "USB Mic");
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ((*stream)->device_name(), "USB Mic");
  ASSERT_EQ(host->open_streams("usb"), (std::vector<pa::StreamConfig>{{1, 48000, pa::SampleFormat::F32, std::nullopt}}));

  const std::vector<float> block{0.1F, -0.2F, 0.3F};
  ASSERT_EQ(host->push("usb", pa::InputBlock{block.data(), 3, 1, pa::SampleFormat::F32, 0}), 1u);
  // Four frames are asked for but only three were captured, so the last one must come out as zero
  // and not as a repeated or stale sample.
  auto pulled = host->pull(std::string(pa::kCableSinkId), 4);
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0], (std::vector<float>{0.1F, -0.2F, 0.3F, 0.0F}));
  EXPECT_FALSE((*stream)->failed());

  // Losing the microphone only marks the stream as failed. Closing it is up to the owner, and
  // dropping it must release the cable side too.
  host->remove_device("usb");
  EXPECT_TRUE((*stream)->failed());
  stream->reset();
  EXPECT_TRUE(host->open_streams(std::string(pa::kCableSinkId)).empty());
}

TEST(IdleForwardStream, UnavailableMicrophoneFallsBackToTheDefault) {
  // Monitors and the engine's own cable are no microphones: forwarding the cable would feed it back.
  for (const char* requested : {"Gone Mic", "Monitor of Speakers", "Kavrel Virtual Audio Cable", "kavrel_cable_mic"}) {
    auto host = machine();
    kavrel::testing::CapturedLog log(kavrel::log::Level::info);
    auto stream = fw::open_microphone(*host, std::string(requested));
    ASSERT_TRUE(stream.has_value()) << stream.error();
    EXPECT_EQ((*stream)->device_name(), "Built-in Mic");
    EXPECT_EQ(host->open_streams("builtin").size(), 1u);
    // The warning says that no input device has this name even for the monitor and the cable,
    // which are present but do not count as microphones.
    EXPECT_TRUE(log.contains(std::string("[VMIC] configured microphone unavailable (no input device named '") +
                             requested + "'); using the default"));
  }
}

// Each block sets up a new machine with one thing wrong. The error text must name the cause, and
// an open that fails must not leave the other device's stream running.
TEST(IdleForwardStream, Refusals) {
  {
    auto host = machine();
    host->remove_device(std::string(pa::kCableSinkId));
    auto stream = fw::open_microphone(*host, std::nullopt);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), "no Kavrel virtual-mic cable present");
    // Without a cable to play into, the microphone must not stay open.
    EXPECT_TRUE(host->open_streams("builtin").empty());
  }
  {
    auto host = machine();
    host->set_defaults("", "speakers");
    // The configured name is missing and there is no default to fall back on, so the error
    // reported is the one about the default.
    auto stream = fw::open_microphone(*host, "Gone");
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), "no default input device");
  }
  {
    auto host = machine();
    // Even as the system default the cable's source is refused, because forwarding it would play
    // the cable into itself.
    host->set_defaults(std::string(pa::kCableSourceId), "speakers");
    auto stream = fw::open_microphone(*host, std::nullopt);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), "the default input 'Kavrel Virtual Audio Cable' is not a microphone");
    EXPECT_EQ(fw::input_device_names(*host), (std::vector<std::string>{"Built-in Mic", "USB Mic"}));
  }
  {
    auto host = machine();
    // The built-in microphone is added again under its own id, now with an error that appears only
    // when a stream is built on it.
    auto spec = input("builtin", "Built-in Mic");
    spec.build_error = pa::LayerError{pa::LayerError::Kind::AccessDenied, "refused"};
    host->add_device(spec);
    auto stream = fw::open_microphone(*host, std::nullopt);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), "microphone: refused");
    EXPECT_TRUE(host->open_streams(std::string(pa::kCableSinkId)).empty());
  }
}

// ---- start: once per process, so each case runs in a child process of its own ----

bool thread_named(const std::string& name) {
  // A new thread may not have set its name yet, so the search is repeated up to 100 times with 10
  // ms between, about one second in all. Linux keeps at most 15 characters of a thread name;
  // "vmic-forward" has 12.
  for (int i = 0; i < 100; ++i) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      std::getline(comm, line);
      if (line == name) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Runs in the child process and returns a different code for each failed check, so the exit status
// tells which one it was. Zero means that all of them held.
int start_scenario(bool forward_off) {
  int device_events = 0;
  fw::Services services{machine(), std::make_shared<fw::ConfiguredMicrophone>(),
                        std::make_shared<fw::SessionActive>(), std::make_shared<fw::VoiceOutState>(),
                        [&device_events] { ++device_events; }};
  services.voice_out->forward_off.store(forward_off);
  if (!fw::start(services)) return 2;
  if (fw::start(services)) return 3;
  // The callback must have run exactly once by now: the first start calls it and the refused
  // second start does not.
  if (device_events != 1) return 4;
  // The thread must exist exactly when forwarding is not off, so equal values are the failure.
  // With forwarding off, the search runs its full second before it answers false.
  if (thread_named("vmic-forward") == forward_off) return 5;
  return 0;
}

TEST(IdleForwardStart, StartsOnceWithTheForwardingThread) {
  // The threadsafe style starts the test program anew for the child, so no earlier start in this
  // process can count. _Exit ends the child without running static destructors while its threads
  // may still be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(start_scenario(false)), ::testing::ExitedWithCode(0), "");
}

TEST(IdleForwardStart, ForwardOffStartsOnlyTheDeviceEvents) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Starting must still succeed and report the device event with forwarding off; a forwarding
  // thread would end the child with code 5.
  EXPECT_EXIT(std::_Exit(start_scenario(true)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
