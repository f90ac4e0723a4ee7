// Test-only operations of the testing build of the engine library. They let
// the C-interface tests reach paths that no production operation takes yet:
// host calls, events with chosen names, faults inside a handler, slow work.
//
//   test.throw            throws std::runtime_error("injected fault")
//   test.throw_unknown    throws a value that is not an exception
//   test.fail             {"code", "message"}: fails with that OpError
//   test.host_call        {"name", "args", "bytes", "thread"}: one host call
//                         (from a plain thread of its own when "thread"); replies
//                         {"answered", "value", "bytes"}
//   test.emit             {"name", "payload"}: emits one event
//   test.sleep            {"ms"}: blocks the running thread, replies null
//   test.log              {"message"}: logs "[TEST] {message}" at info level
//   test.telemetry        {"payload"}: sends "sdk-telemetry" to the newest engine
//   test.metrics          {"slot", ...}: one measurement through the process's pipeline
//                         metrics, the slot's arguments under their record keys
//                         ("trigger_to_mt": "ago_ms", negative for the future)
//   test.headless.*       the scripted pipeline of host-fed sessions (test_host_fed.cpp)
//   test.auth_time        {"start"}: the sign-in runs on scripted time from then on
//                         (wall clock at "start" seconds), with short request bounds
//   test.auth_advance     {"seconds"}: moves the scripted time on
//   test.auth_sleeping    replies how many sign-in waits are in progress
//   test.upgrade_notice   replies whether an upgrade-required answer arrived
//   test.network_check    probes at once with the engine's network monitor; replies its status
//   test.mt_request_timeout {"ms"}: the time-out of one cloud translation request from
//                         then on (null: the production 60 s)
//   test.pipeline.*       the scripted pipeline (scripted_pipeline.cpp)
//   test.engine_options   replies what creation recorded in the engine's options:
//                         {"client_version", "install_id", "distribution",
//                          "dev_recording", "voice_output_host", "frame_source_host"}
//   test.host_state       replies the stored host state and the collection gate:
//                         {"signed_in", "training_samples", "collection_allowed",
//                          "collector_active"}

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/http/client_identity.h"
#include "core/http/upgrade_required.h"
#include "core/log/log.h"
#include "engine/auth/sign_in.h"
#include "engine/host/network_monitor.h"
#include "engine/host/runtime_handle.h"
#include "core/runtime/runtime.h"
#include "engine/capi/op_interceptor.h"
#include "engine/capi/telemetry.h"
#include "engine/engine.h"
#include "engine/ops/handlers/mt_connected.h"
#include "engine/host/event_sink.h"
#include "engine/host/host_hooks.h"
#include "engine/host/pipeline_metrics.h"
#include "tests/support/engine_host/test_host_fed.h"
#include "tests/support/engine_host/scripted_pipeline.h"
#include "engine/host/host_state.h"
#include "engine/audio/devices/capture_health.h"

