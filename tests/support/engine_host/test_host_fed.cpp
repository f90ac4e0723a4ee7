// A scripted pipeline for sessions fed by the host, installed in the testing
// library as the host-fed starter. It reads the session's rings the way the
// router does (take_unread) and records what it read, which profiles it was
// switched to, how often it was stopped and whether it was released.
//
//   test.headless.script  {"mode": "ok" | "fail" | "default", "message", "stop_throws"}:
//                         installs the scripted starter ("fail": the start fails
//                         with "message"; "default": the build's own starter again;
//                         "stop_throws": a text the pipeline's stop throws after its
//                         final read) and forgets the previous recording
//   test.headless.drain   reads every unread sample of the newest session's rings,
//                         then replies the recording: {"mic", "desktop",
//                         "profiles", "stops", "released", "released_on", "config",
//                         "models", "read_at_stop"}; "released_on" names the thread
//                         that freed the pipeline, "read_at_stop" counts the samples
//                         read up to the stop's own final read
//   test.headless.emit    {"name"}: sends one event through the newest session's
//                         gate from a thread of its own; replies {"delivered"}
//
// Mode "pipeline" installs the build's real host-fed start instead, over a
// recognition engine without models, a scripted recognizer and a scripted
// translation router (which answers "<text>"):
//   test.headless.say     {"stream", "text", "final"}: the scripted recognizer's
//                         answer to the next chunk of the stream; {"flush": true}
//                         makes it the answer of the stream's flush at stop instead

#include "tests/support/engine_host/test_host_fed.h"

#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/thread_name.h"
#include "engine/audio/capture_ring.h"
#include "engine/engine.h"
#include "engine/host/host_hooks.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/core/host_fed_start.h"
#include "engine/pipeline/host_fed.h"
#include "tests/support/pipeline/scripted_recognizer.h"
#include "tests/support/pipeline/scripted_router.h"

namespace kavrel::testing {

namespace {

using json::Value;


struct Recording {
  std::mutex m;
  std::vector<float> mic, desktop;
  std::vector<std::string> profiles;
  int stops = 0;
  std::size_t read_at_stop = 0;
  std::string stop_throws;  // empty: the stop succeeds
  bool released = false;
  std::string released_on;
  Value config;
  Value models;
  std::shared_ptr<audio::StreamBuffers> buffers;
  std::shared_ptr<host::HostHooks> gate;
  std::shared_ptr<host::HostHooks> engine_hooks;
  std::shared_ptr<test::ScriptedRecognizer> recognizer = std::make_shared<test::ScriptedRecognizer>();

  void drain() {
    std::lock_guard lock(m);
    if (!buffers) return;
    for (auto [ring, into] : {std::pair{buffers->mic.get(), &mic}, std::pair{buffers->desktop.get(), &desktop}}) {
      auto taken = ring->lock().take_unread(SIZE_MAX);
      into->insert(into->end(), taken.begin(), taken.end());
    }
  }
};

std::mutex g_recording_lock;
std::shared_ptr<Recording> g_recording = std::make_shared<Recording>();

std::shared_ptr<Recording> recording() {
  std::lock_guard lock(g_recording_lock);
  return g_recording;
}

class ScriptedHostFedPipeline final : public host_fed::Pipeline {
 public:
  explicit ScriptedHostFedPipeline(std::shared_ptr<Recording> rec) : rec_(std::move(rec)) {}
  ~ScriptedHostFedPipeline() override {
    std::lock_guard lock(rec_->m);
    rec_->released = true;
    rec_->released_on = runtime::current_thread_name();
  }
  std::expected<void, pipeline::PipelineError> stop() override {
    // The final read of the rings, as a pipeline makes before it ends.
    rec_->drain();
    std::lock_guard lock(rec_->m);
    ++rec_->stops;
    rec_->read_at_stop = rec_->mic.size() + rec_->desktop.size();
    if (!rec_->stop_throws.empty()) throw std::runtime_error(rec_->stop_throws);
    return {};
  }
  void switch_profile(std::string_view profile) override {
    std::lock_guard lock(rec_->m);
    rec_->profiles.emplace_back(profile);
  }

