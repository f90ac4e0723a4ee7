// The microphone reconcile over a scripted host and a scripted capture.

#include "engine/audio/devices/device_reconcile.h"

#include <gtest/gtest.h>

#include "engine/audio/devices/device_snapshot.h"
#include "tests/engine/audio/devices/devices_fixture.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::audio::devices {
namespace {

using namespace devtest;
using kavrel::testing::CapturedLog;
using namespace std::chrono_literals;
namespace rec = device_reconcile;

// Switches the way the capture does: to the named device, or to the default input.
class ScriptedCapture final : public MicCapture {
 public:
  explicit ScriptedCapture(std::shared_ptr<pa::FakeHost> host) : host_(std::move(host)) {}
  bool mic_down() const override { return down; }
  bool desktop_down() const override { return desktop; }
  bool mic_on_monitor() const override { return monitor; }
  std::optional<std::string> mic_device() const override { return device; }
  std::expected<void, SwitchFailure> switch_microphone(const std::optional<std::string>& name) override {
    // Recorded before the failure check, so switches counts attempts and not successes. A nullopt
    // entry means the default was asked for.
    switches.push_back(name);
    // A failed switch leaves device and down as they were, so the outage goes on and later passes
    // see it again.
    if (fail) return std::unexpected(*fail);
    // A forced landing place wins over the requested name, and the default input is looked up only
    // when neither is given. The lookup happens at switch time, so it follows the host's current
    // default.
    device = land_on ? land_on : name ? name : default_input_name(*host_);
    down = false;
    return {};
  }

  std::optional<std::string> device;
  bool down = false, desktop = false, monitor = false;
  std::optional<SwitchFailure> fail;
  std::optional<std::string> land_on;
  std::vector<std::optional<std::string>> switches;

 private:
  std::shared_ptr<pa::FakeHost> host_;
};

// One microphone lane over four devices: two physical inputs, a monitor input and an output. USB
// Mic is the first physical input but not the default, which lets the tests tell "first found"
// from "default". host is declared before view and capture because both are built from it.
struct Rig {
  Rig() {
    host->add_device(input("usb", "USB Mic"));
    host->add_device(input("builtin", "Built-in Mic"));
    host->add_device(input("spk.monitor", "Monitor of Speakers"));
    host->add_device(output("spk", "Speakers"));
    host->set_defaults("builtin", "spk");
    state.mic_lane_on = true;
    // Makes a pass at t0 due. A test that starts later than t0 finds the check overdue, which also
    // counts as due.
    state.next_check = t0;
  }
  // Runs one reconcile pass at a chosen instant, so backoffs and delays are tested without
  // sleeping. The desktop request stays empty because these tests look at the microphone alone.
  void pass(Instant at, const std::optional<std::string>& requested) {
    rec::reconcile(state, capture, view, requested, std::nullopt, &sink, at);
  }

