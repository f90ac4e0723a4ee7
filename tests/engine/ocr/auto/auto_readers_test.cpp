// The readers of a run on a real runtime, with readers that answer when the
// test lets them: a held-up primary raced by the CPU reader and the CPU
// preference that follows, a failing CPU reader put aside for the run, a read
// begun on the CPU read again on the primary, a failing primary that ends the
// run, the "recognizing" phase from the second read on, and the drain at the
// run's end. Every frame ends reported to the host exactly once.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "engine/ocr/auto/readers.h"
#include "engine/ocr/recognition/engine.h"
#include "engine/ocr/frame/frame_chat.h"
#include "tests/engine/ocr/auto_recording_host.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/fresh_process.h"

namespace kavrel::auto_ocr {
namespace {

using std::chrono::milliseconds;
using testing::EventRecorder;
using testing::RecordingOcrHost;

runtime::Runtime& readers_runtime() {
  static const std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "auto-ocr-readers-test";
    options.worker_threads = 2;
    auto created = runtime::Runtime::create(std::move(options));
    if (!created) throw std::runtime_error("cannot create the test runtime");
    return std::move(*created);
  }();
  return *rt;
}

// Answers each read with the next scripted answer ("!text" fails with text), once let through;
// `open` lets every read through at once.
class ScriptedReader final : public ocr::OcrReader {
 public:
  explicit ScriptedReader(std::vector<std::string> answers, bool open = true)
      : answers_(answers.begin(), answers.end()), open_(open) {}
  std::expected<ocr::OcrResult, std::string> read(const ocr::RgbView&) override {
    std::unique_lock lock(m_);
    started_ += 1;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || passes_ > 0; });
    if (!open_) passes_ -= 1;
    std::string answer = answers_.empty() ? std::string("later") : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    if (answer.starts_with('!')) return std::unexpected(answer.substr(1));
    ocr::OcrResult r;
    r.lines.push_back(ocr::OcrLine{answer, std::nullopt, 0.75F});
    r.text = answer;
    r.avg_confidence = 0.75F;
    r.model_version = "scripted";
    return r;
  }
  void let_through() {
    std::lock_guard lock(m_);
    passes_ += 1;
    cv_.notify_all();
  }
  int started() const {
    std::lock_guard lock(m_);
    return started_;
  }
  bool wait_started(int n) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= n; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<std::string> answers_;
  bool open_;
  int passes_ = 0;
  int started_ = 0;
};

class AutoOcrReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    status_->sink().set(sink_);
    state_.session_id = "run-1";
    state_.models = ocr::OcrModelPaths{"/models", std::nullopt, std::nullopt};
  }
  void TearDown() override {
    // Let every held read end so that no task outlives the test's readers.
    for (auto* r : {primary_.get(), cpu_.get()})
      if (r)
        for (int i = 0; i < 8; ++i) r->let_through();
  }

  // The CPU reader stands in only while text detection is not on the CPU, and the process keeps
  // where the last detector it opened landed: after another test of this program opened one on the
  // CPU (a repeated run), `body` runs in a fresh start of the program instead.
  template <class Body>
  void with_detection_off_the_cpu(Body body) {
    if (!ocr::engine::detection_on_cpu()) {
      body();
      return;
    }
    kavrel::testing::expect_in_fresh_process([&] {
      ASSERT_FALSE(ocr::engine::detection_on_cpu());
      body();
    });
  }

  FrameReaders& make(std::shared_ptr<ScriptedReader> primary, std::shared_ptr<ScriptedReader> cpu) {
    primary_ = std::move(primary);
    cpu_ = std::move(cpu);
    ReaderSlot slot;
    slot.reader = primary_;
    std::function<std::shared_ptr<ocr::OcrService>()> no_service;
    readers_ = std::make_unique<FrameReaders>(status_, host_, readers_runtime(), wake_, ops::AutoOcrOutput::App,
                                              std::vector<std::string>{"en"}, std::move(slot), no_service,
                                              nullptr);
    if (cpu_) readers_->set_cpu_reader(cpu_);
    readers_->set_times(ReaderTimes{milliseconds(30), milliseconds(30), std::chrono::seconds(60)});
    return *readers_;
  }

  void push(std::uint32_t tick) {
    CapturedFrame frame;
    AreaImage image;
    image.width = 4;
    image.height = 2;
    image.rgb.assign(4 * 2 * 3, static_cast<std::uint8_t>(tick));
    frame.image = std::make_shared<const AreaImage>(std::move(image));
    frame.started = RunClock::now();
    frame.tick = tick;
    readers_->enqueue(state_, FrameRecord::start(state_.session_id, records::ScreenRect{0, 0, 100, 100}, ops::CaptureBackend::X11),
                      std::move(frame));
  }

  // Runs the readers as the run loop does until a step happened; its value.
  std::optional<std::string> step() {
    for (int i = 0; i < 6000; ++i) {
      if (auto done = readers_->poll(state_)) return *done;
      (void)wake_.wait(milliseconds(10));
    }
    ADD_FAILURE() << "the readers never moved";
    return "stuck";
  }
  // Steps until the frame being read is done.
  std::optional<std::string> read_through() {
    std::optional<std::string> value;
    while (readers_->reading() && !value) value = step();
    return value;
  }
  std::size_t recognized() const {
    std::size_t n = 0;
    for (const auto& f : host_.frames()) n += !f.at("recognized").is_null();
    return n;
  }

  RecordingOcrHost host_;
  std::shared_ptr<EventRecorder> sink_ = std::make_shared<EventRecorder>();
  std::shared_ptr<AutoOcrState> status_ = std::make_shared<AutoOcrState>();
  runtime::Notify wake_;
  RunState state_;
  std::shared_ptr<ScriptedReader> primary_, cpu_;
  std::unique_ptr<FrameReaders> readers_;
};

