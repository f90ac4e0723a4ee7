#include "client/commands/translation/tts_commands.h"
#include "core/contract/events.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/commands/dispatch/engine_call.h"
#include "client/engine_client/op_errors.h"
#include "client/voice_out/mod.h"
#include "client/voice_out/setup.h"
#include "client/voice_out/status.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace kavrel::commands::tts {

namespace {

using json::Value;
using client::VoicePrefs;
using client::voice_out::VoiceOut;
using Ctx = std::shared_ptr<const engine::EngineCommandContext>;

std::mutex g_voice_out_lock;
std::shared_ptr<VoiceOut> g_voice_out;

constexpr float kTestPhraseSpeed = 1.3F;

Outcome reply_value(const Value& value) {
  auto text = json::dump(value);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// The controller in host voice output, else null (engine voice output, or not initialised yet).
std::shared_ptr<VoiceOut> host_controller() {
  auto vo = voice_out();
  return vo && vo->host_output() ? vo : nullptr;
}

// An engine operation whose reply is the command's reply.
boost::asio::awaitable<Outcome> ask_engine(const Ctx& ctx, std::string op, Value args) {
  auto calling = ops::call_op<Value>(*ctx->engine, std::move(op), std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply_value(*reply);
}

// An engine operation whose reply is dropped; the command replies null.
boost::asio::awaitable<Outcome> forward(const Ctx& ctx, std::string op, Value args) {
  auto calling = call_voice_op(*ctx, std::move(op), std::move(args));
  auto done = co_await std::move(calling);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return reply_null();
}

// A preference change; skipped while the store is not open (the store logs its own save failures).
void update_prefs(VoiceOut& vo, const std::function<void(VoicePrefs&)>& change) { (void)vo.update_prefs(change); }

void emit_learning_reset(const VoiceOut& vo, bool with_active) {
  Value payload{{"ready", false}, {"progress", 0.0}};
  if (with_active) payload["active"] = false;
  vo.emit(::kavrel::events::kVoiceOutLearning, payload);
}

// Starts a set-up run on the application runtime when the controller has a context for one.
void start_setup(const VoiceOut& vo, bool retry) {
  auto ctx = vo.setup_ctx();
  auto rt = vo.runtime();
  if (!ctx || !rt) return;
  client::voice_out::Setup::start(vo.setup(), std::move(*ctx), retry, *rt);
}


// What a command replies in engine voice output: the engine's reply, or null.
enum class Reply { Engine, Null };

// One command in both modes: engine voice output calls `op` with `args`; host
// voice output runs `host` on the controller (kept in this frame while it runs).
template <class HostBody>
boost::asio::awaitable<Outcome> either(const Call& call, std::string op, Value args, Reply reply, HostBody host) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto vo = host_controller();
  if (!vo) {
    auto asking = reply == Reply::Engine ? ask_engine(*ctx, std::move(op), std::move(args))
                                         : forward(*ctx, std::move(op), std::move(args));
    co_return co_await std::move(asking);
  }
  auto running = host(*vo);
  co_return co_await std::move(running);
}

// A command that asks the engine in both modes.
boost::asio::awaitable<Outcome> engine_only(const Call& call, std::string op) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto asking = ask_engine(*ctx, std::move(op), Value::object());
  co_return co_await std::move(asking);
}

boost::asio::awaitable<Outcome> speak_test(VoiceOut& vo, std::string text, std::string lang) {
  if (!vo.shared()->enabled.load(std::memory_order_acquire)) co_return std::unexpected(std::string("voice-out is disabled"));
  const std::string base = client::voice_out::base_lang(lang);
  const std::string id = "preview-" + std::to_string(vo.preview_counter().fetch_add(1) + 1);
  vo.shared()->note_preview(id, text, base);
  Value args{{"id", id},
             {"text", text},
             {"lang", base},
             {"voice", client::voice_out::voice_ref(vo.prefs().voice)},
             {"speed", kTestPhraseSpeed},
             {"priority", "preview"}};
  auto asking = vo.invoke_engine("tts.synthesize", std::move(args));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(ops::to_cmd_error(reply.error()));
  // A preview the engine did not queue will not play: the page stops waiting for it.
  if (reply->is_object()) {
    const auto queued = reply->find("queued");
    if (queued != reply->end() && queued->is_boolean() && !queued->get<bool>()) {
      vo.emit(::kavrel::events::kVoiceOutStopped, Value::object());
    }
  }
  co_return reply_null();
}

boost::asio::awaitable<Outcome> set_use_my_voice(VoiceOut& vo, bool on) {
  if (on) {
    // Learning follows the voice-out switch; a failure here changes nothing of the preference.
    const bool enabled = vo.shared()->enabled.load(std::memory_order_acquire);
    auto learning = vo.invoke_engine("tts.learning", Value{{"enabled", enabled}});
    (void)co_await std::move(learning);
  }
  update_prefs(vo, [on](VoicePrefs& p) { p.use_my_voice = on; });
  if (!on) emit_learning_reset(vo, /*with_active=*/true);
  auto syncing = vo.resync_engine();
  co_await std::move(syncing);
  co_return reply_null();
}

}  // namespace