  std::shared_ptr<pa::FakeHost> host = std::make_shared<pa::FakeHost>();
  DeviceView view = view_of(host);
  ScriptedCapture capture{host};
  RecordingSink sink;
  ReconcileState state;
  Instant t0 = Clock::now();
};

TEST(DeviceReconcile, FallsBackToTheDefaultAndReturnsToTheChosenDevice) {
  Rig r;
  CapturedLog log(log::Level::info);
  const std::optional<std::string> wanted = "USB Mic";
  r.capture.device = "USB Mic";
  r.pass(r.t0, wanted);
  EXPECT_TRUE(r.capture.switches.empty());
  // The capture already sits on the wanted device, so the pass does no more than set the next
  // regular check 5 s ahead.
  EXPECT_EQ(*r.state.next_check, r.t0 + 5s);

  // Unplugged: the stream dies, the rising down flag brings the check forward.
  r.host->remove_device("usb");
  // The next regular check is at 5 s. The pass at 1 s acts only because down changed from false to
  // true since the previous one.
  r.capture.down = true;
  r.pass(r.t0 + 1s, wanted);
  // The fallback passes nullopt and not "Built-in Mic": the capture is told to follow the default
  // and finds the device itself.
  ASSERT_EQ(r.capture.switches, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(r.capture.device, "Built-in Mic");
  EXPECT_TRUE(log.contains("[AUDIO-DEV] Microphone stream is down (USB Mic -> Built-in Mic), selected device "
                           "unavailable \u2014 using the default until it returns"));
  // wasDown is false in this event although the stream had died: the first switch worked, so no
  // outage had been announced. After an audio-stream-unavailable event it is true, as the backoff
  // test shows.
  ASSERT_EQ(r.sink.named("audio-stream-restored").size(), 1u);
  EXPECT_EQ(r.sink.named("audio-stream-restored")[0].payload,
            (json::Value{{"device", "Built-in Mic"}, {"fallback", true}, {"stream", "mic"}, {"wasDown", false}}));

  // Plugged back: the device notice pulls the check to 0.6 s later, which switches back.
  r.host->add_device(input("usb", "USB Mic"));
  rec::devices_changed(r.state, r.t0 + 4s + kAfterDeviceChange);
  r.pass(r.t0 + 4s + 500ms, wanted);
  // At 4.5 s the check set for 4.6 s is not due yet. The wait gives a newly plugged device time to
  // settle.
  EXPECT_EQ(r.capture.switches.size(), 1u);
  r.pass(r.t0 + 4s + 600ms, wanted);
  ASSERT_EQ(r.capture.switches.size(), 2u);
  EXPECT_EQ(r.capture.switches[1], wanted);
  EXPECT_TRUE(log.contains("[AUDIO-DEV] Microphone endpoint changed (Built-in Mic -> USB Mic)"));
  // The second event passes the duplicate filter because the device differs and 3.6 s have gone by
  // since the first at 1 s, more than the 2 s needed for another device.
  ASSERT_EQ(r.sink.named("audio-stream-restored").size(), 2u);
  // Back on the chosen device, so this is no longer a fallback.
  EXPECT_EQ(r.sink.named("audio-stream-restored")[1].payload["fallback"], false);
}

TEST(DeviceReconcile, FailedSwitchesBackOffAndReportOncePerOutage) {
  Rig r;
  r.capture.down = true;
  // The reason and message given here reach the event unchanged.
  r.capture.fail = SwitchFailure{"access_denied", "Failed to start audio stream: Access denied"};
  // Each failure waits 1, 3, 10, 30, 30 s; a pass before the retry time does nothing.
  Instant at = r.t0;
  // The attempts fall at 0, 1, 4, 14 and 44 s, each exactly at the retry time set by the one
  // before. The delay stops growing at 30 s, so a long outage is still retried twice a minute.
  for (const auto delay : {1s, 3s, 10s, 30s, 30s}) {
    r.pass(at, std::nullopt);
    ASSERT_TRUE(r.state.retry_at);
    EXPECT_EQ(*r.state.retry_at - at, delay);
    const auto tries = r.capture.switches.size();
    r.pass(at + delay - 100ms, std::nullopt);
    EXPECT_EQ(r.capture.switches.size(), tries);
    at += delay;
  }
  EXPECT_EQ(r.capture.switches.size(), 5u);
  const auto unavailable = r.sink.named("audio-stream-unavailable");
  // Five failures, one event: repeats within the same outage are kept from the host.
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].payload, (json::Value{{"message", "Failed to start audio stream: Access denied"},
                                                 {"reason", "access_denied"},
                                                 {"stream", "mic"},
                                                 {"suggested", nullptr}}));

  // Recovery clears the failure state and reports a restoration after the outage.
  r.capture.fail.reset();
  // at is now 74 s, the last retry time, so this attempt is due without any device notice.
  r.pass(at, std::nullopt);
  EXPECT_EQ(r.state.failures, 0u);
  EXPECT_FALSE(r.state.retry_at);
  ASSERT_EQ(r.sink.named("audio-stream-restored").size(), 1u);
  // This outage was announced, so the restoration says so, and the host can take its notice back.
  EXPECT_EQ(r.sink.named("audio-stream-restored")[0].payload["wasDown"], true);
}

TEST(DeviceReconcile, SwitchThatLandsElsewhereIsNotRetriedUntilDevicesChange) {
  Rig r;
  CapturedLog log(log::Level::warn);
  const std::optional<std::string> wanted = "USB Mic";
  r.capture.device = "Built-in Mic";
  // Every switch succeeds but ends on the built-in microphone, as when the wanted device can't
  // really be opened.
  r.capture.land_on = "Built-in Mic";
  r.pass(r.t0, wanted);
  r.pass(r.t0 + 5s, wanted);
  r.pass(r.t0 + 10s, wanted);
  // All three passes are due and find the wrong device, yet the first alone switches. It stores
  // the target in unreachable_target, and later passes leave that target alone. Without this the
  // stream would be reopened every 5 s.
  EXPECT_EQ(r.capture.switches.size(), 1u);
  EXPECT_EQ(r.state.unreachable_target, "USB Mic");
  EXPECT_EQ(std::ranges::count_if(log.snapshot(), [](const std::string& l) {
              return l.find("Microphone switch landed on 'Built-in Mic' instead of 'USB Mic'") != std::string::npos;
            }),
            1);
  // A device change makes the target worth another try. The check is due at 11.6 s, so the pass at
  // 12 s switches again.
  rec::devices_changed(r.state, r.t0 + 11s + kAfterDeviceChange);
  r.pass(r.t0 + 12s, wanted);
  EXPECT_EQ(r.capture.switches.size(), 2u);
}

