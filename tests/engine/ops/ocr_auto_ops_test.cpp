// The automatic screen OCR's operations through the real invocation path
// (name and JSON in, JSON out) on an engine whose host is recorded: argument
// rules, the start's checks, the stops, the queries, and what is not built.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/engine.h"
#include "engine/host/frame_source.h"
#include "engine/ocr/auto_ocr_state.h"
#include "engine/ocr/frame_chat.h"
#include "engine/ops/invoke.h"
#include "tests/engine/ocr/auto_recording_host.h"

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
                                              std::shared_ptr<host::HostFrameSource> frames = std::make_shared<GoneFrames>()) {
    engine::EngineParts parts;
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
  Value ok(std::string name, Value args = nullptr) {
    auto r = call(name, std::move(args));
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

TEST_F(AutoOcrOps, PauseResumeAndSelectionAreNotBuiltYet) {
  for (const char* name : {"ocr.auto.pause", "ocr.auto.resume", "screen.pause", "ocr.auto.selection_text",
                           "ocr.auto.selection_cancel"}) {
    SCOPED_TRACE(name);
    const auto r = call(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), OpErrorCode::NotReady);
  }
  expect_failure(call("ocr.auto.no_such_operation"), OpErrorCode::UnknownOp,
                 "unknown operation 'ocr.auto.no_such_operation'");
}

}  // namespace
}  // namespace kavrel::ops::auto_ocr_ops