 private:
  std::shared_ptr<Recording> rec_;
};

boost::asio::awaitable<host_fed::StartResult> scripted_start(std::shared_ptr<engine::Engine> engine,
                                                             host_fed::SessionConfig config) {
  auto rec = recording();
  host_fed::Started started;
  started.pipeline = std::make_unique<ScriptedHostFedPipeline>(rec);
  started.asr_model_id = host_fed::default_model(config);
  started.mt_model_id = config.mt_model_id.value_or("madlad400-int4-awq");
  started.buffers = audio::new_stream_buffers();
  started.gate = std::make_shared<host::HostHooks>(nullptr, nullptr, nullptr);
  {
    std::lock_guard lock(rec->m);
    rec->config = {{"native", config.native},
                   {"mic", config.mic},
                   {"desktop", config.desktop},
                   {"profile", config.profile},
                   {"recognition_languages", config.recognition_languages},
                   {"conversation_mode", config.conversation_mode},
                   {"transcription_only", config.transcription_only},
                   {"asr_model_id", config.asr_model_id ? Value(*config.asr_model_id) : Value()},
                   {"mt_model_id", config.mt_model_id ? Value(*config.mt_model_id) : Value()}};
    rec->models = Value::array({started.asr_model_id, started.mt_model_id});
    rec->buffers = started.buffers;
    rec->gate = started.gate;
    rec->engine_hooks = engine->hooks();
  }
  co_return started;
}

// The engine's services with recognition and translation scripted: a recognition
// engine that finds no model, the recording's recognizer and a scripted router.
pipeline::HostFedServices scripted_services(const std::shared_ptr<engine::Engine>& engine) {
  auto rec = recording();
  auto time = std::make_shared<host::ManualTime>(1'700'000'000);
  pipeline::HostFedServices s;
  s.pipeline.runtime = std::shared_ptr<runtime::Runtime>(engine, &engine->runtime());
  s.pipeline.asr_engine_config = [] {
    asr::engine::PipelineAsrEngine::Config c;
    c.models.resolve = [](std::string_view) { return std::optional<asr::SherpaModelConfig>{}; };
    c.models.available = [] { return std::vector<asr::SherpaModelConfig>{}; };
    return c;
  };
  s.pipeline.make_router = [time](const pipeline::MtRouterConfig&, std::shared_ptr<host::NetworkMonitor>) {
    return std::make_shared<test::ScriptedRouter>(time);
  };
  s.pipeline.time = time;
  s.host = engine->events();
  s.recognizer = [rec](const std::shared_ptr<pipeline::LockedAsrEngine>& engine)
      -> std::shared_ptr<pipeline::intake::RouterRecognizer> { return engine ? rec->recognizer : nullptr; };
  return s;
}

}  // namespace

std::optional<ops::OpResult> host_fed_test_op(const std::shared_ptr<engine::Engine>&, std::string_view name,
                                              const Value& args) {
  if (name == "test.headless.script") {
    {
      auto fresh = std::make_shared<Recording>();
      fresh->stop_throws = args.value("stop_throws", "");
      std::lock_guard lock(g_recording_lock);
      g_recording = std::move(fresh);
    }
    const std::string mode = args.value("mode", "ok");
    if (mode == "default") {
      host_fed::install_starter(nullptr);
    } else if (mode == "fail") {
      host_fed::install_starter(
          [message = args.value("message", "")](std::shared_ptr<engine::Engine>, host_fed::SessionConfig)
              -> boost::asio::awaitable<host_fed::StartResult> {
            co_return std::unexpected(pipeline::PipelineError::other(message));
          });
    } else if (mode == "pipeline") {
      host_fed::install_starter(pipeline::host_fed_starter(&scripted_services));
    } else {
      host_fed::install_starter(&scripted_start);
    }
    return Value();
  }
  if (name == "test.headless.drain") {
    auto rec = recording();
    rec->drain();
    std::lock_guard lock(rec->m);
    return Value{{"mic", rec->mic},         {"desktop", rec->desktop},   {"profiles", rec->profiles},
                 {"stops", rec->stops},     {"released", rec->released}, {"released_on", rec->released_on},
                 {"config", rec->config},   {"models", rec->models},     {"read_at_stop", rec->read_at_stop}};
  }
  if (name == "test.headless.say") {
    recording()->recognizer->say(args.value("stream", 0U), args.value("text", ""), args.value("final", false),
                                 args.value("flush", false));
    return Value();
  }
  if (name == "test.headless.emit") {
    auto rec = recording();
    std::shared_ptr<host::HostHooks> gate, hooks;
    {
      std::lock_guard lock(rec->m);
      gate = rec->gate;
      hooks = rec->engine_hooks;
    }
    bool delivered = false;
    std::thread([&] {
      if (!gate || !hooks) return;
      auto guard = gate->enter();
      if (!guard) return;
      hooks->emit_event(args.value("name", "test-session-event"), "{}");
      delivered = true;
    }).join();
    return Value{{"delivered", delivered}};
  }
  return std::nullopt;
}

}  // namespace kavrel::testing
