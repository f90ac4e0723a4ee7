/*
 * Answers the "audio." operations: `handle` awaits `answer`, which picks a body by the operation's
 * name. Bodies that need the translation pipeline are coroutines that give a callback to
 * `with_translation_pipeline`, await it, and then build the reply from locals the callback filled.
 * Where a body takes arguments and needs an engine, it reads the arguments first, so a malformed
 * call gets the argument error even without an engine. Mute flags, the microphone name and the
 * source policy are kept on the engine's side, and a running pipeline is changed in addition to
 * that.
 */
#include "engine/ops/handlers/handlers.h"

#include <functional>
#include <nlohmann/json.hpp>

#include "core/contract/audio_records.h"
#include "core/json/op_reply.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/audio/capture/capture.h"
#include "engine/audio/devices/device_snapshot.h"
#include "engine/audio/devices/device_watch.h"
#include "engine/audio/mute_state.h"
#include "engine/audio/playback/idle_forward.h"
#include "engine/audio/policy/app_capture.h"
#include "engine/audio/policy/source_policy.h"
#include "engine/audio/system_tap/system_audio.h"
#include "engine/engine.h"
#include "engine/host/event_sink.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/pipeline_step.h"
#include "engine/ops/refusals.h"
#include "engine/pipeline/collect/sample_collector.h"
#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/pipeline/stream_labels.h"
#include "engine/session/controller.h"
#include "engine/tts/requests/engine_synth.h"
#include "platform/audio/audio_host.h"

