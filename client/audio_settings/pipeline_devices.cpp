#include "client/audio_settings/pipeline_devices.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/engine_client/engine_ops.h"
#include "client/engine_client/op_errors.h"
#include "core/contract/audio_records.h"
#include "core/json/io.h"
#include "core/log/log.h"

namespace kavrel::client::audio {

// The engine's answer to "audio.set_pipeline_device".
using ops::records::SetPipelineDeviceReply;

namespace {
std::string device_text(const std::optional<std::string>& id) { return id.value_or("default"); }
}  // namespace

boost::asio::awaitable<std::expected<AudioServiceSlot::Guard, std::string>> lock_audio_slot(AudioServiceSlot& slot) {
  auto token = runtime::CancellationToken::timeout_after(kAudioSlotWaitBound);
  auto locking = slot.lock(std::move(token));
  auto held = co_await std::move(locking);
  if (!held)
    co_return std::unexpected(
        fmt::format("Audio settings service busy: gave up after {} s", kAudioSlotWaitBound.count()));
  co_return std::move(*held);
}

boost::asio::awaitable<std::expected<void, std::string>> get_or_create_audio_service(
    AudioServiceSlot& slot, const AudioServiceFactory& factory) {
  auto locking = lock_audio_slot(slot);
  auto held = co_await std::move(locking);
  if (!held) co_return std::unexpected(std::move(held.error()));
  if (**held) co_return std::expected<void, std::string>{};
  auto service = std::make_unique<AudioSettingsService>(factory.env);
  service->set_app_handle(factory.app);
  SavedPipelineDevices saved = factory.saved_devices ? factory.saved_devices() : SavedPipelineDevices{};
  service->restore_device_ids(saved.mic_device_id, saved.desktop_device_id);
  log::info("Audio settings restored from config: mic={}, desktop={}", device_text(saved.mic_device_id),
            device_text(saved.desktop_device_id));
  **held = std::move(service);
  log::info("Audio settings service initialized");
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> switch_pipeline_device(engine_client::EngineOps& engine,
                                                                                std::string lane,
                                                                                std::optional<std::string> device_id) {
  const std::string device = device_text(device_id);
  json::Value args = json::Value::object();
  args["lane"] = lane;
  args["device_id"] = device_id ? json::Value(*device_id) : json::Value(nullptr);
  std::string op = "audio.set_pipeline_device";
  auto reply = co_await engine.call(std::move(op), std::move(args));
  std::string error;
  if (!reply) {
    error = ops::to_cmd_error(reply.error());
  } else if (auto read = json::from_value<SetPipelineDeviceReply>(*reply); !read) {
    error = fmt::format("audio.set_pipeline_device: unexpected reply: {}", read.error().message);
  } else {
    log::info("Pipeline {} device set to: {} (switched live: {})", lane, device, read->switched_live);
    co_return std::expected<void, std::string>{};
  }
  log::error("Pipeline {} device switch to '{}' failed: {}", lane, device, error);
  co_return std::unexpected(std::move(error));
}

}  // namespace kavrel::client::audio