TEST(DeviceReconcile, MonitorDefaultWithNothingRequestedReportsNoMicrophone) {
  Rig r;
  // The default input now records the speakers' output. With nothing requested there is no real
  // microphone to follow.
  r.host->set_defaults("spk.monitor", "spk");
  r.capture.down = true;
  r.pass(r.t0, std::nullopt);
  r.pass(r.t0 + 5s, std::nullopt);
  // Following the default would open the monitor, so no switch is tried even though the capture is
  // down.
  EXPECT_TRUE(r.capture.switches.empty());
  const auto unavailable = r.sink.named("audio-stream-unavailable");
  // The second pass finds the same situation and adds no event. The suggestion is a physical input
  // and is not marked as the default, because the default is the monitor.
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].payload, (json::Value{{"message", "No microphone is available"},
                                                 {"reason", "no_microphone"},
                                                 {"stream", "mic"},
                                                 {"suggested", {{"isDefault", false}, {"name", "USB Mic"}}}}));
}

// The sound server gone, the microphone's capture down: the host hears once that the sound server
// cannot be reached (not that there is no microphone), the lane is looked at each second, and the
// capture opens again at the first look after the server is back.
TEST(DeviceReconcile, TheSoundServerGoneIsSaidOnceAndTheMicrophoneRecordsAgainSoonAfterItIsBack) {
  Rig r;
  r.capture.device = "Built-in Mic";
  r.capture.down = true;
  const pa::LayerError gone{pa::LayerError::Kind::BackendUnavailable, "cannot reach the sound server: Connection refused"};
  // Listing devices now fails as a whole, which is different from a listing that comes back
  // without a microphone.
  r.host->fail_listing(gone);
  for (auto at : {0s, 1s, 2s}) r.pass(r.t0 + at, std::nullopt);
  // Without a device list no switch is attempted, so no failed switch can stretch the wait through
  // the 1, 3, 10, 30 s backoff.
  EXPECT_TRUE(r.capture.switches.empty());
  const auto unavailable = r.sink.named("audio-stream-unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].payload, (json::Value{{"message", "cannot reach the sound server: Connection refused"},
                                                 {"reason", "no_sound_server"},
                                                 {"stream", "mic"},
                                                 {"suggested", nullptr}}));
  // One second after the last pass, not the usual 5 s, so the capture returns soon after the
  // server does.
  EXPECT_EQ(*r.state.next_check, r.t0 + 3s);

  r.host->fail_listing(std::nullopt);
  // Runs at the exact time set above. This first look with a working listing switches at once.
  r.pass(r.t0 + 3s, std::nullopt);
  ASSERT_EQ(r.capture.switches.size(), 1u);
  EXPECT_FALSE(r.capture.down);
  const auto restored = r.sink.named("audio-stream-restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].payload["wasDown"], true);
}

TEST(DeviceReconcile, LaneOffOrNotDueTakesNoAction) {
  Rig r;
  r.capture.down = true;
  r.state.mic_lane_on = false;
  // With the lane off a dead stream is left alone, and the pass must leave no check due at 1 s, or
  // the pass below would switch.
  r.pass(r.t0, std::nullopt);
  r.state.mic_lane_on = true;
  // Marks the down state as already seen. A down flag alone then can't bring the check forward,
  // which takes a change from up to down.
  r.state.mic_down_seen = true;  // no rising edge: the check stays 5 s away
  r.pass(r.t0 + 1s, std::nullopt);
  EXPECT_TRUE(r.capture.switches.empty());
  EXPECT_TRUE(r.sink.events().empty());
  // A device change never postpones a check that is already due sooner.
  r.state.next_check = r.t0 + 100ms;
  // The notice asks for 0.6 s, but the check already set for 0.1 s is earlier and stays.
  rec::devices_changed(r.state, r.t0 + kAfterDeviceChange);
  EXPECT_EQ(*r.state.next_check, r.t0 + 100ms);
}

