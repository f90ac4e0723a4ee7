// The automatic screen OCR's operations through the real invocation path
// (name and JSON in, JSON out) on an engine whose host is recorded: argument
// rules, the start's checks, the stops, the queries, pause and resume, the
// selection operations this platform refuses, and the game's preset.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "devcloud/translate_routes.h"
#include "engine/engine.h"
#include "tests/support/sherpa/bundled_sherpa.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/inference/ort/onnx_runtime.h"
#include "engine/host/network_monitor.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/platform_refusal.h"
#include "engine/mt/quota_hold.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/ops/handlers/mt_services.h"
#include "engine/host/frame_source.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "engine/ocr/frame/frame_chat.h"
#include "engine/ocr/frame/screen_preset.h"
#include "engine/ocr/auto/models.h"
#include "engine/ocr/auto/notices.h"
#include "engine/ocr/service/service.h"
#include "engine/ops/invoke.h"
#include "engine/resources/resource_manager.h"
#include "tests/engine/ocr/auto_recording_host.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/chat_screens/screen_reader.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/ocr_models/ocr_models.h"

namespace kavrel::ops::auto_ocr_ops {
namespace {

using json::Value;
using auto_ocr::testing::RecordingOcrHost;
using auto_ocr::testing::EventRecorder;

runtime::Runtime& ops_runtime() {
  static const std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "auto-ocr-ops-test";
    options.worker_threads = 2;
    auto created = runtime::Runtime::create(std::move(options));
    if (!created) throw std::runtime_error("cannot create the test runtime");
    return std::move(*created);
  }();
  return *rt;
}

// The process's OCR host: the first one installed stays, so every test shares this one.
RecordingOcrHost& recorded_host() {
  static const std::shared_ptr<RecordingOcrHost> host = [] {
    auto made = std::make_shared<RecordingOcrHost>();
    if (!host::ocr_host::install(made)) throw std::runtime_error("another OCR host is installed");
    return made;
  }();
  return *host;
}

// A host whose capture session is gone at once (as when the display was unplugged).
class GoneFrames final : public host::HostFrameSource {
 public:
  std::optional<host::CapturedFrame> capture(const CaptureRequest&) override {
    host::CapturedFrame f;
    f.frame.status = HostFrameStatus::Gone;
    return f;
  }
  void sample(const OcrSample&) override {}
};

// A host that has no frame to give: the run goes on capturing.
class EmptyFrames final : public host::HostFrameSource {
 public:
  std::optional<host::CapturedFrame> capture(const CaptureRequest&) override {
    host::CapturedFrame f;
    f.frame.status = HostFrameStatus::NoFrame;
    return f;
  }
  void sample(const OcrSample&) override {}
};

// The whole 1280 x 720 display as the host captures it (BGRA), with rendered chat screens drawn
// at (100, 100) in turn, one per capture: over and over, or once each and then the last one
// forever, or once each and then the display gone.
class ChatFrames final : public host::HostFrameSource {
 public:
  enum class After { Cycle, KeepLast, Gone };
  explicit ChatFrames(std::vector<kavrel::testing::chat_screens::Rendered> screens, After after = After::Cycle)
      : after_(after) {
    for (const auto& screen : screens) {
      std::vector<std::uint8_t> bgra(std::size_t{1280} * 720 * 4, 0);
      const auto rgb = screen.rgb();
      for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
          const std::uint8_t* from = &rgb[(std::size_t(y) * screen.width + x) * 3];
          std::uint8_t* to = &bgra[((std::size_t(y) + 100) * 1280 + x + 100) * 4];
          to[0] = from[2];
          to[1] = from[1];
          to[2] = from[0];
          to[3] = 255;
        }
      frames_.push_back(std::move(bgra));
    }
  }
  std::optional<host::CapturedFrame> capture(const CaptureRequest& request) override {
    host::CapturedFrame f;
    f.frame.width = 1280;
    f.frame.height = 720;
    f.frame.stride = 1280 * 4;
    std::lock_guard lock(m_);
    const std::size_t at = next_++;
    if (at >= frames_.size() && after_ == After::Gone) {
      host::CapturedFrame gone;
      gone.frame.status = HostFrameStatus::Gone;
      return gone;
    }
    f.bytes = frames_[after_ == After::Cycle ? at % frames_.size() : std::min(at, frames_.size() - 1)];
    f.frame.keep = keep_ && keep_(request.seq);
    if (f.frame.keep) kept_.push_back(request.seq);
    return f;
  }
  void sample(const OcrSample& sample) override {
    std::lock_guard lock(m_);
    samples_.push_back(sample);
  }

  // Which captures the host keeps for an OCR sample (by their seq); none without it.
  void keep_when(std::function<bool(std::uint64_t)> keep) {
    std::lock_guard lock(m_);
    keep_ = std::move(keep);
  }
  std::vector<std::uint64_t> kept() {
    std::lock_guard lock(m_);
    return kept_;
  }
  std::vector<OcrSample> samples() {
    std::lock_guard lock(m_);
    return samples_;
  }

 private:
  const After after_;
  std::function<bool(std::uint64_t)> keep_;
  std::vector<std::uint64_t> kept_;
  std::vector<OcrSample> samples_;
  std::mutex m_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::size_t next_ = 0;
};

// The model set of this build, installed as the engine's OCR model resource.
class InstalledModels final : public resources::UnavailableResourceManager {
 public:
  std::optional<resources::ResourceRecord> get_resource(std::string_view id) const override {
    if (id != auto_ocr::kPaddleResource) return std::nullopt;
    return resources::ResourceRecord{std::string(id), resources::ResourceState{}, kavrel::test::ocr_model_dir()};
  }
};

Value display_config(std::string output = "popup") {
  return Value{{"monitorIndex", 0},
               {"intervalMs", 400},
               {"targetLanguage", "de"},
               {"translate", true},
               {"output", output},
               {"region", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 100}}},
               {"display",
                {{"index", 0}, {"count", 1}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 720}}}}}};
}

class AutoOcrOps : public ::testing::Test {
 protected:
  void SetUp() override {
    recorded_host().clear();
    engine_ = make_engine(true);
  }
  void TearDown() override { (void)call("ocr.auto.stop", Value{{"reason", "app_exit"}, {"wait_ms", 10000}}); }

  std::shared_ptr<engine::Engine> make_engine(bool host_frames,
                                              std::shared_ptr<host::HostFrameSource> frames = std::make_shared<GoneFrames>(),
                                              bool readers = false) {
    engine::EngineParts parts;
    if (readers) {
      parts.ocr = kavrel::ocr::OcrService::create();
      parts.resources = std::make_shared<InstalledModels>();
    }
    parts.events = sink_;
    parts.options.frame_source_host = host_frames;
    if (host_frames) parts.frame_source = std::move(frames);
    return std::make_shared<engine::Engine>(std::move(parts), ops_runtime());
  }
  OpResult call(std::string name, Value args = nullptr, std::shared_ptr<engine::Engine> engine = nullptr) {
    auto done = ops_runtime().block_on(invoke(engine ? engine : engine_, std::move(name), std::move(args)));
    if (!done) throw std::runtime_error("the operation did not complete");
    return std::move(*done);
  }
  Value ok(std::string name, Value args = nullptr, std::shared_ptr<engine::Engine> engine = nullptr) {
    auto r = call(name, std::move(args), std::move(engine));
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().to_json_text());
    return r ? *r : Value();
  }
  void expect_failure(const OpResult& r, OpErrorCode code, std::string_view message) {
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().code(), code) << r.error().to_json_text();
    EXPECT_EQ(r.error().message(), message);
  }

  std::shared_ptr<EventRecorder> sink_ = std::make_shared<EventRecorder>();
  std::shared_ptr<engine::Engine> engine_;
};

