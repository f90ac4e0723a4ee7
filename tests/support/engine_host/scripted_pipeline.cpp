// A scripted translation pipeline for the testing build of the engine library.
// Every engine created by that library gets one; the test steers all of them
// through test-only operations:
//
//   test.pipeline.script   {"init_error", "start_error", "stop_error": text or null,
//                           "usable": bool (true), "hold": ["init" | "start_audio" | "stop" | "diagnostics"]}
//                          replaces the script and clears the call log
//   test.pipeline.release  opens every held gate
//   test.pipeline.calls    the calls made so far, in order (["init", "start_audio", ...]); the
//                          setters that carry session choices appear as "name:value"
//   test.pipeline.emit     {"name", "payload"}: the newest pipeline emits that event through the
//                          sink the session gave it, as the recognition engine would
//
// A held call waits until released, at most 20 s.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"
#include "engine/pipeline/pipeline.h"
#include "tests/support/engine_host/scripted_pipeline.h"

namespace kavrel::testing {

namespace {

using kavrel::json::Value;
using kavrel::pipeline::PipelineError;

// The default script lets every call succeed and holds no gate.
struct Script {
  std::optional<std::string> init_error;
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
  bool usable = true;
  std::set<std::string> held;
};

// Guards the sink, the script and the call log, which all pipelines share. Code that needs a
// pipeline's m_ as well takes m_ first.
std::mutex g_lock;
std::condition_variable g_cv;
// The sink the newest session handed its pipeline.
std::shared_ptr<kavrel::host::EventSink> g_sink;
Script g_script;
std::vector<std::string> g_calls;

// Logs the call and waits while its gate is held.
void enter(const std::string& call) {
  // The call is logged before it waits, so a test can see in the log that a held call has been
  // reached.
  std::unique_lock lock(g_lock);
  g_calls.push_back(call);
  g_cv.notify_all();
  // Waiting releases g_lock, which lets the release and script operations run. The result is
  // ignored: after two minutes the call goes on as if released.
  g_cv.wait_for(lock, std::chrono::minutes(2), [&] { return !g_script.held.contains(call); });
}

// Each pipeline keeps its own configuration, running state and override under m_, while outcomes
// come from the shared script.
class ScriptedPipeline final : public kavrel::pipeline::Pipeline {
 public:
  std::expected<void, PipelineError> init(const kavrel::pipeline::PipelineConfig& config) override {
    // Passed before m_ is taken, so queries such as is_running() still answer while init is held.
    // The outcome is read only afterwards: if init is held and a new script without that hold sets
    // init_error to "x", the waiting init fails with "x".
    enter("init");
    std::lock_guard lock(m_);
    std::lock_guard s(g_lock);
    // A scripted failure returns before any member changes, so an earlier successful configuration
    // stays in force.
    if (g_script.init_error) return std::unexpected(PipelineError::other(*g_script.init_error));
    config_ = config;
    local_override_ = false;  // a new recognition engine starts without the override
    return {};
  }
  std::optional<kavrel::pipeline::PipelineConfig> initialized_for() const override {
    std::lock_guard lock(m_);
    return config_;
  }
  std::expected<kavrel::pipeline::AudioStarted, PipelineError> start_audio(
      const kavrel::pipeline::AudioStartRequest& request) override {
    enter("start_audio");
    std::lock_guard lock(m_);
    // Comes before the scripted error, so a second start reports already running even when
    // start_error is set.
    if (running_) return std::unexpected(PipelineError::already_running());
    std::lock_guard s(g_lock);
    if (g_script.start_error) return std::unexpected(PipelineError::other(*g_script.start_error));
    running_ = true;
    return kavrel::pipeline::AudioStarted{request.mic, request.desktop};
  }
  std::expected<void, PipelineError> stop() override {
    enter("stop");
    std::lock_guard lock(m_);
    std::lock_guard s(g_lock);
    // The scripted error applies only while running and leaves running_ true. Stopping an idle
    // pipeline succeeds.
    if (running_ && g_script.stop_error) return std::unexpected(PipelineError::other(*g_script.stop_error));
    running_ = false;
    return {};
  }
  bool is_running() const override {
    std::lock_guard lock(m_);
    return running_;
  }
  // True from the first successful init on, since nothing resets config_.
  bool has_recognition_engine() const override { return initialized_for().has_value(); }
  bool has_recognizers_for(bool, bool) const override { return usable(); }
  // Needs at least one requested stream, unlike has_recognizers_for(), which ignores its
  // arguments.
  bool has_usable_recognizer(bool mic, bool desktop) const override { return (mic || desktop) && usable(); }
  bool has_qwen_lanes(bool, bool) const override { return false; }
  void switch_profile(std::string_view profile) override { note("switch_profile:" + std::string(profile)); }
  void update_languages(std::string_view, std::string_view, std::string_view) override {}
  void set_event_sink(std::shared_ptr<kavrel::host::EventSink> sink) override {
    // The last caller wins across all pipelines, and the shared pointer keeps that sink alive for
    // test.pipeline.emit.
    std::lock_guard s(g_lock);
    g_sink = std::move(sink);
  }
  void set_transcription_only(bool) override {}
  void set_conversation_mode(bool enabled) override { note(std::string("conversation:") + (enabled ? "on" : "off")); }
  void set_cloud_mt_available(bool) override {}
  void set_domain(std::optional<kavrel::pipeline::Domain> domain) override {
    // Category "a" with context "b" is logged as "set_domain:a:b", no domain as "set_domain:none".
    note("set_domain:" + (domain ? domain->category + ":" + domain->context : std::string("none")));
  }
  void set_enabled_languages(std::vector<std::string>) override {}
  void set_recognition_languages(std::vector<std::string> languages) override {
    std::string joined;
    // The comma goes in only once something is there: "de" and "en" give "de,en", and an empty
    // list leaves nothing after the colon.
    for (const auto& code : languages) joined += (joined.empty() ? "" : ",") + code;
    note("recognition_languages:" + joined);
  }
  void set_integration_mode(std::uint8_t) override {}
  std::uint8_t integration_mode() const override { return 0; }
  void set_session_flags(std::shared_ptr<kavrel::pipeline::SessionFlags>) override {}
  std::optional<Value> asr_diagnostics() const override {
    // The gate comes first, so the call is logged and can be held even when there is no engine to
    // report on.
    enter("diagnostics");
    if (!has_recognition_engine()) return std::nullopt;
    Value report = Value::object();
    report["asr_model_id"] = initialized_for()->asr_model_id;
    return report;
  }
  bool set_asr_backend_override(std::string_view backend) override {
    // Before a successful init the override is refused and not logged.
    if (!has_recognition_engine()) return false;
    note("backend_override:" + std::string(backend));
    std::lock_guard lock(m_);
    // Any other backend name clears the override.
    local_override_ = backend == "sherpa-local";
    return true;
  }
  bool asr_local_override() const override {
    if (!has_recognition_engine()) return false;
    std::lock_guard lock(m_);
    return local_override_;
  }
  bool reload_recognizers(const std::string& language) override {
    if (!has_recognition_engine()) return false;
    note("reload_recognizers:" + language);
    return true;
  }
  void refresh_rnnlms(const std::vector<std::string>& languages) override {
    std::string joined;
    for (const auto& language : languages) joined += (joined.empty() ? "" : ",") + language;
    note("refresh_rnnlms:" + joined);
  }

