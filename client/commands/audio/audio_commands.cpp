/*
 * Answers the audio page by asking the engine or the settings service and turning the result into
 * JSON text. The command bodies take their own shared pointer to the installed context, so a call
 * that is waiting keeps its context when another one is installed or the context is removed.
 * Device lists and mute go to the engine through ops::call_op. Device choices and settings go to
 * the service in the slot, which is made on first need and used under the slot's lock. A mute
 * change also reaches the passthrough, the windows and the broker.
 */
#include "client/commands/audio/audio_commands.h"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/engine_client/engine_ops.h"
#include "client/engine_client/op_errors.h"
#include "client/voice_out/forward.h"
#include "core/contract/audio_records.h"
#include "core/contract/events.h"
#include "core/json/record.h"
#include "core/log/log.h"

namespace kavrel::commands::audio::wire {

// The engine's device lists and its answer to "audio.set_mute" (the contract's records).
using ops::records::EngineDevice;
using ops::records::SetMuteReply;

// A device as the page receives it.
struct WebviewDevice {
  // device_list fills this struct by position, and three members are strings, so changing their
  // order would compile and put values under the wrong keys.
  std::string id;
  std::string name;
  bool is_default = false;
  // The engine's reading of the name ("kavrel-cable", "monitor", "virtual-cable", "physical").
  std::string kind;
};
struct AudioSettingsView {
  std::optional<std::string> input_device_id;
  std::optional<std::string> output_device_id;
  float input_volume = 1.0F;
  float output_volume = 1.0F;
};

}  // namespace kavrel::commands::audio::wire

namespace ca = kavrel::commands::audio::wire;
KAVREL_JSON_DECLARE(ca::WebviewDevice);
KAVREL_JSON_DECLARE(ca::AudioSettingsView);

template <>
struct kavrel::json::Describe<ca::WebviewDevice> {
  using T = ca::WebviewDevice;
  static constexpr std::string_view name = "WebviewDevice";
  // Each entry ties a key of the page's JSON to a member. Renaming a key changes what the page
  // receives; renaming a member does not.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("name", &T::name), field("isDefault", &T::is_default),
                 field("kind", &T::kind)};
};
KAVREL_JSON_DEFINE(ca::WebviewDevice);

template <>
struct kavrel::json::Describe<ca::AudioSettingsView> {
  using T = ca::AudioSettingsView;
  static constexpr std::string_view name = "AudioSettings";
  static constexpr auto fields =
      std::tuple{field("inputDeviceId", &T::input_device_id), field("outputDeviceId", &T::output_device_id),
                 field("inputVolume", &T::input_volume), field("outputVolume", &T::output_volume)};
};
KAVREL_JSON_DEFINE(ca::AudioSettingsView);