TEST_F(AutoOcrOps, ArgumentsAreCheckedBeforeAnythingChanges) {
  Value no_target = display_config();
  no_target.erase("targetLanguage");
  Value no_display = display_config();
  no_display.erase("display");
  Value wrong_index = display_config();
  wrong_index["monitorIndex"] = 1;
  struct Case {
    std::string name;
    Value args;
    std::string message;  // a part of the message
  };
  const Case cases[] = {
      {"ocr.auto.start", nullptr, "config"},
      {"ocr.auto.start", Value{{"config", no_target}}, "targetLanguage"},
      {"ocr.auto.start", Value{{"config", display_config()}, {"extra", 1}}, "extra"},
      {"ocr.auto.start", Value{{"config", display_config()}, {"continue_run", "yes"}}, "expected a boolean"},
      {"ocr.auto.start", Value::array(), "arguments must be a JSON object, not an array"},
      {"ocr.auto.start", Value{{"config", no_display}},
       "config.display is required when the host captures the frames (frame_source: host)"},
      {"ocr.auto.start", Value{{"config", wrong_index}}, "config.display.index must equal config.monitorIndex"},
      {"ocr.auto.stop", Value{{"reason", "quit"}}, "quit"},
      {"ocr.auto.stop", Value{{"reason", "stopped"}, {"now", true}}, "now"},
      {"ocr.auto.stop", Value{{"reason", "stopped"}, {"wait_ms", 5}}, "wait_ms applies to app_exit only"},
      {"ocr.auto.stop", Value{{"wait_ms", 5}}, "wait_ms applies to app_exit only"},
      {"ocr.auto.status", Value{{"x", 1}}, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    const auto r = call(c.name, c.args);
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().code(), OpErrorCode::InvalidArgs);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(ok("ocr.auto.snapshot").at("version"), 0);
  EXPECT_TRUE(recorded_host().calls().empty());
}

TEST_F(AutoOcrOps, AnEngineWithoutHostFramesRefusesToStart) {
  auto engine = make_engine(false);
  Value no_display = display_config();
  no_display.erase("display");  // only the run itself looks for it here
  expect_failure(call("ocr.auto.start", Value{{"config", no_display}}, engine), OpErrorCode::Engine,
                 "Automatic screen OCR is currently available on Windows");
  // The failure shows in the status: phase "error", then the error recorded.
  const auto updates = sink_->named("auto-ocr-update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].at("phase"), "error");
  EXPECT_EQ(updates[0].at("version"), 1);
  EXPECT_EQ(updates[1].at("version"), 2);
  const Value after = ok("ocr.auto.snapshot", nullptr, engine);
  EXPECT_EQ(after.at("phase"), "error");
  EXPECT_EQ(after.at("error"), "Automatic screen OCR is currently available on Windows");
}

TEST_F(AutoOcrOps, ASessionWhoseDisplayIsGoneEndsWithDisplayChanged) {
  Value config = display_config();
  config["notAKey"] = true;  // ignored inside the configuration
  const Value started = ok("screen.start", Value{{"config", config}, {"suppress_overlay", nullptr}});
  EXPECT_EQ(started.at("phase"), "preparing");
  EXPECT_EQ(started.at("running"), true);
  EXPECT_EQ(started.at("config").at("intervalMs"), 1000);
  const std::string session = started.at("sessionId");

  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_EQ(sink_->named("auto-ocr-stopped").at(0), (Value{{"sessionId", session}, {"reason", "display_changed"}}));
  const Value after = ok("ocr.auto.snapshot");
  EXPECT_EQ(after.at("phase"), "error");
  EXPECT_EQ(after.at("running"), false);
  EXPECT_EQ(after.at("error"), "OCR display is no longer available; select it again");
  const auto calls = recorded_host().calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare_output", "started", "display", "frame", "ended"}));
  // The one frame, reported with what its capture gave.
  const Value frame = recorded_host().frames().at(0);
  EXPECT_EQ(frame.at("session_id"), session);
  EXPECT_EQ(frame.at("capture"), "unavailable");
  EXPECT_EQ(frame.at("monitor"), (Value{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 720}}));
  EXPECT_EQ(frame.at("recognized"), nullptr);
}

TEST_F(AutoOcrOps, StopsForEachReason) {
  // No session: the version still grows, the last session's id stays.
  const Value first = ok("ocr.auto.stop");
  EXPECT_EQ(first.at("phase"), "idle");
  EXPECT_EQ(first.at("version"), 1);
  EXPECT_EQ(ok("ocr.auto.stop", Value{{"reason", "stopped"}, {"wait_ms", nullptr}}).at("version"), 2);
  EXPECT_EQ(sink_->named("auto-ocr-update").size(), 2u);

  // The exit stop without a session changes nothing.
  EXPECT_EQ(ok("ocr.auto.stop", Value{{"reason", "app_exit"}, {"wait_ms", 60000}}).at("version"), 2);

  // A popup closed ends a run shown in the popup, not one shown in the application.
  // (Each session ends by itself at its first capture, the host's session being gone: wait for that.)
  ok("ocr.auto.start", Value{{"config", display_config("app")}});
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  const std::uint64_t app_version = ok("ocr.auto.snapshot").at("version");
  EXPECT_EQ(ok("ocr.auto.stop", Value{{"reason", "popup_closed"}}).at("version"), app_version);
  ok("ocr.auto.start", Value{{"config", display_config("popup")}});
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 2));
  const std::uint64_t popup_version = ok("ocr.auto.snapshot").at("version");
  EXPECT_EQ(ok("ocr.auto.stop", Value{{"reason", "popup_closed"}}).at("version"), popup_version + 1);
}

TEST_F(AutoOcrOps, QueriesAnswerFromTheStateAndTheHost) {
  const Value status = ok("screen.status");
  EXPECT_EQ(status, (Value{{"running", false}, {"phase", "idle"}, {"session_id", nullptr}, {"version", 0},
                           {"selection", nullptr}}));

  recorded_host().displays = {{7, "A", kavrel::records::ScreenRect{0, 0, 1920, 1080}, 2.0},
                              {9, "B", kavrel::records::ScreenRect{1920, 0, 1280, 1024}, 1.0}};
  const Value monitors = ok("ocr.auto.monitors");
  ASSERT_EQ(monitors.size(), 3u);
  EXPECT_EQ(monitors[0].at("index"), 0);  // numbered by position
  EXPECT_EQ(monitors[1].at("index"), 1);
  EXPECT_EQ(monitors[2].at("index"), 2);
  EXPECT_EQ(monitors[2].at("bounds"), (Value{{"x", 0}, {"y", 0}, {"width", 3200}, {"height", 1080}}));
  EXPECT_TRUE(monitors[2].at("name").get<std::string>().starts_with("__kavrel_all_displays__A:"));

  EXPECT_EQ(ok("ocr.auto.screen_previews"), Value::array());
  EXPECT_EQ(ok("ocr.auto.foreground_game"), Value(nullptr));
  EXPECT_EQ(ok("ocr.auto.preset"), Value(nullptr));
}

TEST_F(AutoOcrOps, ShutdownStopsTheRunAndRepliesWithItsStatus) {
  const Value idle = ok("sdk.shutdown", Value{{"wait_ms", 1000}});
  EXPECT_EQ(idle.at("screen_translation").at("phase"), "idle");
  EXPECT_EQ(idle.at("screen_translation").at("version"), 0);  // nothing was running

  const Value started = ok("ocr.auto.start", Value{{"config", display_config()}});
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  const Value after = ok("sdk.shutdown");
  EXPECT_EQ(after.at("screen_translation").at("sessionId"), started.at("sessionId"));
  EXPECT_EQ(after.at("screen_translation").at("running"), false);
}

TEST_F(AutoOcrOps, ASessionEndsWithItsEngine) {
  auto engine = make_engine(true, std::make_shared<EmptyFrames>());
  const auto started = call("ocr.auto.start", Value{{"config", display_config()}}, engine);
  ASSERT_TRUE(started.has_value()) << started.error().to_json_text();
  engine.reset();
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_EQ(sink_->named("auto-ocr-stopped").at(0), (Value{{"sessionId", started->at("sessionId")}, {"reason", "app_exit"}}));
}

