// The audio capture thread on the scripted host: its start result and events,
// the commands it answers, device reconcile and the microphone diagnosis.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/audio/capture/audio_thread.h"
#include "platform/audio/fake_host.h"
#include "tests/engine/audio/capture/fake_devices.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::audio::capture {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::CapturedLog;

// Keeps the events in the order they were sent. The audio thread emits while the test reads, so
// both sides take the lock.
class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(name), payload);
  }
  std::vector<std::pair<std::string, json::Value>> events() const {
    // The result is a copy made under the lock, so a test can index it while further events
    // arrive.
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// Records what the thread asks of device reconcile.
struct ReconcileLog {
  // Guards the fields below, which the audio thread writes and the test reads. The log is shared
  // because the reconcile object itself belongs to the audio thread.
  std::mutex m;
  int changes = 0;
  int runs = 0;
  std::vector<std::pair<CaptureStream, bool>> switches;
};

class RecordingReconcile final : public DeviceReconcile {
 public:
  explicit RecordingReconcile(std::shared_ptr<ReconcileLog> log) : log_(std::move(log)) {}
  void on_device_change(Clock::time_point recheck_by) override {
    std::lock_guard lock(log_->m);
    ++log_->changes;
    // The time is read after the deadline was chosen, so a deadline set up to 600 ms ahead passes
    // however late this call comes.
    EXPECT_LE(recheck_by, Clock::now() + 600ms);
  }
  // Leaves the streams alone, so in these tests a reconcile pass cannot change which devices are
  // open.
  void run(CaptureStreams&, const DevicePreferences&, host::EventSink*, Clock::time_point) override {
    std::lock_guard lock(log_->m);
    ++log_->runs;
  }
  void switch_result(CaptureStream stream, bool failed) override {
    std::lock_guard lock(log_->m);
    log_->switches.emplace_back(stream, failed);
  }

 private:
  std::shared_ptr<ReconcileLog> log_;
};

// Runs run_audio_thread on a thread of its own over a fake host. Tests act through the returned
// handle or by changing the host, then wait for the outcome in the sink, the reconcile log or the
// host's open streams.
class AudioThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<pa::FakeHost>();
    input("mic1", "USB Microphone");
    input("mix", "Stereo Mix");
    input(std::string(pa::kCableSourceId), std::string(pa::kCableName));
    test::add_locked_input(*host_);
    test::add_output(*host_, "speakers", "Speakers");
    // A start without a preferred microphone falls back on these defaults, and the desktop capture
    // follows the default output.
    host_->set_defaults("mic1", "speakers");
  }
  void TearDown() override {
    // The flag must be set before the join, or the join would wait for a thread nobody told to
    // end. A test may have joined already, hence the check; a thread still joinable when destroyed
    // would terminate the process.
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  void input(std::string id, std::string name) {
    test::add_input(*host_, std::move(id), std::move(name), {1, 16000, pa::SampleFormat::F32, std::nullopt});
  }

  // Starts the thread and waits for its start result.
  StartReply start(bool mic, bool desktop, DevicePreferences prefs = {}) {
    auto promise = std::make_shared<std::promise<StartReply>>();
    auto future = promise->get_future();
    AudioThreadInput in;
    in.reply = [promise](StartReply r) {
      // A promise takes one value, so a second reply from the thread would throw here.
      promise->set_value(std::move(r));
      return true;
    };
    in.mic_enabled = mic;
    in.desktop_enabled = desktop;
    in.preferences = std::move(prefs);
    in.emitter = sink_;
    in.stop = stop_;
    in.device_layer = host_;
    // A short tick lets the thread see commands and device changes well within the waits of the
    // tests.
    in.tick = 5ms;
    in.services.make_reconcile = [log = reconcile_](bool, bool, DeviceReconcile::Clock::time_point) {
      return std::make_unique<RecordingReconcile>(log);
    };
    in.services.suggest_for_reason = [](std::string_view, std::string_view reason) {
      // Only these two reasons get a suggestion; the others give null, so a test can tell that the
      // reason was handed to this service.
      return reason == "self_loop" || reason == "no_microphone" ? json::Value{{"name", "USB Microphone"}}
                                                                : json::Value(nullptr);
    };
    in.services.diagnose = [this](const MicDiagnosis& d) {
      // Counted before the wait below, so a test can see that a diagnosis is running while it is
      // held there. A second request then meets one that has not finished.
      diagnoses_.fetch_add(1);
      EXPECT_EQ(d.device, "USB Microphone");
      while (!release_diagnosis_.load() && !d.stop->load()) std::this_thread::sleep_for(1ms);
    };
    // The lambda is mutable so that its copy of the input can be moved on into the thread's
    // function.
    thread_ = std::thread([in = std::move(in)]() mutable { run_audio_thread(std::move(in)); });
    // Blocks until the thread has replied, so events sent before the reply are in the sink when
    // start() returns.
    return future.get();
  }

  template <class F>
  bool eventually(F&& f) {
    // Up to 400 tries 5 ms apart, about 2 s, before the condition counts as not met.
    for (int i = 0; i < 400; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<pa::FakeHost> host_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ReconcileLog> reconcile_ = std::make_shared<ReconcileLog>();
  std::atomic<int> diagnoses_{0};
  std::atomic<bool> release_diagnosis_{false};
  std::thread thread_;
};

TEST_F(AudioThreadTest, NothingStartsEndsWithTheMicrophonesError) {
  auto reply = start(true, false, {std::string("Locked Microphone"), std::nullopt});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Microphone access denied by the operating system"));
  // Joined without setting the stop flag: with no stream running the thread has to end by itself,
  // or the test would hang here.
  thread_.join();
  // The failure is told in the reply alone, not a second time as an event.
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_TRUE(host_->open_streams("locked").empty());
}

// The desktop starts in both cases, so the start succeeds and the microphone's failure comes as an
// event instead. In the second case the default input is "Stereo Mix", which is not accepted as a
// microphone when none was chosen.
TEST_F(AudioThreadTest, FailedStreamIsReportedOnceWithItsReason) {
  const struct {
    std::optional<std::string> mic;
    const char* default_input;
    const char* reason;
    bool suggested;
  } cases[] = {
      {std::string("Locked Microphone"), "mic1", "access_denied", false},
      {std::nullopt, "mix", "no_microphone", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    sink_ = std::make_shared<RecordingSink>();
    // The case before left the flag set, which would tell the new thread to stop. The new sink
    // likewise keeps the count of one event true for each case.
    stop_->store(false);
    host_->set_defaults(c.default_input, "speakers");
    auto reply = start(true, true, {c.mic, std::nullopt});
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->mic_running);
    EXPECT_TRUE(reply->desktop_running);
    // Read without waiting, so the event has to be sent before the start reply.
    auto events = sink_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "audio-stream-unavailable");
    EXPECT_EQ(events[0].second["stream"], "mic");
    EXPECT_EQ(events[0].second["reason"], c.reason);
    EXPECT_EQ(events[0].second["suggested"].is_null(), !c.suggested);
    stop_->store(true);
    thread_.join();
    // After the join the desktop capture must be closed too, so the next case begins with no
    // stream open.
    EXPECT_TRUE(host_->open_streams("speakers.monitor").empty());
  }
}

// The desktop lane's stream fails with the sound server gone: the host hears once that the lane
// records nothing for want of the sound server; once the server answers again the capture opens
// again and the host hears that the lane records.
TEST_F(AudioThreadTest, TheDesktopLaneSaysTheSoundServerWentAndRecordsAgainOnceItIsBack) {
  auto reply = start(false, true);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->desktop_running);
  // Gives the payloads of the events with this name, oldest first.
  const auto named = [&](std::string_view name) {
    std::vector<json::Value> out;
    for (const auto& [event, payload] : sink_->events())
      if (event == name) out.push_back(payload);
    return out;
  };
  // Waits up to 20 s, against about 2 s in eventually().
  const auto within = [](auto&& done) {
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (done()) return true;
    return false;
  };
  const pa::LayerError gone{pa::LayerError::Kind::BackendUnavailable, "cannot reach the sound server: Connection refused"};
  // The listing fails before the stream does, so the thread finds the server unreachable when it
  // looks into the stream's error. The other way round, it could reopen the capture in between.
  host_->fail_listing(gone);
  host_->fail_streams("speakers.monitor", {pa::LayerError::Kind::BackendUnavailable, "Connection terminated"});
  ASSERT_TRUE(within([&] { return !named("audio-stream-unavailable").empty(); })) << sink_->events().size();
  // The message is the listing's error, not the "Connection terminated" of the stream itself.
  EXPECT_EQ(named("audio-stream-unavailable")[0],
            (json::Value{{"message", "cannot reach the sound server: Connection refused"},
                         {"reason", "no_sound_server"},
                         {"stream", "desktop"}}));
  EXPECT_TRUE(named("audio-stream-restored").empty());

  // No error set means that listing works again; the test does nothing else to bring the capture
  // back.
  host_->fail_listing(std::nullopt);
  ASSERT_TRUE(within([&] { return !named("audio-stream-restored").empty(); })) << sink_->events().size();
  // Still one, so the time without a server brought no repeated notices.
  EXPECT_EQ(named("audio-stream-unavailable").size(), 1u);
  EXPECT_EQ(named("audio-stream-restored")[0]["stream"], "desktop");
  EXPECT_EQ(named("audio-stream-restored")[0]["wasDown"], true);
  EXPECT_TRUE(within([&] { return host_->open_streams("speakers.monitor").size() == 1; }));
  EXPECT_EQ(reply->handle.output_device_name->get(), host_->default_output_monitor()->name());
}

