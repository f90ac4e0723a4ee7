#include "engine/ops/handlers/voice.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/shared.h"
#include "core/contract/voice_records.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "engine/engine.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/handler.h"
#include "engine/ops/handlers/voice_driver.h"
#include "engine/tts/local/engine_load.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/setup/setup_host.h"
#include "engine/tts/voiceprint/voice_learning.h"
#include "engine/tts/output/voice_out_devices.h"
#include "engine/tts/voice_out/voice_out_prefs.h"
#include "engine/tts/voice_out/voice_out_queue.h"
#include "engine/tts/voice_out/voice_out_settings.h"
#include "engine/tts/voice_out/voice_out_switches.h"

namespace kavrel::ops::voice {

namespace {

namespace T = kavrel::tts;
namespace R = kavrel::ops::records;
using json::Value;
using Service = std::shared_ptr<T::TtsService>;

constexpr Domain kDomain{"voice.", {}, "voice-out"};

constexpr std::array<std::string_view, 21> kNames = {
    "voice.status",          "voice.readiness",           "voice.set_enabled",
    "voice.setup_status",    "voice.retry_setup",         "voice.driver_status",
    "voice.install_driver",  "voice.output_devices",      "voice.set_device",
    "voice.speak_test",      "voice.flush",               "voice.set_monitor",
    "voice.set_passthrough", "voice.set_output_language", "voice.set_voice",
    "voice.set_use_my_voice", "voice.clear_my_voice",     "voice.diagnostics",
    "voice.set_session_active", "voice.set_desktop_capture_active", "voice.set_user_output"};

bool known(std::string_view name) {
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

OpError host_plays(std::string_view use) {
  return OpError::engine("the host plays synthesis (voice_output: host): use " + std::string(use));
}

// The voice-out service, started on first use.
std::expected<Service, OpError> started(const Context& context) {
  auto service = context.synth->start_voice_out();
  if (!service) return std::unexpected(OpError::engine(std::move(service.error())));
  return std::move(*service);
}

// The engine's set-up host over its voice-out service, made on first use.
std::expected<std::shared_ptr<T::setup::EngineSetupHost>, OpError> setup_host(const Context& context) {
  auto service = started(context);
  if (!service) return std::unexpected(std::move(service.error()));
  if (!context.setup) return std::unexpected(OpError::not_ready("the voice-out set-up is not ready in this engine"));
  return context.setup->get_or_make([&] {
    return T::setup::EngineSetupHost::create(*service, context.resources, *context.runtime);
  });
}

const char* on_off(bool on) { return on ? "true" : "false"; }

Value devices_reply(const std::vector<T::voice_out::VoiceOutTarget>& targets) {
  Value out = Value::array();
  for (const auto& t : targets) {
    out.push_back({{"name", t.name},
                   {"kind", T::voice_out::kind_label(t.kind)},
                   {"is_default", t.is_default},
                   {"mic_name", t.paired_microphone ? Value(*t.paired_microphone) : Value(nullptr)},
                   {"mic_present", t.microphone_present}});
  }
  return out;
}

Value readiness_reply(const T::service::VoiceGpuTier& tier) {
  auto mib = [](const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(nullptr); };
  const char* verdict = tier.tier == 0 ? "ready" : tier.tier == 1 ? "tight" : "unsupported";
  return {{"verdict", verdict},
          {"free_mb", mib(tier.free_mib)},
          {"total_mb", mib(tier.total_mib)},
          {"needed_mb", tier.need_mib},
          {"reason", tier.reason ? Value(*tier.reason) : Value(nullptr)}};
}

// ---- the operations that take no arguments ----

boost::asio::awaitable<OpResult> readiness(const Context& context) {
  auto ran = co_await runtime::run_blocking(*context.runtime, [] { return T::service::voice_gpu_tier(); },
                                            std::nullopt, "readiness probe");
  if (!ran) co_return std::unexpected(OpError::engine("readiness probe failed: " + ran.error().message));
  co_return reply(readiness_reply(*ran));
}

boost::asio::awaitable<OpResult> driver_status(const Context& context) {
  auto ran = co_await runtime::run_blocking(*context.runtime, [] { return driver_status_task(); }, std::nullopt,
                                            "driver probe");
  if (!ran) co_return std::unexpected(OpError::engine("driver probe failed: " + ran.error().message));
  co_return reply(std::move(*ran));
}

boost::asio::awaitable<OpResult> install_driver(const Context& context) {
  auto ran = co_await runtime::run_blocking(*context.runtime, [] { return install_driver_task(); }, std::nullopt,
                                            "driver install");
  if (!ran) co_return std::unexpected(OpError::engine("driver install failed: " + ran.error().message));
  log::info("[TTS] driver install outcome {}", ran->outcome);
  co_return reply(std::move(ran->reply));
}

OpResult setup_status(const Context& context) {
  auto host = setup_host(context);
  if (!host) return std::unexpected(std::move(host.error()));
  return reply((*host)->setup_status());
}

OpResult retry_setup(const Context& context) {
  auto host = setup_host(context);
  if (!host) return std::unexpected(std::move(host.error()));
  (void)(*host)->retry();
  return reply(Value(true));
}

// ---- the operations over the service ----

OpResult set_enabled(const Value& args, const Context& context) {
  auto read = read_args<EnabledArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (context.host_plays) return std::unexpected(host_plays("tts.set_residency"));
  auto service = started(context);
  if (!service) return std::unexpected(std::move(service.error()));
  T::voice_out::set_enabled(**service, read->enabled);
  log::info("[TTS] voice-out enabled={}", on_off(read->enabled));
  if (read->enabled) {
    auto host = setup_host(context);
    if (!host) return std::unexpected(std::move(host.error()));
    (void)(*host)->start_setup();
  }
  return reply(Value{{"enabled", read->enabled}});
}

OpResult speak_test(const Value& args, const Context& context) {
  auto read = read_args<R::SpeakTestArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (context.host_plays) return std::unexpected(host_plays("tts.synthesize"));
  auto service = started(context);
  if (!service) return std::unexpected(std::move(service.error()));
  if (!(*service)->state().enabled.load()) return std::unexpected(OpError::engine("voice-out is disabled"));
  // A full queue drops the phrase with the queue's warning; the test still succeeds.
  T::voice_out::enqueue_segment(**service, read->text, read->lang, /*requested=*/true);
  return reply(Value(true));
}

OpResult set_monitor(const Value& args, T::TtsService& service) {
  auto read = read_args<R::MonitorArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // On plays to the named device, or the default output (an empty name); off passes no device.
  std::optional<std::string> device;
  if (read->enabled) device = read->device.value_or(std::string());
  T::voice_out::set_monitor(service, device);
  log::info("[TTS] sidetone enabled={}", on_off(read->enabled));
  return reply(Value(true));
}

OpResult set_passthrough(const Value& args, const T::TtsService& service) {
  auto read = read_args<EnabledArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  T::service::set_passthrough(service, read->enabled);
  log::info("[TTS] passthrough enabled={}", on_off(read->enabled));
  return reply(Value(true));
}

OpResult set_output_language(const Value& args, const T::TtsService& service) {
  auto read = read_args<LanguageArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto set = T::service::set_output_language(service, read->language); !set)
    return std::unexpected(OpError::invalid_args(std::move(set.error())));
  return reply(Value(true));
}

OpResult set_use_my_voice(const Value& args, const T::TtsService& service) {
  auto read = read_args<EnabledArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // The learning side skips the preferences when the host plays synthesis.
  const T::service::PersistUseMyVoice persist = [](bool on) {
    T::voice_out::update_prefs([on](T::voice_out::VoiceOutPrefs& prefs) { prefs.use_my_voice = on; });
  };
  T::service::set_use_my_voice(service.state(), read->enabled, persist);
  return reply(Value(true));
}

// The operations that need the started service and nothing else of the context.
std::optional<OpResult> answer_on_service(const Value& args, T::TtsService& service, std::string_view name) {
  if (name == "voice.status") return reply(T::service::to_json(T::service::voice_out_status(service)));
  if (name == "voice.diagnostics") return reply(service.diagnostics());
  if (name == "voice.output_devices") return reply(devices_reply(T::voice_out::list_targets()));
  if (name == "voice.flush") {
    T::voice_out::flush_speech(service);
    return reply(Value(true));
  }
  if (name == "voice.set_device") {
    auto read = read_args<R::VoiceDeviceArgs>(args);
    if (!read) return std::unexpected(std::move(read.error()));
    T::voice_out::set_device(service, read->device);
    return reply(Value(true));
  }
  if (name == "voice.set_user_output") {
    auto read = read_args<R::VoiceDeviceArgs>(args);
    if (!read) return std::unexpected(std::move(read.error()));
    T::service::set_user_output(service, read->device);
    return reply(Value(true));
  }
  if (name == "voice.set_monitor") return set_monitor(args, service);
  if (name == "voice.set_passthrough") return set_passthrough(args, service);
  if (name == "voice.set_output_language") return set_output_language(args, service);
  if (name == "voice.set_voice") {
    auto read = read_args<R::VoiceArgs>(args);
    if (!read) return std::unexpected(std::move(read.error()));
    T::voice_out::set_voice(service, read->voice);
    return reply(Value(true));
  }
  if (name == "voice.set_use_my_voice") return set_use_my_voice(args, service);
  if (name == "voice.clear_my_voice") {
    T::service::reset_learned_voice(service.state());
    return reply(Value(true));
  }
  if (name == "voice.set_session_active") {
    auto read = read_args<R::ActiveArgs>(args);
    if (!read) return std::unexpected(std::move(read.error()));
    T::service::set_session_active(service, read->active);
    return reply(Value(true));
  }
  if (name == "voice.set_desktop_capture_active") {
    auto read = read_args<R::ActiveArgs>(args);
    if (!read) return std::unexpected(std::move(read.error()));
    service.state().desktop_capture_active.store(read->active);
    return reply(Value(true));
  }
  return std::nullopt;
}

template <class Record>
std::optional<OpError> refusal_of(const Value& args) {
  auto read = read_args<Record>(args);
  if (read) return std::nullopt;
  return std::move(read.error());
}

// The argument record of `name` read once, before anything else happens: its refusal, if any.
std::optional<OpError> refused_args(std::string_view name, const Value& args) {
  if (name == "voice.set_enabled" || name == "voice.set_passthrough" || name == "voice.set_use_my_voice")
    return refusal_of<EnabledArgs>(args);
  if (name == "voice.set_output_language") return refusal_of<LanguageArgs>(args);
  if (name == "voice.set_device" || name == "voice.set_user_output") return refusal_of<R::VoiceDeviceArgs>(args);
  if (name == "voice.set_monitor") return refusal_of<R::MonitorArgs>(args);
  if (name == "voice.set_voice") return refusal_of<R::VoiceArgs>(args);
  if (name == "voice.set_session_active" || name == "voice.set_desktop_capture_active")
    return refusal_of<R::ActiveArgs>(args);
  if (name == "voice.speak_test") return refusal_of<R::SpeakTestArgs>(args);
  auto none = expect_no_args(args);
  if (none) return std::nullopt;
  return std::move(none.error());
}

}  // namespace

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  if (!engine) co_return answer_not_installed(kDomain, name);
  Context context{engine->synth(), &engine->runtime(), engine->voice_setup(), engine->resources(),
                  engine->options().voice_output_host};
  OpResult out = co_await handle_with(args, std::move(context), name);
  co_return out;
}

boost::asio::awaitable<OpResult> handle_with(const json::Value& args, Context context, std::string_view name) {
  if (!known(name)) co_return std::unexpected(OpError::unknown_op(name));
  if (!context.synth || !context.runtime)
    co_return std::unexpected(OpError::not_ready(std::string(name) + ": voice out is not ready in this engine"));
  if (auto refused = refused_args(name, args)) co_return std::unexpected(std::move(*refused));
  if (name == "voice.readiness") {
    OpResult out = co_await readiness(context);
    co_return out;
  }
  if (name == "voice.driver_status") {
    OpResult out = co_await driver_status(context);
    co_return out;
  }
  if (name == "voice.install_driver") {
    OpResult out = co_await install_driver(context);
    co_return out;
  }
  if (name == "voice.setup_status") co_return setup_status(context);
  if (name == "voice.retry_setup") co_return retry_setup(context);
  if (name == "voice.set_enabled") co_return set_enabled(args, context);
  if (name == "voice.speak_test") co_return speak_test(args, context);

  auto service = started(context);
  if (!service) co_return std::unexpected(std::move(service.error()));
  if (auto out = answer_on_service(args, **service, name)) co_return std::move(*out);
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::voice