// Two chat screens of the same size, drawn at test time.
std::vector<kavrel::testing::chat_screens::Rendered> chat_pair(const std::filesystem::path& dir) {
  namespace cs = kavrel::testing::chat_screens;
  std::vector<cs::Rendered> out;
  for (const auto& screen : {cs::plain_screen("chat-a", {"[12:01] Mira: meet me at the north gate",
                                                          "[12:02] Toma: ready when you are"},
                                              cs::Backdrop::Dark, 640, 90),
                             cs::plain_screen("chat-b", {"[12:03] Mira: bring the old map"}, cs::Backdrop::Dark, 640,
                                              90)}) {
    auto drawn = cs::render(screen, dir);
    if (!drawn) throw std::runtime_error(drawn.error());
    out.push_back(std::move(*drawn));
  }
  return out;
}

Value chat_config(const kavrel::testing::chat_screens::Rendered& screen) {
  Value config = display_config("app");
  config["region"] = Value{{"x", 100}, {"y", 100}, {"width", screen.width}, {"height", screen.height}};
  return config;
}

// Waits until the host has been given `count` frames that were read.
std::vector<Value> wait_for_read_frames(std::size_t count) {
  for (int i = 0; i < 12000; ++i) {
    std::vector<Value> read;
    for (const auto& frame : recorded_host().frames())
      if (!frame.at("recognized").is_null()) read.push_back(frame);
    if (read.size() >= count) return read;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

TEST_F(AutoOcrOps, ARunReadsTheChatFramesTheHostGives) {
  ASSERT_TRUE(kavrel::testing::ready_onnx_runtime());
  auto dir = kavrel::testing::TempDir::create("kavrel-auto-read-");
  ASSERT_TRUE(dir);
  const auto screens = chat_pair(dir->path());
  kavrel::testing::CapturedLog log(log::Level::debug);
  engine_ = make_engine(true, std::make_shared<ChatFrames>(screens), /*readers=*/true);
  const Value started = ok("ocr.auto.start", Value{{"config", chat_config(screens[0])}});

  // Both screens are read, one after the other, and the run goes on.
  const auto read = wait_for_read_frames(2);
  ASSERT_GE(read.size(), 2u);
  for (const auto& frame : read) {
    EXPECT_EQ(frame.at("session_id"), started.at("sessionId"));
    EXPECT_EQ(frame.at("capture"), "frame");
    EXPECT_EQ(frame.at("recognized").at("engine"), "paddle");
    EXPECT_NE(frame.at("recognized").at("model_version").get<std::string>().find("PP-OCR"), std::string::npos);
    EXPECT_EQ(frame.at("unchanged"), false);
  }
  EXPECT_EQ(read[0].at("lines_detected"), 2);
  EXPECT_EQ(read[1].at("lines_detected"), 1);
  const Value running = ok("ocr.auto.snapshot");
  EXPECT_EQ(running.at("running"), true);
  // The second read shows the run recognizing; the first does not.
  bool recognizing = false;
  for (const auto& update : sink_->named("auto-ocr-update")) recognizing |= update.at("phase") == "recognizing";
  EXPECT_TRUE(recognizing);

  // The new chat lines were published into the status with their history.
  std::vector<Value> published;
  for (const auto& update : sink_->named("auto-ocr-update"))
    if (update.at("phase") == "watching" && update.contains("result") && !update.at("result").is_null())
      published.push_back(update.at("result"));
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.front().at("engine"), "paddle");
  EXPECT_EQ(published.front().at("targetLanguage"), "de");
  EXPECT_EQ(published.front().at("translationStatus"), "disabled");
  EXPECT_FALSE(published.front().at("ocrText").get<std::string>().empty());
  const Value snapshot = ok("ocr.auto.snapshot");
  const Value& batches = snapshot.at("batches");
  ASSERT_GE(batches.size(), 2u);
  for (std::size_t i = 0; i < batches.size(); ++i) EXPECT_EQ(batches[i].at("id"), i + 1);
  EXPECT_EQ(snapshot.at("resultVersion"), batches.size());
  EXPECT_NE(batches[0].at("result").at("ocrText").get<std::string>().find("north gate"), std::string::npos);
  EXPECT_NE(batches[1].at("result").at("ocrText").get<std::string>().find("old map"), std::string::npos);
  EXPECT_EQ(batches[0].at("result").at("lines").size(), 2u);

  const Value stopped = ok("ocr.auto.stop", Value{{"reason", "stopped"}});
  EXPECT_EQ(stopped.at("running"), false);
  EXPECT_EQ(stopped.at("error"), nullptr);
  // Nothing of the chat reaches the log.
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find("Mira"), std::string::npos) << line;
    EXPECT_EQ(line.find("gate"), std::string::npos) << line;
  }
}

// A run may be the first thing that reads the screen: with the runtime library loaded but not yet
// made ready (as the application's process has it before any model was opened), the run readies it
// itself and reads the frames.
TEST_F(AutoOcrOps, ARunThatIsTheFirstToReadReadiesTheModelRuntime) {
  if (!inference::runtime::onnx_runtime_ready()) {
    kavrel::test::use_bundled_onnxruntime();
    ASSERT_TRUE(inference::init_onnxruntime().has_value());
  }
  auto dir = kavrel::testing::TempDir::create("kavrel-auto-first-");
  ASSERT_TRUE(dir);
  const auto screens = chat_pair(dir->path());
  engine_ = make_engine(true, std::make_shared<ChatFrames>(screens), /*readers=*/true);
  ok("ocr.auto.start", Value{{"config", chat_config(screens[0])}});
  const auto read = wait_for_read_frames(1);
  ASSERT_GE(read.size(), 1u);
  EXPECT_EQ(read[0].at("recognized").at("engine"), "paddle") << read[0].dump();
  EXPECT_TRUE(inference::runtime::onnx_runtime_ready());
  EXPECT_EQ(ok("ocr.auto.snapshot").at("error"), nullptr);
}

TEST_F(AutoOcrOps, AChatRunPublishesEachNewMessageWithItsSender) {
  ASSERT_TRUE(kavrel::testing::ready_onnx_runtime());
  auto dir = kavrel::testing::TempDir::create("kavrel-auto-read-");
  ASSERT_TRUE(dir);
  const auto screens = chat_pair(dir->path());
  engine_ = make_engine(true, std::make_shared<ChatFrames>(screens), /*readers=*/true);
  // The engine's chat profiles and screen presets are there for the game in front.
  EXPECT_TRUE(engine_->auto_ocr()->profiles);
  EXPECT_TRUE(engine_->auto_ocr()->presets);
  Value config = chat_config(screens[0]);
  config["mode"] = "chat";
  ok("ocr.auto.start", Value{{"config", config}});
  ASSERT_GE(wait_for_read_frames(3).size(), 3u);  // a, b and a again
  const Value batches = ok("ocr.auto.snapshot").at("batches");
  std::vector<std::pair<std::string, std::string>> messages;
  for (const auto& batch : batches)
    messages.emplace_back(batch.at("result").value("speaker", ""), batch.at("result").at("ocrText"));
  // Each message once, with its sender; the first screen seen again brings nothing new.
  EXPECT_EQ(messages, (std::vector<std::pair<std::string, std::string>>{{"Mira", "meet me at the north gate"},
                                                                        {"Toma", "ready when you are"},
                                                                        {"Mira", "bring the old map"}}));
}