void install_voice_out(std::shared_ptr<VoiceOut> voice_out) {
  std::lock_guard held(g_voice_out_lock);
  g_voice_out = std::move(voice_out);
}

std::shared_ptr<VoiceOut> voice_out() {
  {
    std::lock_guard held(g_voice_out_lock);
    if (g_voice_out) return g_voice_out;
  }
  return VoiceOut::instance();
}

bool host_output() { return host_controller() != nullptr; }

boost::asio::awaitable<std::expected<void, std::string>> call_voice_op(const engine::EngineCommandContext& ctx,
                                                                        std::string op, Value args) {
  auto calling = ops::call_op<Value>(*ctx.engine, std::move(op), std::move(args));
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> voice_op(const engine::EngineCommandContext& ctx, std::string op, Value args) {
  auto calling = call_voice_op(ctx, op, std::move(args));
  auto done = co_await std::move(calling);
  if (!done) log::warn("[TTS] {} failed: {}", op, done.error());
}

boost::asio::awaitable<void> set_voice_session_active(const engine::EngineCommandContext& ctx, bool active) {
  auto vo = host_controller();
  if (!vo) {
    auto sending = voice_op(ctx, "voice.set_session_active", Value{{"active", active}});
    co_await std::move(sending);
    co_return;
  }
  vo->session_active()->store(active, std::memory_order_release);
  if (!active) co_return;
  auto applying = vo->apply_saved_enabled();
  co_await std::move(applying);
  auto setup_ctx = vo->setup_ctx();
  auto rt = vo->runtime();
  if (!setup_ctx || !rt) co_return;
  auto ensuring = client::voice_out::Setup::ensure_started(vo->setup(), std::move(*setup_ctx), *rt);
  co_await std::move(ensuring);
}

boost::asio::awaitable<void> set_desktop_capture_active(const engine::EngineCommandContext& ctx, bool active) {
  if (auto vo = host_controller()) {
    vo->shared()->desktop_capture_active.store(active, std::memory_order_relaxed);
    co_return;
  }
  auto sending = voice_op(ctx, "voice.set_desktop_capture_active", Value{{"active", active}});
  co_await std::move(sending);
}

boost::asio::awaitable<void> flush_for_stop(const engine::EngineCommandContext& ctx) {
  if (auto vo = host_controller()) {
    auto cancelling = vo->cancel_speech();
    co_await std::move(cancelling);
    co_return;
  }
  auto sending = voice_op(ctx, "voice.flush", Value::object());
  co_await std::move(sending);
}

boost::asio::awaitable<void> set_user_output(const engine::EngineCommandContext& ctx,
                                             const std::optional<std::string>& device) {
  if (auto vo = host_controller()) {
    vo->set_user_output(device);
    co_return;
  }
  auto sending = voice_op(ctx, "voice.set_user_output", Value{{"device", optional_text(device)}});
  co_await std::move(sending);
}

boost::asio::awaitable<Outcome> voice_out_status(Call& call) {
  auto running = either(call, "voice.status", Value::object(), Reply::Engine,
                        [](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          auto asking = vo.invoke_engine("tts.status", Value::object());
                          auto status = co_await std::move(asking);
                          co_return reply_value(client::voice_out::status_doc(
                              vo.prefs(), status ? *status : Value(nullptr), vo.counters()));
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_readiness(Call& call) {
  auto asking = engine_only(call, "voice.readiness");
  co_return co_await std::move(asking);
}

boost::asio::awaitable<Outcome> voice_out_set_enabled(Call& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto running = either(call, "voice.set_enabled", Value{{"enabled", *enabled}}, Reply::Null,
                        [on = *enabled](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          log::info("[TTS] voice output enabled={}", on);
                          auto applying = vo.set_enabled(on);
                          co_await std::move(applying);
                          if (on) start_setup(vo, /*retry=*/false);
                          co_return reply_null();
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_output_devices(Call& call) {
  auto running = either(call, "voice.output_devices", Value::object(), Reply::Engine,
                        [](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          auto devices = vo.output_devices();
                          if (!devices) co_return std::unexpected(std::move(devices.error()));
                          co_return reply_value(*devices);
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_set_device(Call& call) {
  auto device = call.optional_arg<std::string>("device");
  if (!device) co_return std::unexpected(std::move(device.error()));
  // The engine takes an empty name as it is; here it clears the choice.
  auto running = either(call, "voice.set_device", Value{{"device", optional_text(*device)}}, Reply::Null,
                        [device = *device](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          vo.set_device(device && device->empty() ? std::nullopt : device);
                          co_return reply_null();
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_speak_test(Call& call) {
  auto text = call.arg<std::string>("text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto lang = call.arg<std::string>("lang");
  if (!lang) co_return std::unexpected(std::move(lang.error()));
  auto running = either(call, "voice.speak_test", Value{{"text", *text}, {"lang", *lang}}, Reply::Null,
                        [text = *text, lang = *lang](VoiceOut& vo) { return speak_test(vo, text, lang); });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_flush(Call& call) {
  auto running = either(call, "voice.flush", Value::object(), Reply::Null,
                        [](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          auto cancelling = vo.cancel_speech();
                          co_await std::move(cancelling);
                          co_return reply_null();
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_set_monitor(Call& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto device = call.optional_arg<std::string>("device");
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto running = either(call, "voice.set_monitor", Value{{"enabled", *enabled}, {"device", optional_text(*device)}},
                        Reply::Null,
                        [on = *enabled, device = *device](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          vo.set_monitor(on, device);
                          co_return reply_null();
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_set_passthrough(Call& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto running = either(call, "voice.set_passthrough", Value{{"enabled", *enabled}}, Reply::Null,
                        [on = *enabled](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          vo.set_passthrough(on);
                          co_return reply_null();
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_set_output_language(Call& call) {
  auto language = call.optional_arg<std::string>("language");
  if (!language) co_return std::unexpected(std::move(language.error()));
  auto running = either(call, "voice.set_output_language", Value{{"language", optional_text(*language)}},
                        Reply::Null, [language = *language](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          auto normalized = client::voice_out::normalize_output_language(language);
                          if (!normalized) co_return std::unexpected(std::move(normalized.error()));
                          update_prefs(vo, [&](VoicePrefs& p) { p.output_language = *normalized; });
                          auto syncing = vo.resync_engine();
                          co_await std::move(syncing);
                          co_return reply_null();
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_set_voice(Call& call) {
  auto voice = call.arg<std::string>("voice");
  if (!voice) co_return std::unexpected(std::move(voice.error()));
  auto running = either(call, "voice.set_voice", Value{{"voice", *voice}}, Reply::Null,
                        [voice = *voice](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          update_prefs(vo, [&](VoicePrefs& p) { p.voice = voice; });
                          auto syncing = vo.resync_engine();
                          co_await std::move(syncing);
                          co_return reply_null();
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_set_use_my_voice(Call& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));
  auto running = either(call, "voice.set_use_my_voice", Value{{"enabled", *enabled}}, Reply::Null,
                        [on = *enabled](VoiceOut& vo) { return set_use_my_voice(vo, on); });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_clear_my_voice(Call& call) {
  auto running = either(call, "voice.clear_my_voice", Value::object(), Reply::Null,
                        [](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          auto forgetting = vo.invoke_engine("tts.forget_learned", Value::object());
                          auto forgot = co_await std::move(forgetting);
                          if (!forgot) co_return std::unexpected(ops::to_cmd_error(forgot.error()));
                          emit_learning_reset(vo, /*with_active=*/false);
                          co_return reply_null();
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_driver_status(Call& call) {
  auto asking = engine_only(call, "voice.driver_status");
  co_return co_await std::move(asking);
}

boost::asio::awaitable<Outcome> voice_out_install_driver(Call& call) {
  auto asking = engine_only(call, "voice.install_driver");
  co_return co_await std::move(asking);
}

boost::asio::awaitable<Outcome> voice_out_setup_status(Call& call) {
  auto running = either(call, "voice.setup_status", Value::object(), Reply::Engine,
                        [](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          auto setup_ctx = vo.setup_ctx();
                          auto rt = vo.runtime();
                          if (setup_ctx && rt) {
                            auto ensuring = client::voice_out::Setup::ensure_started(vo.setup(), std::move(*setup_ctx), *rt);
                            co_await std::move(ensuring);
                          }
                          co_return reply_value(client::voice_out::status_doc(vo.setup()->snapshot()));
                        });
  co_return co_await std::move(running);
}

boost::asio::awaitable<Outcome> voice_out_retry_setup(Call& call) {
  auto running = either(call, "voice.retry_setup", Value::object(), Reply::Null,
                        [](VoiceOut& vo) -> boost::asio::awaitable<Outcome> {
                          start_setup(vo, /*retry=*/true);
                          co_return reply_null();
                        });
  co_return co_await std::move(running);
}

}  // namespace kavrel::commands::tts