TEST(DeviceReconcile, MonitorWarningOncePerDevice) {
  Rig r;
  r.capture.down = true;
  r.capture.monitor = true;
  r.pass(r.t0, std::nullopt);
  // A successful switch cleared the flag, so it has to be raised again for the second pass to have
  // something to repair.
  r.capture.down = true;  // down again at the next regular check: the same device, no second warning
  r.pass(r.t0 + 5s, std::nullopt);
  // Both passes really switched, so the single warning below comes from remembering the device and
  // not from a skipped pass.
  EXPECT_EQ(r.capture.switches.size(), 2u);
  const auto warnings = r.sink.named("audio-monitor-device-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].payload, (json::Value{{"device", "Built-in Mic"},
                                              {"stream", "mic"},
                                              {"suggested", {{"isDefault", true}, {"name", "Built-in Mic"}}}}));
}

TEST(DeviceReconcile, RestoredEventsAreDeduplicated) {
  const Instant t = Clock::now();
  struct Case {
    const char* what;
    std::optional<std::string> first, second;
    std::chrono::milliseconds gap;
    bool was_down;
    bool reported;
  };
  // The same device is reported again from 15 s on, another device from 2 s on, with the limit
  // itself included. Two unknown devices count as the same one. An earlier outage skips both
  // limits, and a negative gap counts as no time passed.
  const Case cases[] = {
      {"same device 10 s later", "A", "A", 10s, false, false},
      {"same device 14.9 s later", "A", "A", 14900ms, false, false},
      {"same device 15 s later", "A", "A", 15s, false, true},
      {"other device 1.5 s later", "A", "B", 1500ms, false, false},
      {"other device 2 s later", "A", "B", 2s, false, true},
      {"after an outage", "A", "A", 1s, true, true},
      {"unknown devices", std::nullopt, std::nullopt, 3s, false, false},
      {"clock went back", "A", "A", -5s, false, false},
  };
  for (const auto& c : cases) {
    ReconcileState s;
    // The first call on a fresh state reports and stores the device and time that the second call
    // is measured against.
    EXPECT_TRUE(rec::should_report_restored(s, c.first, false, t));
    EXPECT_EQ(rec::should_report_restored(s, c.second, c.was_down, t + c.gap), c.reported) << c.what;
  }
  ReconcileState s;
  EXPECT_TRUE(rec::should_warn_monitor(s, "A"));
  EXPECT_FALSE(rec::should_warn_monitor(s, "A"));
  // Only the latest device is remembered. An unknown device replaces "A", so the next "A" warns
  // again.
  EXPECT_TRUE(rec::should_warn_monitor(s, std::nullopt));
  EXPECT_TRUE(rec::should_warn_monitor(s, "A"));
}

// Both cables are added ahead of the physical microphones, so a suggestion that ignored the device
// kind would pick one of them.
TEST(DeviceReconcile, SuggestionsPreferAPhysicalDefault) {
  auto host = std::make_shared<pa::FakeHost>();
  host->add_device(input("cable", std::string(pa::kCableName)));
  host->add_device(input("vb", "VB Cable Output"));
  host->add_device(input("usb", "USB Mic"));
  host->add_device(input("builtin", "Built-in Mic"));
  const auto view = view_of(host);
  host->set_defaults("builtin", "");
  EXPECT_EQ(rec::suggest_microphone(view, std::nullopt), (SuggestedDevice{"Built-in Mic", true}));
  // The second argument is the device to leave out, matched without regard to case. With the
  // default gone, the first other physical input is taken.
  EXPECT_EQ(rec::suggest_microphone(view, "BUILT-IN MIC"), (SuggestedDevice{"USB Mic", false}));
  // A default that is not physical gets no preference. With USB Mic left out as well, the built-in
  // microphone remains and is not marked as default.
  host->set_defaults("cable", "");
  EXPECT_EQ(rec::suggest_microphone(view, "usb mic"), (SuggestedDevice{"Built-in Mic", false}));
  // No device is left out here, so the first physical input in the listing is chosen.
  EXPECT_EQ(rec::suggest_for_reason(view, "mic", "self_loop"), (SuggestedDevice{"USB Mic", false}));
  // A plain error gets no suggestion, since another microphone need not help. The desktop stream
  // gets none here even for a reason that would earn one for the microphone.
  EXPECT_EQ(rec::suggest_for_reason(view, "mic", "error"), std::nullopt);
  EXPECT_EQ(rec::suggest_for_reason(view, "desktop", "no_microphone"), std::nullopt);
}

}  // namespace
}  // namespace kavrel::audio::devices