TEST_F(AutoOcrOps, AFrameTheHostKeptIsSampledWithItsLinesOnceItIsFinished) {
  ASSERT_TRUE(kavrel::testing::ready_onnx_runtime());
  auto dir = kavrel::testing::TempDir::create("kavrel-auto-read-");
  ASSERT_TRUE(dir);
  const auto screens = chat_pair(dir->path());
  auto frames = std::make_shared<ChatFrames>(screens);
  frames->keep_when([](std::uint64_t seq) { return seq % 2 == 1; });
  engine_ = make_engine(true, frames, /*readers=*/true);
  const Value started = ok("ocr.auto.start", Value{{"config", chat_config(screens[0])}});
  ASSERT_GE(wait_for_read_frames(4).size(), 4u);
  ok("ocr.auto.stop", Value{{"reason", "app_exit"}, {"wait_ms", 10000}});  // returns once the run ended

  // Only kept frames are sampled, each once, under the run's session and its capture's seq, with
  // the lines the frame was read with.
  const std::vector<std::uint64_t> kept = frames->kept();
  const std::vector<OcrSample> samples = frames->samples();
  ASSERT_FALSE(samples.empty());
  std::vector<std::uint64_t> seqs;
  for (const OcrSample& sample : samples) {
    SCOPED_TRACE(sample.seq);
    EXPECT_EQ(sample.session_id, started.at("sessionId"));
    EXPECT_NE(std::ranges::find(kept, sample.seq), kept.end());
    EXPECT_EQ(std::ranges::find(seqs, sample.seq), seqs.end());
    seqs.push_back(sample.seq);
    ASSERT_FALSE(sample.lines.empty());
    for (const auto& line : sample.lines) {
      EXPECT_FALSE(line.text.empty());
      EXPECT_TRUE(line.quad.has_value());
      EXPECT_GT(line.confidence, 0.0F);
    }
    // The whole document reads back as the record the application reads.
    EXPECT_EQ(json::from_value<OcrSample>(sample.to_json()).value(), sample);
  }
  std::string texts;
  for (const OcrSample& sample : samples)
    for (const auto& line : sample.lines) texts += line.text + "\n";
  EXPECT_TRUE(texts.find("north gate") != std::string::npos || texts.find("old map") != std::string::npos) << texts;
}

TEST_F(AutoOcrOps, AReadThatFailsWithNoOtherReaderEndsTheRunWithItsError) {
  auto dir = kavrel::testing::TempDir::create("kavrel-auto-read-");
  ASSERT_TRUE(dir);
  const auto screens = chat_pair(dir->path());
  // An engine without an OCR service: the primary reader cannot read.
  engine_ = make_engine(true, std::make_shared<ChatFrames>(screens));
  const Value started = ok("ocr.auto.start", Value{{"config", chat_config(screens[0])}});
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_EQ(sink_->named("auto-ocr-stopped").at(0), (Value{{"sessionId", started.at("sessionId")}, {"reason", "error"}}));
  const Value after = ok("ocr.auto.snapshot");
  EXPECT_EQ(after.at("phase"), "error");
  EXPECT_EQ(after.at("error"), "OCR service missing");
  // Its frame was reported, unread.
  const auto frames = recorded_host().frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().at("capture"), "frame");
  EXPECT_EQ(frames.back().at("recognized"), nullptr);
}

// A line that grows between two screens, as when a player types it out.
std::vector<kavrel::testing::chat_screens::Rendered> typing_pair(const std::filesystem::path& dir) {
  namespace cs = kavrel::testing::chat_screens;
  std::vector<cs::Rendered> out;
  for (const auto& screen : {cs::plain_screen("typing-a", {"meet me at the"}, cs::Backdrop::Dark, 640, 60),
                             cs::plain_screen("typing-b", {"meet me at the north gate"}, cs::Backdrop::Dark, 640, 60)}) {
    auto drawn = cs::render(screen, dir);
    if (!drawn) throw std::runtime_error(drawn.error());
    out.push_back(std::move(*drawn));
  }
  return out;
}

// The texts published into the status, in the order of the updates that carried them.
std::vector<std::string> published_texts(const EventRecorder& sink) {
  std::vector<std::string> out;
  for (const auto& update : sink.named("auto-ocr-update")) {
    const auto result = update.find("result");
    if (result == update.end() || !result->is_object()) continue;
    const std::string text = result->value("ocrText", "");
    if (out.empty() || out.back() != text) out.push_back(text);
  }
  return out;
}

// A run over the typing pair: the first screen, then the grown line, then `after`.
class HeldLineOps : public AutoOcrOps {
 protected:
  Value start_typing(ChatFrames::After after) {
    EXPECT_TRUE(kavrel::testing::ready_onnx_runtime());
    auto made = kavrel::testing::TempDir::create("kavrel-auto-held-");
    EXPECT_TRUE(made);
    if (!made) return Value();
    dir_.emplace(std::move(*made));
    const auto screens = typing_pair(dir_->path());
    engine_ = make_engine(true, std::make_shared<ChatFrames>(screens, after), /*readers=*/true);
    Value config = chat_config(screens[0]);
    config["translate"] = false;
    return ok("ocr.auto.start", Value{{"config", config}});
  }
  std::optional<kavrel::testing::TempDir> dir_;
};

const std::vector<std::string> kTyped = {"meet me at the", "meet me at the north gate"};

// The grown line is held back as still being typed; a screen that stays unchanged from then on
// releases it.
TEST_F(HeldLineOps, AnUnchangedScreenPublishesTheLineHeldBack) {
  start_typing(ChatFrames::After::KeepLast);
  for (int i = 0; i < 12000 && published_texts(*sink_).size() < kTyped.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(published_texts(*sink_), kTyped);
  // It came with a frame reported unchanged; the frame's record reaches the host just after the
  // update it carried.
  const auto has_unchanged = [] {
    const auto frames = recorded_host().frames();
    return std::ranges::any_of(frames, [](const Value& f) { return f.at("unchanged") == true; });
  };
  for (int i = 0; i < 6000 && !has_unchanged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(has_unchanged());
}

// The run ends on a pending stop (the display went) with the grown line held back: it is
// published before the run ends.
TEST_F(HeldLineOps, TheRunsEndPublishesTheLineHeldBack) {
  const Value started = start_typing(ChatFrames::After::Gone);
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_EQ(sink_->named("auto-ocr-stopped").at(0),
            (Value{{"sessionId", started.at("sessionId")}, {"reason", "display_changed"}}));
  EXPECT_EQ(published_texts(*sink_), kTyped);
}

namespace dt = devcloud::translate_routes;

class FixedTokens final : public kavrel::mt::cloud::TokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return "tok-1"; }
  void token_refused() override {}
};

// The engine's cloud translation over a real cloud client talking to the devcloud.
class DevcloudService final : public ops::mt::CloudService {
 public:
  explicit DevcloudService(std::shared_ptr<kavrel::mt::cloud::CloudMt> client) : client_(std::move(client)) {}
  bool configured() const override { return true; }
  boost::asio::awaitable<std::expected<ops::mt::CloudText, ops::mt::TranslateFailure>> translate(
      kavrel::mt::CloudArgs args) override {
    auto done = co_await client_->translate(std::move(args));
    if (!done) co_return std::unexpected(ops::mt::TranslateFailure{std::move(done.error())});
    co_return ops::mt::CloudText{std::move(done->text), false};
  }
  boost::asio::awaitable<std::expected<ops::mt::HealthAnswer, kavrel::mt::CloudMtError>> health_check(
      std::chrono::milliseconds) override {
    co_return std::unexpected(kavrel::mt::CloudMtError::request_failed("not asked here"));
  }

 private:
  std::shared_ptr<kavrel::mt::cloud::CloudMt> client_;
};

