/*
 * Switches the pipeline's microphone and desktop devices and drives the settings page's two tests,
 * the level monitor and the loopback. A device change goes into the configuration first, then to
 * the settings service and last to the engine. The tests share three bodies for start, stop and
 * query, and a Test value picks the service call. The service lives in a slot of the app state and
 * is used under that slot's lock; starting a test or changing the microphone may create it, and
 * cleanup_audio_service empties the slot. The other commands ask the engine or open a system page.
 */
#include "client/commands/audio/device_commands.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/audio_settings/pipeline_devices.h"
#include "client/audio_settings/settings_service.h"
#include "client/commands/audio/audio_commands.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/translation/tts_commands.h"
#include "core/contract/audio_records.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/runtime/cancellation.h"

namespace kavrel::commands::devices::wire {

// The engine's answer to "audio.active_devices" (the contract's record).
using EngineActiveDevices = ops::records::ActiveDevices;
// The same report as the page receives it (every key always present).
struct ActiveDevicesView {
  // The order of the members matters: get_active_audio_devices fills them by position. The two
  // device fields share a type, as do the two defaults, so a swap would compile and exchange the
  // values on the page.
  std::optional<std::string> mic_device;
  std::optional<std::string> desktop_device;
  bool mic_is_system_monitor = false;
  std::string mic_kind;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
};

}  // namespace kavrel::commands::devices::wire

namespace dw = kavrel::commands::devices::wire;
KAVREL_JSON_DECLARE(dw::ActiveDevicesView);

template <>
struct kavrel::json::Describe<dw::ActiveDevicesView> {
  using T = dw::ActiveDevicesView;
  static constexpr std::string_view name = "ActiveDevices";
  static constexpr auto fields =
      std::tuple{field("micDevice", &T::mic_device), field("desktopDevice", &T::desktop_device),
                 field("micIsSystemMonitor", &T::mic_is_system_monitor), field("micKind", &T::mic_kind),
                 field("defaultInput", &T::default_input), field("defaultOutput", &T::default_output)};
};
KAVREL_JSON_DEFINE(dw::ActiveDevicesView);