namespace kavrel::ops::audio {

namespace {

namespace AR = records;
namespace sa = kavrel::audio::systemaudio;
namespace dev = kavrel::audio::devices;
namespace idle = kavrel::audio::idle_forward;
namespace pa = platform::audio;
using pipeline::TranslationPipeline;

// Operations that act on the engine's capture, synthesis or application-capture side answer
// not_ready when they are called without an engine.
constexpr std::string_view kCaptureService = "audio capture";
constexpr std::string_view kAppCaptureService = "application capture";
constexpr std::string_view kSynthesisService = "speech synthesis";

// Names both the operation and the service it lacks; capture is the default because most bodies
// that refuse this way act on it.
OpResult not_built(std::string_view name, std::string_view service = kCaptureService) {
  return std::unexpected(service_not_installed(name, service));
}

// ---------------------------------------------------------------- devices

OpResult devices(bool inputs) {
  // One body serves both lists: `answer` passes true for "audio.devices" and false for
  // "audio.output_devices". No engine is needed, since the device layer comes from the platform's
  // host.
  auto device_layer = pa::default_host();
  auto entries = dev::list_entries(*device_layer, inputs);
  // A failed listing fails the whole operation; an empty list is a normal reply with an empty
  // array.
  if (!entries) return std::unexpected(OpError::engine(std::move(entries.error())));
  json::Value out = json::Value::array();
  for (auto& e : *entries) {
    // The capture layer's own reading of the name, so that a page can mark what the capture refuses or warns of.
    std::string kind(kavrel::audio::capture::is_virtual_or_loopback_device(e.name));
    // `kind` has to be computed before this line, because `e.name` is moved from here. It is a
    // string of its own, so it does not depend on the name staying in place.
    out.push_back(json::to_value(AR::EngineDevice{std::move(e.id), std::move(e.name), e.is_default, std::move(kind)}));
  }
  return reply(std::move(out));
}

OpResult default_device_names() {
  auto device_layer = pa::default_host();
  return reply(AR::DefaultDeviceNames{dev::default_input_name(*device_layer), dev::default_output_name(*device_layer)});
}

// Joins what the pipeline has open with the host's current defaults. The two can differ: a lane
// may run on a chosen device while the default is another one.
boost::asio::awaitable<OpResult> active_devices(std::shared_ptr<engine::Engine> engine) {
  pipeline::RouterSnapshot snapshot;
  // The callback writes into this coroutine's frame by reference, which holds only because the
  // task is awaited before `snapshot` is read or goes away. If the callback does not run, the
  // snapshot keeps its initial values and the reply still carries the defaults.
  std::function<void(TranslationPipeline&)> copy = [&snapshot](TranslationPipeline& p) {
    snapshot = p.router_snapshot();
  };
  auto copied = with_translation_pipeline(engine, std::move(copy));
  co_await std::move(copied);
  AR::ActiveDevices out;
  out.mic_device = snapshot.mic_device;
  out.desktop_device = snapshot.desktop_device;
  out.mic_is_system_monitor = snapshot.mic_is_monitor;
  // The kind is derived from the name, so it stays unset when no microphone is open.
  if (snapshot.mic_device) out.mic_kind = std::string(kavrel::audio::capture::is_virtual_or_loopback_device(*snapshot.mic_device));
  auto device_layer = pa::default_host();
  out.default_input = dev::default_input_name(*device_layer);
  out.default_output = dev::default_output_name(*device_layer);
  co_return reply(out);
}

// ---------------------------------------------------------------- mute

OpResult mute(const std::shared_ptr<engine::Engine>& engine) {
  // A missing engine is answered with null, not with a refusal, exactly like flags that are not
  // known further down. A caller has to tell null apart from "both unmuted".
  if (!engine) return reply(json::Value(nullptr));
  // Flags that come from a damaged file rather than from the player are told whenever they are
  // read, until the player sets them (a page shows the same notice once).
  if (auto aside = engine->mute_state().kept_aside(); aside && engine->events())
    kavrel::host::notify_file_kept_aside(*engine->events(), "mute-kept-aside",
                                 "Your mute settings could not be read, so Kavrel muted your microphone and the game "
                                 "audio. Unmute them when you are ready.",
                                 *aside);
  auto flags = engine->mute_state().current();
  if (!flags) return reply(json::Value(nullptr));
  return reply(AR::AudioMuteConfig{flags->mic_muted, flags->desktop_muted});
}

// Stores the flags, then brings the live pipeline in line with them. Failures on the live side are
// logged and do not fail the operation, so the reply repeats the requested flags. With mic_muted
// false and desktop_muted true, the mic lane is unmuted and opened, while the desktop lane is only
// muted.
boost::asio::awaitable<OpResult> set_mute(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                          std::string_view name) {
  auto read = AR::read_set_mute_args(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!engine) co_return not_built(name);
  const AR::SetMuteArgs flags = *read;
  log::info("Setting audio mute - mic: {}, desktop: {}", flags.mic_muted, flags.desktop_muted);
  // Persisting comes before the pipeline step, so the choice is recorded whatever happens to the
  // live lanes.
  kavrel::audio::persist(engine->mute_state(), {flags.mic_muted, flags.desktop_muted});

  // Starts with no active sources and no change; just the callback below fills these two in.
  AR::SetMuteReply out{flags.mic_muted, flags.desktop_muted, std::nullopt, false};
  std::function<void(TranslationPipeline&)> apply = [&out, flags](TranslationPipeline& p) {
    // Each lane is handled on its own: a failure on the mic lane does not keep the desktop lane
    // from being applied.
    for (const std::string_view lane : {std::string_view("mic"), std::string_view("desktop")}) {
      const bool muted = lane == "mic" ? flags.mic_muted : flags.desktop_muted;
      if (auto applied = p.set_stream_muted(lane, muted); !applied)
        log::warn("Live {} mute apply failed: {}", lane, applied.error().text());
      // A muted lane needs no open source. An unmuted one may never have been opened, so it goes
      // on to `open_stream`.
      if (muted) continue;
      // Three outcomes: an error is logged, true means the sources changed and is reported to the
      // caller, and false leaves `sources_changed` as it was.
      auto opened = p.open_stream(lane);
      if (!opened)
        log::warn("[AUDIO-MUTE] could not open {} on unmute: {}", lane, opened.error().text());
      else if (*opened)
        out.sources_changed = true;
    }
    // The sources of a running session; an idle pipeline has none.
    if (p.is_running()) {
      const pipeline::AudioStarted open = p.open_streams();
      out.active = AR::ActiveSources{open.mic, open.desktop};
    }
  };
  auto applied = with_translation_pipeline(engine, std::move(apply));
  co_await std::move(applied);
  co_return reply(out);
}

// ---------------------------------------------------------------- lanes

boost::asio::awaitable<OpResult> set_pipeline_device(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                                     std::string_view name) {
  // Sets the device of one lane. A pipeline that is not running is no error: the reply then says
  // `switched_live` false. A running pipeline that cannot switch turns into an engine error.
  auto read = read_args<AR::SetPipelineDeviceArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const std::string& given = read->lane;
  const auto stream = pipeline::stream_of_name(given);
  if (!stream)
    co_return std::unexpected(OpError::invalid_args("unknown lane `" + given + "` (expected `mic` or `desktop`)"));
  // From here on the canonical label is used instead of the caller's spelling; the comparison with
  // "mic" below depends on it.
  const std::string lane = pipeline::lane_label(*stream);
  if (!engine) co_return not_built(name);
  // An absent `device_id` stays empty all the way to the pipeline. The word "default" in `label`
  // is for the log and is never passed on as a device name.
  const std::optional<std::string> device = read->device_id;
  const std::string label = device.value_or("default");

  if (lane == "mic") {
    // The idle forwarding shares this name, so it is written under its mutex and also when no
    // pipeline runs. The enclosing block releases the lock before the coroutine can suspend at the
    // await below.
    const auto& microphone = engine->idle_forward()->microphone;
    std::unique_lock lock(microphone->m);
    microphone->name = device;
  }

  // Together these two tell the three outcomes apart: both unset for an idle pipeline, `failure`
  // set for a refused switch, `switched_live` true for a completed one.
  bool switched_live = false;
  std::optional<std::string> failure;
  std::function<void(TranslationPipeline&)> live = [&](TranslationPipeline& p) {
    if (!p.is_running()) return;
    if (auto switched = p.switch_stream_device(lane, device); !switched) {
      log::error("Pipeline {} device switch to '{}' failed: {}", lane, label, switched.error().text());
      // The text is copied out because `switched` ends with the if statement, while the error
      // reply is built after the await.
      failure = switched.error().text();
      return;
    }
    switched_live = true;
  };
  auto switching = with_translation_pipeline(engine, std::move(live));
  co_await std::move(switching);
  if (failure) co_return std::unexpected(OpError::engine(std::move(*failure)));
  log::info("Pipeline {} device set to: {}", lane, label);
  co_return reply(AR::SetPipelineDeviceReply{switched_live});
}

// ---------------------------------------------------------------- background services

OpResult start_services(const std::shared_ptr<engine::Engine>& engine, std::string_view name) {
  if (!engine) return not_built(name);
  // Works on a copy, so the device layer and the start hook are set for this start alone.
  // `voice_out` is a pointer, so the flag stored through it below reaches the shared object.
  idle::Services services = *engine->idle_forward();
  services.device_layer = pa::default_host();
  // A host that plays synthesis itself owns the virtual microphone: nothing is forwarded into it.
  if (engine->options().voice_output_host) services.voice_out->forward_off.store(true);
  // The hook keeps its own copies of the device layer and the event sink, but just a reference to
  // the runtime, which therefore has to outlive it.
  services.start_device_events = [&rt = engine->runtime(), device_layer = services.device_layer,
                                  events = engine->events()] {
    auto task = dev::device_watch::emit_changes(dev::device_watch::subscribe(), device_layer, events);
    // Nobody awaits the device watch: it is detached and goes on after this operation has replied.
    rt.spawn(std::move(task)).detach();
  };
  // A false result is passed on as a normal reply, not as an error.
  const bool started = idle::start(std::move(services));
  if (started) log::info("[AUDIO] background audio services started");
  return reply(AR::StartServicesReply{started});
}

// ---------------------------------------------------------------- system permissions

OpResult turn_on_microphone(const json::Value& args) {
  // The arguments are still checked, so a malformed call gets its own error; a well-formed one is
  // refused with the fixed text.
  auto read = read_args<AR::TurnOnMicrophoneArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  log::warn("Turning the microphone on failed: {}", kMicrophoneUnsupported);
  return std::unexpected(OpError::engine(std::string(kMicrophoneUnsupported)));
}

// Reads the present state and asks for nothing; `request_permission` is the operation that makes
// the request.
OpResult permissions() {
  return reply(AR::PermissionsReply{sa::microphone_status_word(sa::microphone_status()),
                                    sa::screen_capture_preflight()});
}

// The microphone request gives no result here, so its second field stays empty, whereas the screen
// capture request returns one that goes into the reply. Any other kind is an argument error, not
// an unknown operation.
OpResult request_permission(const json::Value& args) {
  auto read = read_args<AR::PermissionArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->kind == "microphone") {
    sa::microphone_request();
    return reply(AR::PermissionRequestReply{true, std::nullopt});
  }
  if (read->kind == "screen_capture") return reply(AR::PermissionRequestReply{true, sa::screen_capture_request()});
  return std::unexpected(
      OpError::invalid_args("unknown permission '" + read->kind + "' (microphone|screen_capture)"));
}

// ---------------------------------------------------------------- synthesis, clips, application capture

// Holds the engine's own inputs back while its speech plays (the synthesis service's deadlines).
OpResult suppress_input(const json::Value& args, const std::shared_ptr<engine::Engine>& engine,
                        std::string_view name) {
  auto read = read_args<AR::SuppressInputArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!engine) return not_built(name, kSynthesisService);
  // The microphone and the desktop device get separate spans, so one can be held back longer than
  // the other.
  kavrel::tts::input_suppression::suppress_input(engine->synth()->suppression(), read->mic_ms,
                                                 read->desktop_device_ms);
  return reply(json::Value::object());
}