// An engine reading `frames` whose cloud translation is a real cloud client talking to the
// devcloud's stand-in translation.
class TranslatingCloud {
 public:
  // The first `count` translation requests wait until released (at most a minute).
  struct HeldAnswers {
    std::atomic<int> count{0};
    std::atomic<bool> released{false};
    std::atomic<int> waiting{0};
    std::atomic<int> answered{0};  // of those held
  };
  static std::optional<TranslatingCloud> start(std::shared_ptr<HeldAnswers> held = nullptr) {
    auto started = devcloud::testing::start_devcloud();
    if (!started) return std::nullopt;
    TranslatingCloud c;
    c.cloud_.emplace(std::move(*started));
    c.replies_ = dt::Replies::install(c.cloud_->server(), "POST", dt::kTranslatePath, [held](const devcloud::Request& r) {
      if (held && held->count.fetch_sub(1) > 0) {
        held->waiting += 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!held->released && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held->answered += 1;
      }
      const auto body = nlohmann::json::parse(r.body);
      return dt::translation(dt::stand_in_translation(body.at("text"), body.at("target_lang")), "{}");
    });
    return c;
  }
  // Translation requests the devcloud answered.
  std::size_t translations() const { return replies_->served(); }
  std::shared_ptr<engine::Engine> engine(std::shared_ptr<host::HostFrameSource> frames,
                                         std::shared_ptr<EventRecorder> events,
                                         std::shared_ptr<host::NetworkMonitor> network = nullptr) {
    kavrel::mt::cloud::CloudMtOptions o;
    o.translate_url = cloud_->base_url() + dt::kTranslatePath;
    o.health_url = cloud_->base_url() + "/api/health";
    o.token_source = std::make_shared<FixedTokens>();
    o.quota_hold = kavrel::mt::QuotaHold::create(host::system_time(), nullptr);
    o.platform_refusal = std::make_shared<kavrel::mt::cloud::PlatformRefusal>(host::system_time());
    o.platform_route = false;
    o.credential_kind = [] { return std::optional<auth::CredentialKind>(auth::CredentialKind::OAuth); };
    o.runtime = &ops_runtime();
    o.http = network::client_builder().no_proxy();
    o.retry.max_retries = 0;
    auto client = kavrel::mt::cloud::CloudMt::create(std::move(o));
    if (!client) return nullptr;
    engine::EngineParts parts;
    parts.ocr = kavrel::ocr::OcrService::create();
    parts.resources = std::make_shared<InstalledModels>();
    parts.events = std::move(events);
    parts.options.frame_source_host = true;
    parts.frame_source = std::move(frames);
    auto services = std::make_shared<ops::mt::MtServices>();
    services->cloud = std::make_shared<DevcloudService>(std::move(*client));
    parts.mt = services;
    parts.network_monitor = std::move(network);
    return std::make_shared<engine::Engine>(std::move(parts), ops_runtime());
  }

 private:
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
  std::shared_ptr<dt::Replies> replies_;
};

// The chat pair on an engine whose cloud translation is the devcloud's.
class TranslatingAutoOcrOps : public AutoOcrOps {
 protected:
  void start_translating(std::shared_ptr<host::NetworkMonitor> network = nullptr) {
    ASSERT_TRUE(kavrel::testing::ready_onnx_runtime());
    cloud_ = TranslatingCloud::start(held_);
    ASSERT_TRUE(cloud_);
    auto made = kavrel::testing::TempDir::create("kavrel-auto-xlate-");
    ASSERT_TRUE(made);
    dir_.emplace(std::move(*made));
    screens_ = chat_pair(dir_->path());
    engine_ = cloud_->engine(std::make_shared<ChatFrames>(screens_), sink_, std::move(network));
    ASSERT_TRUE(engine_);
  }
  // A chat run over the pair, output "app".
  Value start_chat() {
    Value config = chat_config(screens_[0]);
    config["mode"] = "chat";
    return ok("ocr.auto.start", Value{{"config", config}});
  }
  void TearDown() override {
    held_->released = true;  // the devcloud answers what it still holds before it goes
    AutoOcrOps::TearDown();
    engine_.reset();
  }

  std::shared_ptr<TranslatingCloud::HeldAnswers> held_ = std::make_shared<TranslatingCloud::HeldAnswers>();
  std::optional<TranslatingCloud> cloud_;
  std::optional<kavrel::testing::TempDir> dir_;
  std::vector<kavrel::testing::chat_screens::Rendered> screens_;
};