TEST_F(AutoOcrReaders, AHeldUpPrimaryIsRacedAndTheCpuKeepsTheReadsAfterItWins) {
  with_detection_off_the_cpu([&] {
    kavrel::testing::CapturedLog log(log::Level::info);
    FrameReaders& readers = make(std::make_shared<ScriptedReader>(std::vector<std::string>{"late"}, false),
                                 std::make_shared<ScriptedReader>(std::vector<std::string>{"first", "second"}));
    push(1);
    readers.begin_read(state_);
    ASSERT_TRUE(primary_->wait_started(1));
    EXPECT_EQ(step(), std::nullopt);  // the CPU read starts beside the held-up primary
    EXPECT_TRUE(log.contains("[Auto OCR] the primary reader is held up; reading this frame on the CPU too"));
    EXPECT_EQ(read_through(), std::nullopt);
    EXPECT_TRUE(log.contains("[Auto OCR] the CPU reader read the frame first; reading on the CPU for now"));
    ASSERT_EQ(host_.frames().size(), 1u);
    EXPECT_EQ(host_.frames()[0].at("lines_detected"), 1);
    EXPECT_TRUE(state_.first_frame_read);
    EXPECT_TRUE(readers.cpu_preferred(RunClock::now()));

    // The next frame starts on the CPU; the primary is not asked again.
    push(2);
    readers.begin_read(state_);
    EXPECT_EQ(read_through(), std::nullopt);
    EXPECT_EQ(cpu_->started(), 2);
    EXPECT_EQ(primary_->started(), 1);
    EXPECT_EQ(recognized(), 2u);

    // The held-up primary's late end is logged, once, and changes nothing.
    primary_->let_through();
    for (int i = 0; i < 6000 && !log.contains("[Auto OCR] the held-up primary read finished"); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(log.contains("[Auto OCR] the held-up primary read finished"));
    EXPECT_EQ(host_.frames().size(), 2u);
  });
}

TEST_F(AutoOcrReaders, AFailingCpuReaderIsPutAsideForTheRun) {
  with_detection_off_the_cpu([&] {
    kavrel::testing::CapturedLog log(log::Level::info);
    FrameReaders& readers = make(std::make_shared<ScriptedReader>(std::vector<std::string>{"one", "two"}, false),
                                 std::make_shared<ScriptedReader>(std::vector<std::string>{"!no device"}));
    push(1);
    readers.begin_read(state_);
    EXPECT_EQ(step(), std::nullopt);  // held up: the CPU reads too
    EXPECT_EQ(step(), std::nullopt);  // and fails: the primary's read decides
    EXPECT_TRUE(readers.cpu_disabled());
    EXPECT_TRUE(log.contains("[Auto OCR] a read failed; waiting for the other"));
    primary_->let_through();
    EXPECT_EQ(read_through(), std::nullopt);
    EXPECT_EQ(recognized(), 1u);

    // Held up again: no CPU read any more.
    push(2);
    readers.begin_read(state_);
    EXPECT_FALSE(readers.held_up_deadline(state_));
    primary_->let_through();
    EXPECT_EQ(read_through(), std::nullopt);
    EXPECT_EQ(cpu_->started(), 1);
    std::size_t failed = 0;
    for (const auto& line : log.snapshot())
      failed += line.find("[Auto OCR] the CPU reader failed; reading on the primary reader only") != std::string::npos;
    EXPECT_EQ(failed, 1u);
  });
}

TEST_F(AutoOcrReaders, AReadBegunOnTheCpuThatFailsIsReadAgainOnThePrimary) {
  with_detection_off_the_cpu([&] {
    FrameReaders& readers = make(std::make_shared<ScriptedReader>(std::vector<std::string>{"held", "again"}, false),
                                 std::make_shared<ScriptedReader>(std::vector<std::string>{"won", "!broken"}));
    push(1);
    readers.begin_read(state_);
    EXPECT_EQ(read_through(), std::nullopt);  // the CPU wins the race
    primary_->let_through();                  // the held-up read ends in the background
    push(2);
    readers.begin_read(state_);               // begun on the CPU, which fails
    EXPECT_EQ(step(), std::nullopt);
    EXPECT_TRUE(readers.reading());
    EXPECT_TRUE(primary_->wait_started(2));
    primary_->let_through();
    EXPECT_EQ(read_through(), std::nullopt);
    EXPECT_EQ(recognized(), 2u);
    EXPECT_TRUE(readers.cpu_disabled());
    EXPECT_FALSE(readers.cpu_preferred(RunClock::now()));
  });
}

TEST_F(AutoOcrReaders, AFailingPrimaryAloneEndsTheRunWithItsError) {
  FrameReaders& readers = make(std::make_shared<ScriptedReader>(std::vector<std::string>{"!models not found"}),
                               nullptr);
  // The lines held back go out with the frame given up, before it is reported.
  std::vector<std::size_t> flushed;
  state_.typing_held = true;
  state_.flush_held = [&](RunState&, FrameRecord&) { flushed.push_back(host_.frames().size()); };
  push(1);
  readers.begin_read(state_);
  EXPECT_EQ(read_through(), "models not found");
  ASSERT_EQ(host_.frames().size(), 1u);
  EXPECT_TRUE(host_.frames()[0].at("recognized").is_null());
  EXPECT_FALSE(readers.reading());
  EXPECT_EQ(flushed, std::vector<std::size_t>{0});
  EXPECT_FALSE(state_.typing_held);
}

TEST_F(AutoOcrReaders, OnlyLaterReadsOfTheRunningSessionShowRecognizing) {
  FrameReaders& readers = make(std::make_shared<ScriptedReader>(std::vector<std::string>{"a", "b", "c"}), nullptr);
  status_->with_status([](Status& s) {
    s.running = true;
    s.session_id = "run-1";
    s.phase = "preparing";
  });
  auto phases = [&] {
    std::vector<std::string> out;
    for (const auto& e : sink_->named("auto-ocr-update")) out.push_back(e.at("phase"));
    return out;
  };
  push(1);
  readers.begin_read(state_);
  EXPECT_EQ(read_through(), std::nullopt);
  EXPECT_TRUE(phases().empty());
  push(2);
  readers.begin_read(state_);
  EXPECT_EQ(read_through(), std::nullopt);
  EXPECT_EQ(phases(), (std::vector<std::string>{"recognizing"}));
  // Another session's status is left alone.
  status_->with_status([](Status& s) { s.session_id = "run-2"; });
  push(3);
  readers.begin_read(state_);
  EXPECT_EQ(read_through(), std::nullopt);
  EXPECT_EQ(phases().size(), 1u);
}

TEST_F(AutoOcrReaders, TheDrainFinishesTheFrameBeingReadAndTheWaitingOnes) {
  FrameReaders& readers = make(std::make_shared<ScriptedReader>(std::vector<std::string>{"x"}, false), nullptr);
  push(1);
  readers.begin_read(state_);
  push(2);
  push(3);
  EXPECT_EQ(readers.waiting(), 2u);
  readers.drain(state_);
  EXPECT_EQ(host_.frames().size(), 3u);
  EXPECT_EQ(recognized(), 0u);
  EXPECT_FALSE(readers.reading());
  EXPECT_EQ(readers.waiting(), 0u);
  EXPECT_EQ(readers.queue().bytes(), 0u);
  // The drained read still runs: the readers are not idle until it ends, so the run's end can
  // wait for it.
  ASSERT_TRUE(primary_->wait_started(1));
  EXPECT_FALSE(readers.idle());
  // The drained read's late end reports nothing more.
  primary_->let_through();
  for (int i = 0; i < 6000 && !readers.idle(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(readers.idle());
  EXPECT_FALSE(readers.poll(state_));
  EXPECT_EQ(host_.frames().size(), 3u);
}

}  // namespace
}  // namespace kavrel::auto_ocr