TEST_F(AudioThreadTest, SwitchCommandsAndTheirFailures) {
  auto reply = start(true, true);
  ASSERT_TRUE(reply);
  const auto& handle = reply->handle;
  // True only says that the command was taken; whether the switch worked is told later by an
  // event, so each step waits for one.
  ASSERT_TRUE(handle.request_mic_switch(std::string(pa::kCableName)));
  ASSERT_TRUE(eventually([&] { return !sink_->events().empty(); }));
  auto events = sink_->events();
  EXPECT_EQ(events[0].first, "audio-device-switch-error");
  EXPECT_EQ(events[0].second["reason"], "self_loop");
  EXPECT_EQ(events[0].second["suggested"]["name"], "USB Microphone");
  EXPECT_EQ(host_->open_streams("mic1").size(), 1u);  // the previous microphone keeps running

  ASSERT_TRUE(handle.request_mic_switch(std::string("Stereo Mix")));
  // Events add up over the test, one for each switch, so a count of two means that the second
  // command has been answered.
  ASSERT_TRUE(eventually([&] { return sink_->events().size() == 2; }));
  EXPECT_EQ(sink_->events()[1].first, "audio-monitor-device-warning");
  EXPECT_EQ(sink_->events()[1].second["device"], "Stereo Mix");
  EXPECT_EQ(host_->open_streams("mix").size(), 1u);

  // The desktop is always the default output's monitor: a switch fails and the capture stays.
  ASSERT_TRUE(handle.request_desktop_switch(std::string("Speakers")));
  ASSERT_TRUE(eventually([&] { return sink_->events().size() == 3; }));
  EXPECT_EQ(sink_->events()[2].first, "audio-device-switch-error");
  EXPECT_EQ(sink_->events()[2].second["stream"], "desktop");
  EXPECT_EQ(sink_->events()[2].second["error"], "Desktop audio device switching not supported on this platform");
  EXPECT_EQ(host_->open_streams("speakers.monitor").size(), 1u);
  // The result may reach reconcile after the event is out, so it is waited for separately.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(reconcile_->m);
    return reconcile_->switches.size() == 3;
  }));
  // Held to the end of the test body and released before TearDown joins the thread, which may
  // itself need this lock.
  std::lock_guard lock(reconcile_->m);
  // The flag means failed: the cable is refused, "Stereo Mix" is taken with a warning, and the
  // desktop switch is refused.
  EXPECT_EQ(reconcile_->switches[0], std::make_pair(CaptureStream::Mic, true));
  EXPECT_EQ(reconcile_->switches[1], std::make_pair(CaptureStream::Mic, false));
  EXPECT_EQ(reconcile_->switches[2], std::make_pair(CaptureStream::Desktop, true));
}