TEST_F(TranslatingAutoOcrOps, TheAppOutputShowsEachNewMessageTranslatedByTheCloud) {
  ASSERT_NO_FATAL_FAILURE(start_translating());
  const auto& screens = screens_;
  kavrel::testing::CapturedLog log(log::Level::debug);

  Value config = chat_config(screens[0]);
  config["mode"] = "chat";
  ok("ocr.auto.start", Value{{"config", config}});
  const std::vector<std::string> said = {"meet me at the north gate", "ready when you are", "bring the old map"};
  // Each new message reaches "auto-ocr-update" with its translation, under its own batch.
  auto translated = [&] {
    std::map<std::uint64_t, std::string> by_batch;
    for (const auto& update : sink_->named("auto-ocr-update")) {
      if (!update.contains("batches")) continue;
      for (const auto& batch : update.at("batches"))
        if (batch.at("result").value("translationStatus", "") == "ok")
          by_batch[batch.at("id").get<std::uint64_t>()] = batch.at("result").value("translatedText", "");
    }
    std::vector<std::string> out;
    for (auto& [id, text] : by_batch) out.push_back(text);
    return out;
  };
  for (int i = 0; i < 12000 && translated().size() < said.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> expected;
  for (const auto& text : said) expected.push_back(dt::stand_in_translation(text, "de"));
  EXPECT_EQ(translated(), expected);
  const Value batches = ok("ocr.auto.snapshot").at("batches");
  ASSERT_EQ(batches.size(), said.size());
  for (std::size_t i = 0; i < said.size(); ++i) {
    EXPECT_EQ(batches[i].at("result").at("translationStatus"), "ok");
    EXPECT_EQ(batches[i].at("result").at("translatedText"), expected[i]);
  }
  EXPECT_GE(ok("ocr.auto.snapshot").value("translationAttempts", 0), 3);
  // Each translation was reported to the host, with the run's mode and output.
  std::vector<std::string> reported;
  for (const auto& report : recorded_host().reports()) {
    const auto* done = std::get_if<host::session_report::Translated>(&report.kind);
    if (!done) continue;
    EXPECT_EQ(report.session_id, ok("ocr.auto.snapshot").at("sessionId"));
    EXPECT_EQ(done->mode, "chat");
    EXPECT_EQ(done->output, "app");
    EXPECT_EQ(done->result.translation_status, "ok");
    EXPECT_EQ(done->result.target_language, "de");
    ASSERT_FALSE(done->result.lines.empty());
    EXPECT_TRUE(done->result.lines.front().bbox.has_value());
    reported.push_back(done->result.translated_text);
  }
  std::ranges::sort(reported);
  std::vector<std::string> sorted = expected;
  std::ranges::sort(sorted);
  EXPECT_EQ(reported, sorted);
  for (const auto& line : log.snapshot()) {
    EXPECT_EQ(line.find("gate"), std::string::npos) << line;
    EXPECT_EQ(line.find(expected[0]), std::string::npos) << line;
  }
}

TEST_F(TranslatingAutoOcrOps, ThePopupShowsTheFrameTextTranslatedByTheCloud) {
  ASSERT_NO_FATAL_FAILURE(start_translating());
  const auto& screens = screens_;
  Value config = chat_config(screens[0]);
  config["output"] = "popup";
  ok("ocr.auto.start", Value{{"config", config}});
  auto translated = [&]() -> std::optional<Value> {
    for (const auto& update : sink_->named("auto-ocr-update")) {
      const auto result = update.find("result");
      if (result != update.end() && result->is_object() && result->value("translationStatus", "") == "ok")
        return *result;
    }
    return std::nullopt;
  };
  for (int i = 0; i < 12000 && !translated(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto result = translated();
  ASSERT_TRUE(result);
  // Either screen's text (a newer frame cancels the translation of the one before).
  const std::string text = result->at("ocrText");
  EXPECT_TRUE(text.find("north gate") != std::string::npos || text.find("old map") != std::string::npos) << text;
  EXPECT_EQ(result->at("translatedText"), dt::stand_in_translation(result->at("ocrText"), "de"));
  // The popup keeps no history.
  EXPECT_TRUE(ok("ocr.auto.snapshot").at("batches").empty());
  // Its translations are reported to the host as a popup's.
  bool reported = false;
  for (const auto& report : recorded_host().reports())
    if (const auto* done = std::get_if<host::session_report::Translated>(&report.kind)) {
      EXPECT_EQ(done->mode, "screen");
      EXPECT_EQ(done->output, "popup");
      reported |= done->result.translated_text == result->at("translatedText");
    }
  EXPECT_TRUE(reported);
}

// A run while the engine's network check finds no network: each result says "offline" (not
// "failed"), and no request reaches the cloud.
TEST_F(TranslatingAutoOcrOps, ARunWithoutNetworkMarksItsResultsOffline) {
  host::NetworkMonitorConfig unreachable;
  unreachable.health_url = "http://127.0.0.1:9/api/health";  // nothing listens there
  unreachable.retries = 0;
  unreachable.runtime = &ops_runtime();
  auto network = host::NetworkMonitor::create(unreachable);
  ASSERT_TRUE(network);
  ASSERT_EQ(ops_runtime().block_on((*network)->check()), host::NetworkMonitor::Offline);
  ASSERT_NO_FATAL_FAILURE(start_translating(*network));
  start_chat();
  auto settled = [&] {
    std::vector<std::string> out;
    const Value snapshot = ok("ocr.auto.snapshot");
    for (const auto& batch : snapshot.at("batches"))
      if (batch.at("result").at("translationStatus") != "disabled") out.push_back(batch.at("result").at("translationStatus"));
    return out;
  };
  for (int i = 0; i < 12000 && settled().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(settled(), (std::vector<std::string>{"offline", "offline", "offline"}));
  EXPECT_EQ(cloud_->translations(), 0u);
}

// A translation still unanswered after 15 s is dropped: its result shows "failed" and is not
// reported to the host as translated; the others go on.
TEST_F(TranslatingAutoOcrOps, ATranslationThatTakesTooLongIsShownAsFailed) {
  held_->count = 1;
  ASSERT_NO_FATAL_FAILURE(start_translating());
  start_chat();
  auto settled = [&] {
    std::map<std::string, std::string> out;  // text -> status
    const Value snapshot = ok("ocr.auto.snapshot");
    for (const auto& batch : snapshot.at("batches"))
      if (batch.at("result").at("translationStatus") != "disabled")
        out[batch.at("result").at("ocrText")] = batch.at("result").at("translationStatus");
    return out;
  };
  for (int i = 0; i < 6000 && settled().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto statuses = settled();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(held_->waiting, 1);
  std::vector<std::string> failed, translated;
  for (const auto& [text, status] : statuses) (status == "failed" ? failed : translated).push_back(text);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(translated.size(), 2u);
  std::vector<std::string> reported;
  for (const auto& report : recorded_host().reports())
    if (const auto* done = std::get_if<host::session_report::Translated>(&report.kind))
      reported.push_back(done->result.ocr_text);
  std::ranges::sort(reported);
  EXPECT_EQ(reported, translated);
}

// A session stopped while its translations wait publishes and reports nothing of them, even once
// the answers come; the next session's translations go through.
TEST_F(TranslatingAutoOcrOps, ATranslationCutShortByTheStopLeavesNoTrace) {
  held_->count = 1000;
  ASSERT_NO_FATAL_FAILURE(start_translating());
  const Value first = start_chat();
  for (int i = 0; i < 12000 && held_->waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(held_->waiting, 1);
  ok("ocr.auto.stop", Value{{"reason", "stopped"}});
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  const std::size_t updates = sink_->named("auto-ocr-update").size();
  held_->count = 0;
  held_->released = true;

  // The next session asks after the held answers went out; once its lines are translated, the
  // first session's answers have long been back.
  const Value second = start_chat();
  auto translated = [&] {
    std::size_t n = 0;
    const Value snapshot = ok("ocr.auto.snapshot");
    for (const auto& batch : snapshot.at("batches")) n += batch.at("result").at("translationStatus") == "ok";
    return n;
  };
  for (int i = 0; i < 12000 && translated() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(translated(), 3u);
  for (const auto& report : recorded_host().reports())
    if (std::holds_alternative<host::session_report::Translated>(report.kind)) {
      EXPECT_EQ(report.session_id, second.at("sessionId")) << "a translation of the stopped session was reported";
    }
  const auto after_stop = sink_->named("auto-ocr-update");
  // Of the first session only the idle status shows again (the next start's stop of it).
  for (std::size_t i = updates; i < after_stop.size(); ++i) {
    if (after_stop[i].at("sessionId") != first.at("sessionId")) continue;
    EXPECT_EQ(after_stop[i].at("running"), false);
    EXPECT_TRUE(after_stop[i].at("batches").empty()) << after_stop[i].dump();
    EXPECT_EQ(after_stop[i].at("result"), nullptr);
  }
}

// The application's exit waits for the engine to be idle: a run stopped while the service still
// holds its translations is reported stopped at once, but leaves only once they were answered,
// so nothing of it works on after the exit's stop returned.
TEST_F(TranslatingAutoOcrOps, TheExitsStopWaitsForTranslationsStillBeingAnswered) {
  held_->count = 1000;
  ASSERT_NO_FATAL_FAILURE(start_translating());
  kavrel::testing::CapturedLog log(log::Level::debug);
  start_chat();
  for (int i = 0; i < 12000 && held_->waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(held_->waiting, 1);
  std::atomic<bool> returned{false};
  std::atomic<int> answered_at_return{-1};
  std::thread exit_stop([&] {
    (void)call("ocr.auto.stop", Value{{"reason", "app_exit"}, {"wait_ms", 30000}});
    answered_at_return = held_->answered.load();
    returned = true;
  });
  auto leaving = [&] {
    for (const auto& line : log.snapshot())
      if (line.find("leaves once its") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 12000 && !returned && !leaving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_FALSE(returned) << "the stop returned while the service still held a translation";
  held_->count = 0;
  held_->released = true;
  exit_stop.join();
  EXPECT_EQ(answered_at_return, held_->waiting.load());
}

// A run paused for a new area selection and resumed is the same run: the lines its first session
// showed are not news to the resumed one, which reads the same chat again.
TEST_F(AutoOcrOps, AResumedRunDoesNotShowAgainWhatItShowedBeforeThePause) {
  ASSERT_TRUE(kavrel::testing::ready_onnx_runtime());
  auto dir = kavrel::testing::TempDir::create("kavrel-auto-resume-");
  ASSERT_TRUE(dir);
  const auto screens = chat_pair(dir->path());
  engine_ = make_engine(true, std::make_shared<ChatFrames>(std::vector{screens[0]}, ChatFrames::After::KeepLast),
                        /*readers=*/true);
  Value config = chat_config(screens[0]);
  config["mode"] = "chat";
  const Value started = ok("ocr.auto.start", Value{{"config", config}});
  for (int i = 0; i < 12000 && ok("ocr.auto.snapshot").at("batches").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ok("ocr.auto.snapshot").at("batches").size(), 2u);

  ok("ocr.auto.pause", Value{{"reason", "selecting"}});
  const Value resumed = ok("ocr.auto.resume");
  ASSERT_EQ(resumed.at("running"), true);
  const Value session = resumed.at("sessionId");
  ASSERT_NE(session, started.at("sessionId"));
  // The resumed session reads the chat box, its first frame in full.
  const auto read_in_resumed = [&] {
    std::size_t n = 0;
    for (const auto& frame : recorded_host().frames())
      if (frame.at("session_id") == session && !frame.at("recognized").is_null()) ++n;
    return n;
  };
  for (int i = 0; i < 12000 && read_in_resumed() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(read_in_resumed(), 1u);
  // Nothing was published again.
  EXPECT_EQ(ok("ocr.auto.snapshot").at("batches"), Value::array());
  for (const auto& update : sink_->named("auto-ocr-update")) {
    if (update.value("sessionId", Value()) == session) {
      EXPECT_EQ(update.at("batches"), Value::array()) << update.dump();
    }
  }
}

// The "started" reports the host was given, in order.
std::vector<host::session_report::Started> started_reports() {
  std::vector<host::session_report::Started> out;
  for (const auto& report : recorded_host().reports())
    if (const auto* started = std::get_if<host::session_report::Started>(&report.kind)) out.push_back(*started);
  return out;
}

TEST_F(AutoOcrOps, PauseKeepsTheRunsConfigurationAndResumeStartsItAgain) {
  engine_ = make_engine(true, std::make_shared<EmptyFrames>());
  const Value started = ok("ocr.auto.start", Value{{"config", display_config()}});
  const Value paused = ok("screen.pause", Value{{"reason", "selecting"}});
  EXPECT_EQ(paused.at("phase"), "selecting");
  EXPECT_EQ(paused.at("running"), false);
  EXPECT_EQ(paused.at("version"), started.at("version").get<std::uint64_t>() + 1);
  EXPECT_EQ(sink_->named("auto-ocr-update").back(), paused);
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));
  EXPECT_EQ(sink_->named("auto-ocr-stopped").at(0),
            (Value{{"sessionId", started.at("sessionId")}, {"reason", "reselect"}}));

  const Value resumed = ok("screen.resume", Value::object());
  EXPECT_EQ(resumed.at("running"), true);
  EXPECT_EQ(resumed.at("phase"), "preparing");
  EXPECT_NE(resumed.at("sessionId"), started.at("sessionId"));
  EXPECT_EQ(resumed.at("config"), started.at("config"));
  // The resumed session continues the run: same run, told to the host as such.
  const auto plans = recorded_host().plans();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_FALSE(plans[0].continue_run);
  EXPECT_TRUE(plans[1].continue_run);
  EXPECT_FALSE(plans[1].suppress_overlay);
  const auto reports = started_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1].resumed_from_selection);
  EXPECT_EQ(reports[1].run_id, reports[0].run_id);

  expect_failure(call("ocr.auto.resume"), OpErrorCode::Engine, "No screen translation is paused (ocr.auto.pause first)");
}

TEST_F(AutoOcrOps, PauseAndResumeWithoutARunStartNothing) {
  const Value paused = ok("ocr.auto.pause");
  EXPECT_EQ(paused.at("phase"), "idle");
  EXPECT_EQ(paused.at("version"), 1);
  ASSERT_EQ(sink_->named("auto-ocr-update").size(), 1u);
  // A second pause only replies: the first record stays.
  EXPECT_EQ(ok("ocr.auto.pause"), paused);
  EXPECT_EQ(sink_->named("auto-ocr-update").size(), 1u);
  EXPECT_EQ(ok("ocr.auto.resume"), ok("ocr.auto.snapshot"));
  expect_failure(call("ocr.auto.resume"), OpErrorCode::Engine, "No screen translation is paused (ocr.auto.pause first)");
  EXPECT_TRUE(recorded_host().calls().empty());

  // Pause, then a new run: the resume finds it running, starts nothing and drops the record.
  engine_ = make_engine(true, std::make_shared<EmptyFrames>());
  ok("ocr.auto.start", Value{{"config", display_config()}});
  ok("ocr.auto.pause");
  const Value second = ok("ocr.auto.start", Value{{"config", display_config()}});
  const Value resumed = ok("ocr.auto.resume");
  EXPECT_EQ(resumed.at("sessionId"), second.at("sessionId"));
  EXPECT_EQ(resumed.at("running"), true);
  EXPECT_EQ(started_reports().size(), 2u);
  expect_failure(call("ocr.auto.resume"), OpErrorCode::Engine, "No screen translation is paused (ocr.auto.pause first)");

  // Pause, then a stop: the status moved on since the pause, so the resume only replies.
  EXPECT_EQ(ok("ocr.auto.pause").at("phase"), "selecting");
  const Value stopped = ok("ocr.auto.stop");
  EXPECT_EQ(ok("ocr.auto.resume"), stopped);
  EXPECT_EQ(started_reports().size(), 2u);
  expect_failure(call("ocr.auto.resume"), OpErrorCode::Engine, "No screen translation is paused (ocr.auto.pause first)");
}

TEST_F(AutoOcrOps, AResumeRefusedForItsDisplayKeepsThePausedRecord) {
  engine_ = make_engine(true, std::make_shared<EmptyFrames>());
  ok("ocr.auto.start", Value{{"config", display_config()}});
  ok("ocr.auto.pause");
  const Value area{{"x", 50}, {"y", 60}, {"width", 200}, {"height", 80}};
  struct Refusal {
    Value args;
    OpErrorCode code;
    std::string message;
  };
  const Refusal refusals[] = {
      {Value{{"area", {{"x", 0}, {"y", 0}, {"width", 4}, {"height", 4}}}}, OpErrorCode::InvalidArgs,
       "OCR capture area must be at least 8x8 and at most 32 megapixels"},
      {Value{{"monitor_index", 1}}, OpErrorCode::InvalidArgs,
       "A host-captured session cannot move to another display on resume; start it again with that display"},
      {Value{{"area", {{"x", 1200}, {"y", 0}, {"width", 200}, {"height", 80}}}}, OpErrorCode::Engine,
       "OCR selection is outside the selected display; select it again"},
      {Value{{"monitor_index", "1"}}, OpErrorCode::InvalidArgs, "expected usize"},
      {Value{{"area", area}, {"extra", true}}, OpErrorCode::InvalidArgs, "extra"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    const auto answer = call("ocr.auto.resume", r.args);
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error().code(), r.code);
    EXPECT_NE(answer.error().message().find(r.message), std::string::npos) << answer.error().message();
  }
  EXPECT_EQ(started_reports().size(), 1u);
  // The record is still there: the same display, with the new area.
  const Value resumed = ok("ocr.auto.resume", Value{{"monitor_index", 0}, {"area", area}});
  EXPECT_EQ(resumed.at("running"), true);
  EXPECT_EQ(resumed.at("config").at("region"), area);
  EXPECT_EQ(recorded_host().plans().back().area, (kavrel::records::ScreenRect{50, 60, 200, 80}));
}

TEST_F(AutoOcrOps, AResumeWhoseStartFailsRecordsTheFailure) {
  engine_ = make_engine(true, std::make_shared<EmptyFrames>());
  ok("ocr.auto.start", Value{{"config", display_config()}});
  const std::uint64_t version = ok("ocr.auto.pause").at("version");
  const std::size_t updates = sink_->named("auto-ocr-update").size();
  recorded_host().prepare_refusal = "the result window cannot be shown";
  expect_failure(call("ocr.auto.resume"), OpErrorCode::Engine, "the result window cannot be shown");
  const Value after = ok("ocr.auto.snapshot");
  EXPECT_EQ(after.at("phase"), "error");
  EXPECT_EQ(after.at("running"), false);
  EXPECT_EQ(after.at("error"), "the result window cannot be shown");
  // The start's own stop, the failure, the recorded error.
  EXPECT_EQ(after.at("version"), version + 3);
  const auto emitted = sink_->named("auto-ocr-update");
  ASSERT_EQ(emitted.size(), updates + 2);
  EXPECT_EQ(emitted[updates].at("phase"), "error");
  EXPECT_EQ(emitted[updates + 1].at("version"), version + 3);
  // The record is gone with the failed start.
  expect_failure(call("ocr.auto.resume"), OpErrorCode::Engine, "No screen translation is paused (ocr.auto.pause first)");
}

TEST_F(AutoOcrOps, AResumeOnAListedDisplayLooksItUp) {
  // Without host frames no run can start, so the paused record is made here.
  engine_ = make_engine(false);
  auto& state = *engine_->auto_ocr()->state;
  ops::AutoOcrConfig config;
  config.interval_ms = 1000;
  config.target_language = "de";
  state.store_paused(auto_ocr::PausedRecord{config, state.snapshot().version});
  recorded_host().displays = {{4, "A", kavrel::records::ScreenRect{0, 0, 1920, 1080}, 1.0},
                              {8, "B", kavrel::records::ScreenRect{1920, 0, 1280, 1024}, 1.0}};
  // Two displays and the all-displays entry: position 3 is none of them.
  expect_failure(call("ocr.auto.resume", Value{{"monitor_index", 3}}), OpErrorCode::Engine, "Display not available");
  EXPECT_TRUE(state.has_paused());
  // The all-displays entry is found; the start then refuses on this engine, and says so in the status.
  expect_failure(call("ocr.auto.resume", Value{{"monitor_index", 2}}), OpErrorCode::Engine,
                 "Automatic screen OCR is currently available on Windows");
  EXPECT_FALSE(state.has_paused());
  EXPECT_EQ(ok("ocr.auto.snapshot").at("phase"), "error");
}

TEST_F(AutoOcrOps, TheSelectionOperationsAnswerThatNoSelectionIsOffered) {
  const Value region{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}};
  struct Case {
    const char* name;
    Value args;
    std::optional<Value> reply;  // none: refused
    OpErrorCode code;
    std::string message;  // a part of it
  };
  const Case cases[] = {
      {"ocr.auto.selection_open", Value::object(), {}, OpErrorCode::InvalidArgs,
       "monitor_index is required to select a screen-translation area"},
      {"ocr.auto.selection_open", Value{{"purpose", "snapshot"}, {"keep_running_area", false}}, {},
       OpErrorCode::InvalidArgs, "keep_running_area applies to a screen-translation area only"},
      {"ocr.auto.selection_open", Value{{"purpose", "other"}}, {}, OpErrorCode::InvalidArgs, "other"},
      {"ocr.auto.selection_open", Value{{"monitor_index", 0}, {"keep_running_area", true}}, {}, OpErrorCode::Engine,
       "Screen selection is currently available on Windows"},
      {"ocr.auto.selection_open", Value{{"purpose", "snapshot"}, {"monitor_index", nullptr}}, {}, OpErrorCode::Engine,
       "Screen selection is currently available on Windows"},
      {"ocr.auto.selection", Value{{"selection_id", "x"}}, {}, OpErrorCode::Engine, "Selection snapshot is unavailable"},
      {"ocr.auto.selection", nullptr, {}, OpErrorCode::InvalidArgs, "selection_id"},
      {"ocr.auto.selection_commit", Value{{"monitor_index", 0}, {"region", region}}, {}, OpErrorCode::Engine,
       "Selection snapshot is unavailable"},
      {"ocr.auto.selection_commit", Value{{"selection_id", "x"}, {"region", region}}, {}, OpErrorCode::InvalidArgs,
       "monitor_index"},
      {"ocr.auto.selection_cancel", Value{{"selection_id", "x"}}, Value{{"cancelled", false}}, {}, ""},
      {"ocr.auto.selection_cancel", Value::object(), {}, OpErrorCode::InvalidArgs, "selection_id"},
      {"ocr.auto.selection_text", nullptr, Value{{"available", false}, {"lines", Value::array()}, {"line_count", 0}},
       {}, ""},
      {"ocr.auto.selection_text", Value{{"x", 1}}, {}, OpErrorCode::InvalidArgs, "x"},
      {"ocr.auto.pause", Value{{"reason", "other"}}, {}, OpErrorCode::InvalidArgs, "other"},
      {"ocr.auto.pause", Value{{"now", true}}, {}, OpErrorCode::InvalidArgs, "now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    const auto r = call(c.name, c.args);
    if (c.reply) {
      ASSERT_TRUE(r.has_value()) << r.error().to_json_text();
      EXPECT_EQ(*r, *c.reply);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().code(), c.code) << r.error().to_json_text();
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
  // Nothing changed: no selection is open.
  EXPECT_EQ(ok("ocr.auto.snapshot").at("version"), 0);
  EXPECT_EQ(ok("ocr.auto.status").at("selection"), nullptr);
  expect_failure(call("ocr.auto.no_such_operation"), OpErrorCode::UnknownOp,
                 "unknown operation 'ocr.auto.no_such_operation'");
}

// A host that has no frame to give, with a game's window in front.
class GameInFront final : public host::HostFrameSource {
 public:
  GameInFront(std::string game, kavrel::records::ScreenRect window) : game_(std::move(game)), window_(window) {}
  std::optional<host::CapturedFrame> capture(const CaptureRequest&) override {
    host::CapturedFrame f;
    f.frame.status = HostFrameStatus::NoFrame;
    f.frame.game = game_;
    f.frame.window = HostWindow{HostWindowMode::Fullscreen, window_};
    return f;
  }
  void sample(const OcrSample&) override {}

 private:
  std::string game_;
  kavrel::records::ScreenRect window_;
};

TEST_F(AutoOcrOps, ThePresetOfTheGameInFrontIsPlacedOnItsDisplay) {
  auto dir = kavrel::testing::TempDir::create("kavrel-auto-preset-");
  ASSERT_TRUE(dir);
  const auto file = dir->path() / "screen_chat" / "arena" / "preset.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"schema": 1, "game": "arena",
    "preprocessing": {"upscale": 1.5, "invert": true},
    "regions": [{"mode": "chat", "aspect": "16:9", "x": 0.0, "y": 0.6, "w": 0.3, "h": 0.3, "label": "chat"}],
    "chat": {"channel_tags": ["Team"]},
    "handling": {"mode": "chat", "extra": [1, "two"]}})";
  engine_ = make_engine(true, std::make_shared<GameInFront>("arena", kavrel::records::ScreenRect{1920, 0, 1920, 1080}));
  auto shared = engine_->auto_ocr();
  shared->presets = std::make_shared<kavrel::ocr::ScreenPresets>(dir->path());
  recorded_host().displays = {{0, "A", kavrel::records::ScreenRect{0, 0, 1920, 1080}, 1.0},
                              {1, "B", kavrel::records::ScreenRect{1920, 0, 1920, 1080}, 1.0}};
  EXPECT_EQ(ok("ocr.auto.preset"), Value(nullptr)) << "no game seen in front yet";

  // The run's captures report the game in front.
  ok("ocr.auto.start", Value{{"config", display_config()}});
  for (int i = 0; i < 6000 && ok("ocr.auto.foreground_game") != Value("arena"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ok("ocr.auto.foreground_game"), Value("arena"));
  const Value placed = Value::parse(R"({"game":"arena",
      "chat_area":{"monitor_index":1,"region":{"x":1920,"y":648,"width":576,"height":324}},
      "screen_area":null,"upscale":1.5,"invert":true,"has_chat_grammar":true,
      "handling":{"mode":"chat","extra":[1,"two"]}})");
  EXPECT_EQ(ok("ocr.auto.preset"), placed);
  ok("ocr.auto.stop");
  ASSERT_TRUE(sink_->wait_for("auto-ocr-stopped", 1));

  const auto seen = [&](std::string_view game, kavrel::records::ScreenRect window) {
    auto_ocr::remember_game_window(*shared, game, window);
  };
  // A window on no display: the preset without its areas.
  seen("arena", kavrel::records::ScreenRect{5000, 0, 1920, 1080});
  Value unplaced = placed;
  unplaced["chat_area"] = nullptr;
  EXPECT_EQ(ok("ocr.auto.preset"), unplaced);
  // A game without a preset.
  seen("other_game", kavrel::records::ScreenRect{0, 0, 1920, 1080});
  EXPECT_EQ(ok("ocr.auto.preset"), Value(nullptr));
  expect_failure(call("ocr.auto.preset", Value{{"x", 1}}), OpErrorCode::InvalidArgs,
                 "unknown field `x`: this operation takes no arguments");
}

}  // namespace
}  // namespace kavrel::ops::auto_ocr_ops