// The clip operations work on the engine's sample collector, which exists only over a clip store.
OpResult clip_promote(const json::Value& args, const std::shared_ptr<engine::Engine>& engine) {
  auto read = read_args<AR::ClipPromoteArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // No engine and an engine without a collector both arrive here as null, and `missing_clip_store`
  // turns that into the error to return.
  auto collector = missing_clip_store(engine ? engine->sample_collector() : nullptr);
  if (!collector) return std::unexpected(std::move(collector.error()));
  // Any reason other than `UserFlagged` is a successful reply with `queued` false, so the caller
  // must read the field and not just the success.
  const bool queued = (*collector)->flag_user_clip(read->sample_ref) == pipeline::collect::ClipReason::UserFlagged;
  if (queued) log::info("[AUDIO-CAP] user-flagged clip queued for the host's store");
  return reply(AR::ClipPromoteReply{queued});
}

// Shares the null handling of `clip_promote`: without a collector it returns the error instead of
// pretending to have cleared something.
OpResult clip_clear(const std::shared_ptr<engine::Engine>& engine) {
  auto collector = missing_clip_store(engine ? engine->sample_collector() : nullptr);
  if (!collector) return std::unexpected(std::move(collector.error()));
  (*collector)->clear();
  return reply(json::Value::object());
}