namespace kavrel::commands::audio {

using namespace wire;

namespace {

constexpr std::string_view kServiceName = "app audio";

// Guards only the pointer below. The context behind it is const, so the bodies read its members
// without this lock.
std::mutex g_context_lock;
std::shared_ptr<const AudioCommandContext> g_context;

// Returns a copy of the pointer, null before registration and after removal. The lock is released
// on return and so is not held across a co_await.
std::shared_ptr<const AudioCommandContext> context() {
  std::lock_guard held(g_context_lock);
  return g_context;
}

// `op` is a value and lives in the coroutine's frame; `call` is a reference and must outlive the
// wait.
boost::asio::awaitable<Outcome> device_list(Call& call, std::string op) {
  auto ctx = context();
  if (!ctx || !ctx->engine) co_return std::unexpected(not_available_text(call.command(), kServiceName));
  json::Value args(nullptr);
  auto calling = ops::call_op<std::vector<EngineDevice>>(*ctx->engine, std::move(op), std::move(args));
  auto listed = co_await std::move(calling);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // The array is joined by hand from the text of each record: no devices give "[]", two give
  // "[{...},{...}]". One record that cannot be written fails the whole command instead of being
  // left out.
  std::string out = "[";
  for (std::size_t i = 0; i < listed->size(); ++i) {
    auto& d = (*listed)[i];
    auto text = json::to_text(WebviewDevice{std::move(d.id), std::move(d.name), d.is_default, std::move(d.kind)});
    if (!text) co_return std::unexpected(text.error().message);
    if (i > 0) out += ',';
    out += *text;
  }
  out += ']';
  co_return out;
}

// Emits to every window and hands the event to the broker; failures are logged only.
void emit_and_broadcast(const AudioCommandContext& ctx, std::string_view name, std::string_view payload) {
  if (ctx.app) {
    if (auto sent = ctx.app->emit_all(name, payload); !sent) log::warn("Failed to emit '{}': {}", name, sent.error());
  }
  // The broker gets the event even when there is no app or the emit failed.
  if (ctx.broker) ctx.broker(name, payload);
}

// Builds the log form of an optional reason. None gives None, and the reason a"b gives
// Some("a\"b"), as quotes and backslashes get a backslash in front.
std::string reason_debug(const std::optional<std::string>& reason) {
  if (!reason) return "None";
  std::string out = "Some(\"";
  for (char c : *reason) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

void register_audio_commands(AudioCommandContext ctx) {
  auto shared = std::make_shared<const AudioCommandContext>(std::move(ctx));
  std::lock_guard held(g_context_lock);
  g_context = std::move(shared);
}

void unregister_audio_commands() {
  std::lock_guard held(g_context_lock);
  g_context.reset();
}

// `ctx.slot` must be set: it is dereferenced without a test here, so callers check it first. `ctx`
// is a reference, so the caller's object has to live until the result has been awaited.
boost::asio::awaitable<std::expected<void, std::string>> with_audio_service(
    const AudioCommandContext& ctx,
    std::function<client::audio::AudioResult(client::audio::AudioSettingsService&)> op) {
  auto created = client::audio::get_or_create_audio_service(*ctx.slot, ctx.factory);
  auto made = co_await std::move(created);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto locking = client::audio::lock_audio_slot(*ctx.slot);
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // `held` is an expected around a guard: *held is the guard, **held the slot's unique_ptr and
  // ***held the service itself.
  if (!**held) co_return std::unexpected(std::string("Audio settings service not initialized"));
  // `op` runs to its end while the guard is held, so the service cannot be taken out of the slot
  // during the call by code that uses the same lock.
  auto done = op(***held);
  if (!done) co_return std::unexpected(done.error().text());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<Outcome> get_audio_devices(Call& call) {
  std::string op = "audio.devices";
  auto listed = device_list(call, std::move(op));
  co_return co_await std::move(listed);
}

boost::asio::awaitable<Outcome> get_output_devices(Call& call) {
  std::string op = "audio.output_devices";
  auto listed = device_list(call, std::move(op));
  co_return co_await std::move(listed);
}

boost::asio::awaitable<Outcome> audio_mute_get(Call& call) {
  auto ctx = context();
  if (!ctx || !ctx->engine) co_return std::unexpected(not_available_text(call.command(), kServiceName));
  using Mute = std::optional<AudioMuteConfig>;
  json::Value args(nullptr);
  std::string op = "audio.mute";
  auto calling = ops::call_op<Mute>(*ctx->engine, std::move(op), std::move(args));
  auto got = co_await std::move(calling);
  if (!got) co_return std::unexpected(std::move(got.error()));
  // An engine reply without a mute setting goes to the page as null, not as two false flags.
  if (!*got) co_return reply_null();
  auto text = json::to_text(**got);
  if (!text) co_return std::unexpected(text.error().message);
  co_return std::move(*text);
}

boost::asio::awaitable<Outcome> audio_mute_set(Call& call) {
  // The argument is read before the context, so a malformed config is reported as such even when
  // no engine is available.
  auto config = call.arg<AudioMuteConfig>("config");
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto ctx = context();
  if (!ctx || !ctx->engine) co_return std::unexpected(not_available_text(call.command(), kServiceName));
  log::info("Setting audio mute - mic: {}, desktop: {}", config->mic_muted, config->desktop_muted);

  json::Value args = json::to_value(*config);
  std::string op = "audio.set_mute";
  auto calling = ops::call_op<SetMuteReply>(*ctx->engine, std::move(op), std::move(args));
  auto set = co_await std::move(calling);
  if (!set) co_return std::unexpected(std::move(set.error()));

  // The passthrough forwards no microphone audio captured before a mute.
  auto& bed = ctx->passthrough ? *ctx->passthrough : client::voice_out::passthrough_bed();
  // From here on the values come from the engine's reply, not from the request, so the passthrough
  // and the events follow what the engine reports.
  if (bed.voice_out_on()) bed.set_mic_muted(set->mic_muted);

  // A session event needs changed sources, a reply that names the active ones and a session state
  // to update. If that state then reports no change, nothing is emitted. When it is sent, it goes
  // out before the mute event.
  if (set->sources_changed && set->active && ctx->update_active_sources) {
    if (auto state = ctx->update_active_sources(set->active->mic, set->active->desktop)) {
      log::info("[SESSION] phase={} sources={} reason={} seq={}", client::phase_debug_name(state->phase),
                fmt::format("ActiveSources {{ mic: {}, desktop: {} }}", state->sources.mic, state->sources.desktop),
                reason_debug(state->reason), state->seq);
      emit_and_broadcast(*ctx, events::kSessionStateChanged, client::session_state_payload(*state));
    }
  }

  // The mute record as a JSON value: its keys come out in byte order.
  auto payload = json::dump(json::to_value(AudioMuteConfig{set->mic_muted, set->desktop_muted}));
  // The engine has already taken the mute at this point, so a payload that cannot be written costs
  // only the event and the command still answers null.
  if (!payload)
    log::warn("Failed to serialize event '{}': {}", events::kAudioMuteChanged, payload.error().message);
  else
    emit_and_broadcast(*ctx, events::kAudioMuteChanged, *payload);
  co_return reply_null();
}

boost::asio::awaitable<Outcome> get_audio_settings(Call& call) {
  auto ctx = context();
  if (!ctx || !ctx->slot) co_return std::unexpected(not_available_text(call.command(), kServiceName));
  auto created = client::audio::get_or_create_audio_service(*ctx->slot, ctx->factory);
  auto made = co_await std::move(created);
  if (!made) co_return std::unexpected(std::move(made.error()));
  client::audio::AudioSettings settings;
  {
    // The inner scope gives the slot's lock back before the settings are turned into text.
    auto locking = client::audio::lock_audio_slot(*ctx->slot);
    auto held = co_await std::move(locking);
    if (!held) co_return std::unexpected(std::move(held.error()));
    // If the slot was emptied after the service was made, the default-constructed settings are
    // reported, where with_audio_service would return an error.
    if (**held) settings = (**held)->get_settings();
  }
  auto text = json::to_text(AudioSettingsView{std::move(settings.input_device_id), std::move(settings.output_device_id),
                                              settings.input_volume, settings.output_volume});
  if (!text) co_return std::unexpected(text.error().message);
  co_return std::move(*text);
}

namespace {

boost::asio::awaitable<Outcome> set_settings_device(Call& call, bool input) {
  auto id = call.optional_arg<std::string>("deviceId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto ctx = context();
  if (!ctx || !ctx->slot) co_return std::unexpected(not_available_text(call.command(), kServiceName));
  std::optional<std::string> device = *id;
  // The lambda has its own copy of the id, because `device` is read again for the log line. A
  // missing id travels as an empty optional and is logged as "default".
  auto changed = with_audio_service(*ctx, [input, device](client::audio::AudioSettingsService& service) {
    return input ? service.set_input_device(device) : service.set_output_device(device);
  });
  auto done = co_await std::move(changed);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (input)
    log::info("Settings input device set to: {}", device.value_or("default"));
  else
    log::info("Settings output device set to: {}", device.value_or("default"));
  co_return reply_null();
}

}  // namespace

boost::asio::awaitable<Outcome> set_settings_input_device(Call& call) {
  auto set = set_settings_device(call, true);
  co_return co_await std::move(set);
}

boost::asio::awaitable<Outcome> set_settings_output_device(Call& call) {
  auto set = set_settings_device(call, false);
  co_return co_await std::move(set);
}

}  // namespace kavrel::commands::audio