 private:
  // Locks g_lock, which is not recursive, so neither this nor note() may be called while holding
  // it.
  static bool usable() {
    std::lock_guard s(g_lock);
    return g_script.usable;
  }
  static void note(std::string call) {
    std::lock_guard s(g_lock);
    g_calls.push_back(std::move(call));
  }
  mutable std::mutex m_;
  std::optional<kavrel::pipeline::PipelineConfig> config_;
  bool running_ = false;
  bool local_override_ = false;
};

// A missing key, a null or a non-string value means no error. An empty string still counts as one,
// so the call fails with an empty message.
std::optional<std::string> text_or_none(const Value& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

}  // namespace

void install_scripted_pipeline() {
  // Every pipeline made here is a separate object, but all follow the same script and write to the
  // same log.
  kavrel::pipeline::set_provider([] { return std::make_shared<ScriptedPipeline>(); });
}

std::optional<Value> scripted_pipeline_op(std::string_view name, const Value& args) {
  if (name == "test.pipeline.script") {
    // Built completely before locking: if a value has the wrong type and the JSON library throws,
    // the old script and log remain untouched.
    Script next;
    next.init_error = text_or_none(args, "init_error");
    next.start_error = text_or_none(args, "start_error");
    next.stop_error = text_or_none(args, "stop_error");
    next.usable = args.is_object() ? args.value("usable", true) : true;
    if (args.is_object() && args.contains("hold"))
      for (const auto& gate : args["hold"]) next.held.insert(gate.get<std::string>());
    std::lock_guard lock(g_lock);
    g_script = std::move(next);
    g_calls.clear();
    // Calls waiting at a gate the new script no longer holds must wake up and go on.
    g_cv.notify_all();
    // A null value means the operation was handled; nullopt, at the end, means the name is not one
    // of these.
    return Value();
  }
  if (name == "test.pipeline.release") {
    std::lock_guard lock(g_lock);
    // The gates stay open for later calls too, until another script holds them.
    g_script.held.clear();
    g_cv.notify_all();
    return Value();
  }
  if (name == "test.pipeline.emit") {
    std::shared_ptr<kavrel::host::EventSink> sink;
    {
      std::lock_guard lock(g_lock);
      // Copied so that emit runs without g_lock; a receiver that calls back into a pipeline would
      // otherwise block on it.
      sink = g_sink;
    }
    if (!sink || !args.is_object() || !args.contains("name")) return Value(false);
    // A missing payload is sent as null.
    sink->emit(args["name"].get<std::string>(), args.value("payload", Value()));
    return Value(true);
  }
  if (name == "test.pipeline.calls") {
    std::lock_guard lock(g_lock);
    return Value(g_calls);
  }
  return std::nullopt;
}

}  // namespace kavrel::testing
