#include "client/commands/ocr/auto_ocr_commands.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/registry.h"
#include "client/engine_client/engine_client.h"
#include "client/overlay/restore_state.h"
#include "client/screen_capture/geometry.h"
#include "core/log/log.h"

namespace kavrel::commands::auto_ocr {
namespace {

using json::Value;
namespace fr = client::fullscreen_restore;

constexpr std::string_view kInvalidPreferences = "Invalid screen recognition preferences";
constexpr std::string_view kDisplayGone = "OCR display is no longer available; select it again";

struct Installed {
  std::mutex m;
  std::shared_ptr<const AutoOcrServices> services;
};
Installed& installed() {
  static Installed slot;
  return slot;
}

struct Remembered {
  std::mutex m;
  std::optional<ops::HostDisplay> display;
};
Remembered& remembered() {
  static Remembered slot;
  return slot;
}

}  // namespace

client::engine_client::EngineOps* engine_of(const AutoOcrServices& services) {
  if (services.engine) return services.engine.get();
  if (services.state && services.state->engine) return services.state->engine.get();
  return nullptr;
}

bool host_frames_of(const AutoOcrServices& services) {
  if (services.host_frames) return *services.host_frames;
  return services.state && services.state->engine && services.state->engine->host_settings().frame_source;
}

namespace {

std::string unavailable(const Call& call) {
  return not_available_text(call.command(), service_name(Service::ScreenOcr));
}

// The installed services with an engine to call, or the command's "not available" text.
std::expected<std::shared_ptr<const AutoOcrServices>, std::string> require(const Call& call) {
  auto services = auto_ocr_services();
  if (!services || !engine_of(*services)) return std::unexpected(unavailable(call));
  return services;
}

Outcome serialised(const Reply& reply) {
  if (!reply) return std::unexpected(reply.error());
  auto text = json::dump(*reply);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

double clamped_scale(double scale) {
  if (!std::isfinite(scale)) return 1.0;
  return std::clamp(scale, 0.25, 8.0);
}

}  // namespace

void install_auto_ocr_commands(AutoOcrServices services) {
  auto shared = std::make_shared<const AutoOcrServices>(std::move(services));
  std::lock_guard lock(installed().m);
  installed().services = std::move(shared);
}

void uninstall_auto_ocr_commands() {
  std::lock_guard lock(installed().m);
  installed().services.reset();
}

std::shared_ptr<const AutoOcrServices> auto_ocr_services() {
  std::lock_guard lock(installed().m);
  return installed().services;
}

std::expected<Value, std::string> with_display(const std::vector<ops::OcrMonitor>& physical, Value config) {
  const auto index = config.is_object() ? config.find("monitorIndex") : config.end();
  // Any JSON integer that is not negative (a value built in code may hold a signed one).
  const bool unsigned_index = index != config.end() && index->is_number_integer() &&
                              (index->is_number_unsigned() || index->get<std::int64_t>() >= 0);
  if (!unsigned_index) return std::unexpected(std::string(kInvalidPreferences));
  const auto wanted = index->get<std::uint64_t>();
  std::vector<ops::OcrMonitor> displays = physical;
  client::screen_capture::geometry::append_all_displays(displays);
  const auto found = std::ranges::find_if(displays, [&](const ops::OcrMonitor& m) { return m.index == wanted; });
  if (found == displays.end()) return std::unexpected(std::string(kDisplayGone));

  ops::HostDisplay display;
  display.index = found->index;
  display.count = static_cast<std::uint32_t>(physical.size());
  display.all_displays = client::screen_capture::geometry::is_all_displays(*found);
  display.bounds = found->bounds;
  display.scale_factor = clamped_scale(found->scale_factor);
  config["display"] = json::to_value(display);
  // The application captures these frames itself, from the X server: a set-up saved with
  // another platform's capture (or by an older build) names the capture that reads it here.
  config["captureBackend"] = ops::to_word(ops::CaptureBackend::X11);
  {
    std::lock_guard lock(remembered().m);
    remembered().display = display;
  }
  return config;
}

std::optional<ops::HostDisplay> remembered_display() {
  std::lock_guard lock(remembered().m);
  return remembered().display;
}

void forget_remembered_display() {
  std::lock_guard lock(remembered().m);
  remembered().display.reset();
}

boost::asio::awaitable<Reply> start_screen_translation(const AutoOcrServices& services, Value config,
                                                       bool suppress_overlay, bool continue_run) {
  auto* engine = engine_of(services);
  if (!engine) co_return std::unexpected(not_available_text("auto_ocr_start", service_name(Service::ScreenOcr)));
  const bool host_frames = host_frames_of(services);
  if (host_frames) {
    const auto physical = services.physical_displays ? services.physical_displays() : std::vector<ops::OcrMonitor>{};
    auto completed = with_display(physical, std::move(config));
    if (!completed) co_return std::unexpected(std::move(completed.error()));
    config = std::move(*completed);
    if (services.arm_capture)
      if (auto display = remembered_display()) services.arm_capture(*display);
  }
  if (!continue_run) {
    const bool busy = services.capture_busy && services.capture_busy();
    if (!busy) fr::forget(fr::ForgetMode::at_start);
  }
  fr::screen_start_began();
  Value args{{"config", std::move(config)}, {"suppress_overlay", suppress_overlay}, {"continue_run", continue_run}};
  auto calling = ops::call_op<Value>(*engine, "ocr.auto.start", std::move(args));
  Reply reply = co_await std::move(calling);
  fr::screen_start_ended(reply.has_value());
  if (!reply && host_frames) forget_remembered_display();
  co_return reply;
}

boost::asio::awaitable<Reply> stop_engine_ocr(const AutoOcrServices& services) {
  auto* engine = engine_of(services);
  if (!engine) co_return std::unexpected(not_available_text("auto_ocr_stop", service_name(Service::ScreenOcr)));
  auto calling = ops::call_op<Value>(*engine, "ocr.auto.stop", Value{{"reason", "stopped"}});
  Reply reply = co_await std::move(calling);
  if (services.hide_result_window) services.hide_result_window();
  co_return reply;
}

boost::asio::awaitable<std::expected<ops::records::AutoOcrStatus, std::string>> engine_status(
    const AutoOcrServices& services) {
  auto* engine = engine_of(services);
  if (!engine) co_return std::unexpected(std::string("ocr.auto.status: the engine is not available"));
  auto calling = ops::call_op<ops::records::AutoOcrStatus>(*engine, "ocr.auto.status", Value::object());
  auto status = co_await std::move(calling);
  co_return status;
}

boost::asio::awaitable<void> stop_if_active(std::string reason) {
  const auto services = auto_ocr_services();
  if (!services || !engine_of(*services)) co_return;
  const bool host_session = host_frames_of(*services) && services->host_session && services->host_session();
  auto reading = engine_status(*services);
  auto status = co_await std::move(reading);
  if (!status) {
    KLOG_WARN("[Auto OCR] Status unavailable: {}", status.error());
    co_return;
  }
  if (!status->selection && !status->running && !host_session) co_return;
  auto stopping = stop_engine_ocr(*services);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    KLOG_WARN("[Auto OCR] Stop failed: {}", stopped.error());
  } else {
    KLOG_INFO("[Auto OCR] Screen translation stopped: {}", reason);
  }
}

boost::asio::awaitable<Outcome> auto_ocr_start(Call& call) {
  auto config = call.arg<ops::AutoOcrConfig>("config");
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto suppress = call.optional_arg<bool>("suppressOverlay");
  if (!suppress) co_return std::unexpected(std::move(suppress.error()));
  auto continue_run = call.optional_arg<bool>("continueRun");
  if (!continue_run) co_return std::unexpected(std::move(continue_run.error()));
  auto services = require(call);
  if (!services) co_return std::unexpected(std::move(services.error()));

  auto written = json::to_value(*config);
  // The engine gets no "display" key when the page named none.
  if (written.is_object() && written.contains("display") && written["display"].is_null()) written.erase("display");
  auto starting = start_screen_translation(**services, std::move(written), suppress->value_or(false),
                                           continue_run->value_or(false));
  co_return serialised(co_await std::move(starting));
}

boost::asio::awaitable<Outcome> auto_ocr_stop(Call& call) {
  auto services = require(call);
  if (!services) co_return std::unexpected(std::move(services.error()));
  auto stopping = stop_engine_ocr(**services);
  co_return serialised(co_await std::move(stopping));
}

}  // namespace kavrel::commands::auto_ocr