namespace {

using kavrel::json::Value;
using kavrel::ops::OpError;
using kavrel::ops::OpResult;

std::optional<OpResult> test_op(const std::shared_ptr<kavrel::engine::Engine>& engine, std::string_view name,
                                const Value& args) {
  if (!name.starts_with("test.")) return std::nullopt;
  if (name.starts_with("test.headless.")) return kavrel::testing::host_fed_test_op(engine, name, args);
  if (auto answer = kavrel::testing::scripted_pipeline_op(name, args)) return OpResult(std::move(*answer));
  if (name == "test.throw") throw std::runtime_error("injected fault");
  if (name == "test.throw_unknown") throw 42;
  if (name == "test.fail") {
    std::string code = args.value("code", "engine");
    std::string message = args.value("message", "");
    if (code == "invalid_args") return std::unexpected(OpError::invalid_args(message));
    if (code == "not_ready") return std::unexpected(OpError::not_ready(message));
    if (code == "unknown_op") return std::unexpected(OpError(kavrel::ops::OpErrorCode::UnknownOp, message));
    OpError e = OpError::engine(message);
    if (args.contains("detail")) e = std::move(e).with_detail(args["detail"]);
    return std::unexpected(std::move(e));
  }
  if (name == "test.engine_options") {
    const auto& o = engine->options();
    return Value{{"client_version", o.client_version},
                 {"install_id", o.install_id ? Value(*o.install_id) : Value()},
                 {"distribution", kavrel::http::distribution_text(o.distribution)},
                 {"dev_recording", o.dev_recording},
                 {"voice_output_host", o.voice_output_host},
                 {"frame_source_host", o.frame_source_host}};
  }
  if (name == "test.host_state") {
    Value out = Value::object();
    out["signed_in"] = kavrel::host::host_state::signed_in();
    out["training_samples"] = kavrel::host::host_state::training_samples();
    out["collection_allowed"] = kavrel::host::collection_gate::collection_allowed();
    out["collector_active"] = kavrel::host::collection_gate::collector_active();
    return out;
  }
  if (name == "test.host_call") {
    std::string bytes_text = args.value("bytes", "");
    std::vector<std::uint8_t> bytes(bytes_text.begin(), bytes_text.end());
    std::optional<kavrel::host::HostAnswer> answer;
    auto call = [&] {
      answer = engine->hooks()->call(args.value("name", "test.call"), args.value("args", Value::object()), bytes);
    };
    // "thread": make the call from a thread of the engine's own, outside the task runtime.
    if (args.value("thread", false))
      std::thread(call).join();
    else
      call();
    Value reply = Value::object();
    reply["answered"] = answer.has_value();
    reply["value"] = answer ? answer->value() : Value();
    reply["bytes"] = answer ? std::string(answer->bytes().begin(), answer->bytes().end()) : std::string();
    return reply;
  }
  if (name == "test.emit") {
    kavrel::host::emit(*engine->events(), args.value("name", "test-event"), args.value("payload", Value::object()));
    return Value();
  }
  if (name == "test.sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
    return Value();
  }
  if (name == "test.telemetry") {
    kavrel::capi::emit_telemetry(args.value("payload", Value::object()));
    return Value();
  }
  if (name == "test.metrics") {
    auto& m = kavrel::host::pipeline_metrics::current();
    const std::string slot = args.value("slot", "");
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (!args.contains(key) || args[key].is_null()) return std::nullopt;
      return args[key].get<std::string>();
    };
    const auto mode = text("processing_mode");
    const auto domain = text("domain_used");
    if (slot == "speech") m.speech(args.value("stream_id", 0u), args.value("speech_duration_ms", 0u));
    if (slot == "asr_final")
      m.asr_final(args.value("utterance_id", ""), args.value("asr_ms", std::uint64_t{0}), args.value("endpoint_ms", 0u));
    if (slot == "final_emitted") m.final_emitted(args.value("utterance_id", ""));
    if (slot == "mt") {
      const auto server = args.contains("server_ms") && !args["server_ms"].is_null()
                              ? std::optional<std::uint32_t>(args["server_ms"].get<std::uint32_t>())
                              : std::nullopt;
      m.mt(args.value("engine", "") == "cloud" ? kavrel::host::MtEngine::Cloud : kavrel::host::MtEngine::Local,
           args.value("rtt_ms", std::uint64_t{0}), server);
    }
    if (slot == "trigger_to_mt")
      m.trigger_to_mt(std::chrono::steady_clock::now() - std::chrono::milliseconds(args.value("ago_ms", 0)));
    if (slot == "translation")
      m.translation(args.value("stream_id", 0u), mode ? std::optional<std::string_view>(*mode) : std::nullopt,
                    domain ? std::optional<std::string_view>(*domain) : std::nullopt);
    if (slot == "cloud_assist") m.cloud_assist(args.value("speech_ms", 0u), args.value("decode_ms", std::uint64_t{0}));
    if (slot == "voice_out") m.voice_out(args.value("synth_ms", std::uint64_t{0}));
    if (slot == "voice_out_with_audio")
      m.voice_out_with_audio(args.value("synth_ms", std::uint64_t{0}), args.value("audio_ms", std::uint64_t{0}));
    return Value();
  }
  static std::shared_ptr<kavrel::host::ManualTime> auth_time;
  if (name == "test.auth_time") {
    auth_time = std::make_shared<kavrel::host::ManualTime>(args.value("start", std::uint64_t{1'700'000'000}));
    kavrel::auth::service().set_time(auth_time);
    kavrel::auth::service().set_bounds(std::chrono::milliseconds(500), std::chrono::milliseconds(300));
    return Value();
  }
  if (name == "test.auth_advance") {
    if (auth_time) auth_time->advance(std::chrono::seconds(args.value("seconds", 0)));
    return Value();
  }
  if (name == "test.auth_sleeping") return Value(auth_time ? auth_time->sleeping().size() : 0);
  if (name == "test.upgrade_notice") return Value(kavrel::http::upgrade_notice().has_value());
  if (name == "test.network_check") {
    auto monitor = engine->network_monitor();
    if (!monitor) return std::unexpected(OpError::not_ready("no network monitor"));
    monitor->clear_last_check();
    auto status = kavrel::host::global()->spawn(monitor->check()).join();
    if (!status) return std::unexpected(OpError::engine(status.error().message));
    return Value(*status);
  }
  if (name == "test.mt_request_timeout") {
    const auto ms = args.find("ms");
    kavrel::ops::mt::set_cloud_request_timeout(ms == args.end() || ms->is_null()
                                                   ? std::chrono::milliseconds(60'000)
                                                   : std::chrono::milliseconds(ms->get<std::int64_t>()));
    return Value();
  }
  // The session's audio statistics: "mic_speech_s" sets that value (as the router would) and the
  // answer is the value held after it.
  if (name == "test.audio_stats") {
    if (args.contains("mic_speech_s")) {
      const auto value = args["mic_speech_s"].get<std::uint64_t>();
      kavrel::audio::devices::session_stats::update([value](auto& s) { s.mic_speech_s = value; });
    }
    return Value(kavrel::audio::devices::session_stats::read().mic_speech_s);
  }
  if (name == "test.log") {
    kavrel::log::info("[TEST] {}", args.value("message", ""));
    return Value();
  }
  return std::nullopt;
}

const bool installed = [] {
  kavrel::capi::set_op_interceptor(&test_op);
  kavrel::testing::install_scripted_pipeline();
  return true;
}();

}  // namespace