namespace kavrel::commands::devices {

namespace device_commands_detail {

using client::audio::AudioResult;
using client::audio::AudioServiceSlot;
using client::audio::AudioSettingsService;
using EngineContext = std::shared_ptr<const engine::EngineCommandContext>;

std::string device_text(const std::optional<std::string>& id) { return id.value_or("default"); }

// The installed context with the state's audio service slot, or the command's
// "not available" text.
std::expected<EngineContext, std::string> require_slot(const Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) return ctx;
  // Callers dereference audio_service without another test and rely on this check. The returned
  // pointer also keeps the context alive while they wait.
  if (!(*ctx)->state->audio_service) return std::unexpected(not_available_text(call.command(), engine::kServiceName));
  return ctx;
}

// The audio commands' view of this context: the same slot, and a new service
// made with the devices saved in the configuration.
audio::AudioCommandContext audio_context(const EngineContext& ctx) {
  // The broker, the session state update and the passthrough stay unset. That is enough for
  // with_audio_service, which reads only the slot and the factory.
  audio::AudioCommandContext out;
  out.engine = ctx->engine;
  out.slot = ctx->state->audio_service;
  out.app = ctx->app;
  out.factory.app = ctx->app;
  // This is a bare pointer, so the factory takes no share in owning the runtime.
  out.factory.env.runtime = ctx->state->runtime.get();
  // The weak pointer keeps the factory from holding the app state alive; once the state is gone,
  // the saved devices come back empty. The configuration is read when the lambda runs, not when it
  // is made, so a device stored in the meantime is seen.
  out.factory.saved_devices = [weak = std::weak_ptr<client::AppState>(ctx->state)] {
    client::audio::SavedPipelineDevices saved;
    if (auto state = weak.lock()) {
      // Both ids are copied under one shared lock, so they belong to the same state of the
      // configuration. store_device takes the lock exclusively.
      std::shared_lock lock(state->config_lock);
      saved.mic_device_id = state->config.audio.mic_device_id;
      saved.desktop_device_id = state->config.audio.desktop_device_id;
    }
    return saved;
  };
  return out;
}

using SlotGuard = AudioServiceSlot::Guard;

// Writes one of the configuration's pipeline devices; the lock is held only
// while the field is replaced.
void store_device(client::AppState& state, bool mic, const std::optional<std::string>& id) {
  // As a plain function, this releases the lock before the calling coroutine can suspend. A
  // shared_mutex must be unlocked by the thread that locked it, and a coroutine may resume on
  // another one.
  std::unique_lock lock(state.config_lock);
  (mic ? state.config.audio.mic_device_id : state.config.audio.desktop_device_id) = id;
}

enum class Test { LevelMonitor, Loopback };

boost::asio::awaitable<Outcome> start_test(Call& call, Test test) {
  auto ctx = require_slot(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  // with_audio_service takes the context by reference, so it is kept in this frame until the await
  // below is done.
  const auto audio_ctx = audio_context(*ctx);
  // Starting makes a service when the slot is empty; stop_test and test_running work only with one
  // that is already there.
  auto starting = audio::with_audio_service(audio_ctx, [test](AudioSettingsService& service) {
    return test == Test::LevelMonitor ? service.start_level_monitor() : service.start_loopback();
  });
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  if (test == Test::LevelMonitor)
    log::info("Level monitor started");
  else
    log::info("Loopback started");
  co_return reply_null();
}

boost::asio::awaitable<Outcome> stop_test(Call& call, Test test) {
  auto ctx = require_slot(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto locking = client::audio::lock_audio_slot(*(*ctx)->state->audio_service);
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // Without a service there is nothing to stop, so the answer is success and none is created for
  // it.
  if (!**held) co_return reply_null();
  // The reference is valid only while `held` lives: cleanup_audio_service needs the same lock to
  // take the service out of the slot.
  AudioSettingsService& service = ***held;
  const AudioResult stopped = test == Test::LevelMonitor ? service.stop_level_monitor() : service.stop_loopback();
  if (!stopped) co_return std::unexpected(stopped.error().text());
  if (test == Test::LevelMonitor)
    log::info("Level monitor stopped");
  else
    log::info("Loopback stopped");
  co_return reply_null();
}

boost::asio::awaitable<Outcome> test_running(Call& call, Test test) {
  auto ctx = require_slot(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto locking = client::audio::lock_audio_slot(*(*ctx)->state->audio_service);
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // An empty slot reads as "not running", not as an error.
  if (!**held) co_return reply_bool(false);
  const AudioSettingsService& service = ***held;
  co_return reply_bool(test == Test::LevelMonitor ? service.is_level_monitor_running() : service.is_loopback_active());
}

}  // namespace device_commands_detail

using namespace device_commands_detail;

boost::asio::awaitable<Outcome> set_pipeline_mic_device(Call& call) {
  auto id = call.optional_arg<std::string>("deviceId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto ctx = require_slot(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  const std::optional<std::string> device = *id;
  // Stored before the steps below, so a service made by the next one can already find the new
  // microphone through saved_devices. The choice also stays in the configuration when the engine
  // refuses the switch.
  store_device(*(*ctx)->state, true, device);

  // The settings page's service follows the new microphone; what it answers
  // (also a slot emptied in between) does not decide this command.
  const auto audio_ctx = audio_context(*ctx);
  // This creates a service when the slot is empty, unlike the desktop command, which only updates
  // an existing one.
  auto following = audio::with_audio_service(audio_ctx, [device](AudioSettingsService& service) {
    (void)service.set_input_device(device);
    return AudioResult{};
  });
  (void)co_await std::move(following);

  // Only this answer decides the result: an engine error becomes the command's error.
  auto switching = client::audio::switch_pipeline_device(*(*ctx)->engine, "mic", device);
  auto switched = co_await std::move(switching);
  if (!switched) co_return std::unexpected(std::move(switched.error()));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> set_pipeline_desktop_device(Call& call) {
  auto id = call.optional_arg<std::string>("deviceId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto ctx = require_slot(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  const std::optional<std::string> device = *id;
  // As with the microphone, the stored choice is not taken back if a later step fails.
  store_device(*(*ctx)->state, false, device);

  // Voice out follows the user's output; a failure there does not decide this command.
  auto telling = tts::set_user_output(**ctx, device);
  co_await std::move(telling);

  // A service that exists takes the new output for its next loopback; one that
  // runs keeps playing where it plays. No service is made for this.
  {
    // The scope ends the slot's lock before the engine is asked to switch, so other commands that
    // need the slot do not wait for the engine.
    auto locking = client::audio::lock_audio_slot(*(*ctx)->state->audio_service);
    auto held = co_await std::move(locking);
    // Failing to get the lock ends the command here, before the engine is asked. An empty slot is
    // no failure and is passed over.
    if (!held) co_return std::unexpected(std::move(held.error()));
    if (**held) {
      AudioSettingsService& service = ***held;
      // The call takes both ids, so the present input is read back and handed in unchanged; only
      // the output differs.
      service.restore_device_ids(service.get_settings().input_device_id, device);
    }
  }

  auto switching = client::audio::switch_pipeline_device(*(*ctx)->engine, "desktop", device);
  auto switched = co_await std::move(switching);
  if (!switched) co_return std::unexpected(std::move(switched.error()));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> start_level_monitor(Call& call) {
  auto started = start_test(call, Test::LevelMonitor);
  co_return co_await std::move(started);
}

boost::asio::awaitable<Outcome> stop_level_monitor(Call& call) {
  auto stopped = stop_test(call, Test::LevelMonitor);
  co_return co_await std::move(stopped);
}

boost::asio::awaitable<Outcome> is_level_monitor_running(Call& call) {
  auto asked = test_running(call, Test::LevelMonitor);
  co_return co_await std::move(asked);
}

boost::asio::awaitable<Outcome> start_loopback(Call& call) {
  auto started = start_test(call, Test::Loopback);
  co_return co_await std::move(started);
}

boost::asio::awaitable<Outcome> stop_loopback(Call& call) {
  auto stopped = stop_test(call, Test::Loopback);
  co_return co_await std::move(stopped);
}

boost::asio::awaitable<Outcome> is_loopback_active(Call& call) {
  auto asked = test_running(call, Test::Loopback);
  co_return co_await std::move(asked);
}

boost::asio::awaitable<Outcome> cleanup_audio_service(Call& call) {
  auto ctx = require_slot(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto locking = client::audio::lock_audio_slot(*(*ctx)->state->audio_service);
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // Moving the pointer out leaves the slot empty, so a later start makes a new service. A second
  // cleanup finds null and answers null as well.
  std::unique_ptr<AudioSettingsService> service = std::move(**held);
  if (service) {
    service->cleanup();
    log::info("Audio settings service cleaned up");
    // Destroyed here, while `held` still has the slot locked, so no new service can be put into
    // the slot under that lock before the old one is gone.
    service.reset();
  }
  co_return reply_null();
}

boost::asio::awaitable<Outcome> open_microphone_privacy_settings(Call& call) {
  // No engine operation is called here, so the context alone is asked for.
  auto ctx = engine::engine_context();
  if (!ctx) co_return std::unexpected(not_available_text(call.command(), engine::kServiceName));
  log::info("Opening microphone privacy settings: {}", "the desktop's microphone privacy page");
  // The error is the starting value and stands when the context has no open_system_page; otherwise
  // the call's result replaces it. In the first case the page reads "Failed to open microphone
  // settings: this desktop has no microphone privacy page".
  std::expected<void, std::string> opened = std::unexpected(std::string("this desktop has no microphone privacy page"));
  if (ctx->open_system_page) opened = ctx->open_system_page(engine::SystemPage::MicrophonePrivacy);
  if (!opened) {
    log::error("Failed to open microphone privacy settings: {}", opened.error());
    co_return std::unexpected(fmt::format("Failed to open microphone settings: {}", opened.error()));
  }
  co_return reply_null();
}

boost::asio::awaitable<Outcome> turn_on_microphone_endpoint(Call& call) {
  auto device = call.arg<std::string>("device");
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  json::Value args = json::Value::object();
  args["device"] = std::move(*device);
  auto calling = ops::call_op<bool>(*(*ctx)->engine, "audio.turn_on_microphone", std::move(args));
  auto turned = co_await std::move(calling);
  if (!turned) {
    log::warn("Turning the microphone on failed: {}", turned.error());
    co_return std::unexpected(std::move(turned.error()));
  }
  co_return reply_null();
}

boost::asio::awaitable<Outcome> get_active_audio_devices(Call& call) {
  // Only the engine is asked, so this needs neither the service slot nor a settings service.
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto calling = ops::call_op<wire::EngineActiveDevices>(*(*ctx)->engine, "audio.active_devices", json::Value(nullptr));
  auto got = co_await std::move(calling);
  if (!got) co_return std::unexpected(std::move(got.error()));
  // The strings are moved out because the reply is not read again afterwards.
  auto text = json::to_text(wire::ActiveDevicesView{std::move(got->mic_device), std::move(got->desktop_device),
                                                    got->mic_is_system_monitor, std::move(got->mic_kind),
                                                    std::move(got->default_input), std::move(got->default_output)});
  if (!text) co_return std::unexpected(text.error().message);
  co_return std::move(*text);
}

}  // namespace kavrel::commands::devices