OpResult set_source_policy(const json::Value& args, const std::shared_ptr<engine::Engine>& engine,
                           std::string_view name) {
  auto read = read_args<AR::SourcePolicyArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // The strings and lists are moved out of `read`, which is not used again after this.
  kavrel::audio::SourcePolicyInput input{std::move(read->voice_chat), std::move(read->labels),
                                         std::move(read->never_capture), read->max_sources, read->idle_close_ms};
  // Parsed before the engine is looked at, so a bad policy is an argument error in either case.
  // Nothing is installed unless the whole input parses, so a refused call leaves the earlier
  // policy in place.
  auto checked = kavrel::audio::source_policy::parse(input);
  if (!checked) return std::unexpected(OpError::invalid_args(std::move(checked.error())));
  if (!engine) return not_built(name, kAppCaptureService);
  // The provider keeps the policy although this platform captures no single application.
  engine->app_capture()->policy().install(std::move(*checked));
  log::info("[APP-CAPTURE] source policy set by the host");
  return reply(json::Value::object());
}

// `engine` is moved into the coroutine bodies and lent by reference to the others. Each branch
// that moves it also returns, so no later comparison meets an empty pointer; a new branch has to
// keep to that.
boost::asio::awaitable<OpResult> answer(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  if (name == "audio.devices") co_return devices(true);
  if (name == "audio.output_devices") co_return devices(false);
  if (name == "audio.active_devices") {
    auto task = active_devices(std::move(engine));
    co_return co_await std::move(task);
  }
  if (name == "audio.default_device_names") co_return default_device_names();
  if (name == "audio.mute") co_return mute(engine);
  if (name == "audio.set_mute") {
    auto task = set_mute(args, std::move(engine), name);
    co_return co_await std::move(task);
  }
  if (name == "audio.set_pipeline_device") {
    auto task = set_pipeline_device(args, std::move(engine), name);
    co_return co_await std::move(task);
  }
  if (name == "audio.turn_on_microphone") co_return turn_on_microphone(args);
  if (name == "audio.permissions") co_return permissions();
  if (name == "audio.request_permission") co_return request_permission(args);
  if (name == "audio.start_services") co_return start_services(engine, name);
  if (name == "audio.suppress_input") co_return suppress_input(args, engine, name);
  if (name == "audio.clip_promote") co_return clip_promote(args, engine);
  if (name == "audio.clip_clear") co_return clip_clear(engine);
  if (name == "audio.set_source_policy") co_return set_source_policy(args, engine, name);
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace

// `args` and `name` are not copied on the way down, so the caller must keep both alive until this
// awaitable has finished.
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  auto task = answer(args, std::move(engine), name);
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace kavrel::ops::audio
