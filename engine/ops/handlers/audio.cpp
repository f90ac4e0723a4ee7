#include "engine/ops/handlers/handlers.h"

#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"
#include "core/log/log.h"
#include "engine/audio/mute_state.h"
#include "engine/audio/policy/source_policy.h"
#include "engine/audio/system_tap/system_audio.h"
#include "engine/engine.h"
#include "engine/ops/args.h"
#include "engine/ops/records/audio_records.h"

namespace kavrel::ops::audio {

namespace {

namespace AR = records;
namespace sa = kavrel::audio::systemaudio;

// The services behind the device, pipeline, capture, synthesis and clip
// operations are not part of this build yet: those operations read their
// arguments and then answer not_ready, never a stand-in result.
constexpr std::string_view kCaptureService = "audio capture";
constexpr std::string_view kAppCaptureService = "application capture";

OpResult not_built(std::string_view name, std::string_view service = kCaptureService) {
  return std::unexpected(service_not_built(name, service));
}

template <class T>
OpResult read_then_not_built(const json::Value& args, std::string_view name) {
  if (auto read = read_args<T>(args); !read) return std::unexpected(std::move(read.error()));
  return not_built(name);
}

OpResult mute(const std::shared_ptr<engine::Engine>& engine) {
  if (!engine) return reply(json::Value(nullptr));
  auto flags = engine->mute_state().current();
  if (!flags) return reply(json::Value(nullptr));
  return reply(AR::MuteStateReply{flags->mic_muted, flags->desktop_muted});
}

OpResult set_mute(const json::Value& args, const std::shared_ptr<engine::Engine>& engine, std::string_view name) {
  auto read = AR::read_set_mute_args(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!engine) return not_built(name);
  log::info("Setting audio mute - mic: {}, desktop: {}", read->mic_muted, read->desktop_muted);
  kavrel::audio::persist(engine->mute_state(), {read->mic_muted, read->desktop_muted});
  // Applying the flags to the capture path and a running session needs the capture service; the
  // flags are kept (and written) all the same so they hold when that service starts.
  return not_built(name);
}

OpResult turn_on_microphone(const json::Value& args) {
  auto read = read_args<AR::TurnOnMicrophoneArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  constexpr std::string_view kText = "not supported on this platform";
  log::warn("Turning the microphone on failed: {}", kText);
  return std::unexpected(OpError::engine(std::string(kText)));
}

OpResult permissions() {
  return reply(AR::PermissionsReply{sa::microphone_status_word(sa::microphone_status()),
                                    sa::screen_capture_preflight()});
}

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

OpResult set_source_policy(const json::Value& args, std::string_view name) {
  auto read = read_args<AR::SourcePolicyArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  kavrel::audio::SourcePolicyInput input{std::move(read->voice_chat), std::move(read->labels),
                                         std::move(read->never_capture), read->max_sources, read->idle_close_ms};
  if (auto checked = kavrel::audio::source_policy::parse(input); !checked)
    return std::unexpected(OpError::invalid_args(std::move(checked.error())));
  // A valid policy has nowhere to go until the application-capture provider exists.
  return not_built(name, kAppCaptureService);
}

// Lanes are named "mic"/"microphone" and "desktop"/"system".
OpResult set_pipeline_device(const json::Value& args, std::string_view name) {
  auto read = read_args<AR::SetPipelineDeviceArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& lane = read->lane;
  if (lane != "mic" && lane != "microphone" && lane != "desktop" && lane != "system")
    return std::unexpected(OpError::invalid_args("unknown lane `" + lane + "` (expected `mic` or `desktop`)"));
  return not_built(name);
}

OpResult answer(const json::Value& args, const std::shared_ptr<engine::Engine>& engine, std::string_view name) {
  if (name == "audio.mute") return mute(engine);
  if (name == "audio.set_mute") return set_mute(args, engine, name);
  if (name == "audio.set_pipeline_device") return set_pipeline_device(args, name);
  if (name == "audio.turn_on_microphone") return turn_on_microphone(args);
  if (name == "audio.permissions") return permissions();
  if (name == "audio.request_permission") return request_permission(args);
  if (name == "audio.suppress_input") return read_then_not_built<AR::SuppressInputArgs>(args, name);
  if (name == "audio.clip_promote") return read_then_not_built<AR::ClipPromoteArgs>(args, name);
  if (name == "audio.set_source_policy") return set_source_policy(args, name);
  if (name == "audio.devices" || name == "audio.output_devices" || name == "audio.active_devices" ||
      name == "audio.default_device_names" || name == "audio.start_services" || name == "audio.clip_clear")
    return not_built(name);
  return std::unexpected(OpError::unknown_op(name));
}

}  // namespace

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  co_return answer(args, engine, name);
}

}  // namespace kavrel::ops::audio