// A desktop device chosen at start cannot be honoured; the default output's monitor is
// captured instead of reporting a running stream that records nothing.
TEST_F(AudioThreadTest, ADesktopPreferenceCapturesTheDefaultOutput) {
  // Made before the start, because the warning is logged while the streams are being opened.
  CapturedLog log(log::Level::warn);
  auto reply = start(false, true, {std::nullopt, std::string("Headphones")});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->desktop_running);
  EXPECT_EQ(host_->open_streams("speakers.monitor").size(), 1u);
  EXPECT_EQ(reply->handle.output_device_name->get(), "Monitor of Speakers");
  EXPECT_TRUE(log.contains("Desktop audio device switching not supported on this platform"));
}

TEST_F(AudioThreadTest, DeviceChangeReachesReconcile) {
  ASSERT_TRUE(start(true, false));
  // Waits for a first reconcile pass, so the microphone added next comes as a change and not as
  // part of the devices found at the start.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(reconcile_->m);
    return reconcile_->runs > 0;
  }));
  input("mic3", "Another Microphone");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(reconcile_->m);
    return reconcile_->changes == 1;
  }));
}

TEST_F(AudioThreadTest, OneDiagnosisAtATimeAndDesktopElsewhereNotice) {
  auto reply = start(true, false);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->handle.send_command(DiagnoseSilentMicrophone{}));
  // A different command from the one before, yet both share the one diagnosis that may run at a
  // time.
  ASSERT_TRUE(reply->handle.send_command(DiagnoseMicrophone{}));
  ASSERT_TRUE(reply->handle.send_command(DesktopOutputSilent{"Headphones", false}));
  // The notice belongs to the command sent last, so once it is here both diagnosis requests have
  // been handled.
  ASSERT_TRUE(eventually([&] { return !sink_->events().empty(); }));
  // The commands were handled in order; the one diagnosis thread may still be starting.
  ASSERT_TRUE(eventually([&] { return diagnoses_.load() >= 1; }));
  // The first diagnosis is still held by release_diagnosis_, so a second one could not have had
  // its turn after it.
  EXPECT_EQ(diagnoses_.load(), 1);
  const auto notice = sink_->events()[0].second;
  EXPECT_EQ(notice["id"], "desktop-audio-elsewhere");
  EXPECT_EQ(notice["dismissAfterMs"], 15000);
  EXPECT_EQ(notice["audioFix"]["device"], "Headphones");
  EXPECT_EQ(notice["audioFix"]["isDefault"], false);
  // Lets the held diagnosis return before TearDown stops the audio thread.
  release_diagnosis_.store(true);
}

}  // namespace
}  // namespace kavrel::audio::capture
