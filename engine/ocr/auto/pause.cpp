/*
 * Ends a run while keeping its configuration, and later starts a run again from it. The pause
 * stores the configuration with the status version after the stop; the resume takes that record
 * out and goes on only while the status still has that version and nothing runs. Listing and
 * checking displays happen on the blocking pool, and a refusal there puts the record back. Once
 * the start is asked for, the record is gone and a failure goes into the status.
 */
#include "engine/ocr/auto/pause.h"

#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "engine/ocr/auto/config.h"
#include "engine/ocr/auto/display.h"
#include "engine/ocr/frame/frame_chat.h"

namespace kavrel::auto_ocr {
namespace {

constexpr std::string_view kNothingPaused = "No screen translation is paused (ocr.auto.pause first)";
constexpr std::string_view kHostCannotMove =
    "A host-captured session cannot move to another display on resume; start it again with that display";
constexpr std::string_view kDisplayNotAvailable = "Display not available";

ResumeRefusal engine_refusal(std::string message) { return ResumeRefusal{false, std::move(message)}; }

// The text of a display task the blocking pool could not finish.
std::string task_failed(const runtime::BlockingError& error) {
  return "the automatic OCR display task failed: " + error.message;
}

}  // namespace

Status pause(AutoOcrState& state) {
  const Status before = state.snapshot();
  // Going on here while idle would replace the kept configuration with an empty record.
  if (!before.running && state.has_paused()) return before;
  std::optional<ops::AutoOcrConfig> kept = before.running ? before.config : std::nullopt;
  Status paused = state.stop("reselect");
  if (kept) {
    paused = state.with_status([](Status& s) {
      s.phase = "selecting";
      return s;
    });
  }
  state.emit_update(paused);
  state.store_paused(PausedRecord{std::move(kept), paused.version});
  KLOG_INFO("[Auto OCR] paused (kept a configuration: {})", paused.phase == "selecting");
  return paused;
}

boost::asio::awaitable<std::expected<Status, ResumeRefusal>> resume(const SessionServices& services,
                                                                    ResumeRequest request) {
  AutoOcrState& state = *services.shared->state;
  std::optional<PausedRecord> paused = state.take_paused();
  if (!paused) co_return std::unexpected(engine_refusal(std::string(kNothingPaused)));
  const Status now = state.snapshot();
  // The record is already taken out, so a stale one is dropped rather than kept for another try.
  if (!paused->config || paused->version != now.version || now.running) co_return now;

  const bool host_frames = services.frames != nullptr;
  ops::AutoOcrConfig config = *paused->config;
  // Puts back the configuration as it was paused, not the edited copy, so a refused display or
  // area does not carry over into the next resume.
  const auto put_back = [&](std::string message) {
    return state.remember_paused(paused->config, paused->version, std::move(message));
  };
  if (request.monitor_index && *request.monitor_index != config.monitor_index) {
    if (host_frames) co_return std::unexpected(ResumeRefusal{true, put_back(std::string(kHostCannotMove))});
    auto list = [host = services.host] { return display::list_monitors(*host); };
    auto listing = runtime::run_blocking(*services.runtime, std::move(list));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(engine_refusal(put_back(task_failed(listed.error()))));
    // Indexes count from zero: with two displays listed, 2 is refused.
    if (*request.monitor_index >= listed->size())
      co_return std::unexpected(engine_refusal(put_back(std::string(kDisplayNotAvailable))));
    const ops::OcrMonitor& entry = (*listed)[*request.monitor_index];
    config.monitor_index = *request.monitor_index;
    // The paused region belongs to the other display, so a move without a new area takes the whole
    // bounds of the new one.
    config.region = request.area.value_or(entry.bounds);
    config.capture_backend =
        entry.name.starts_with(kAllDisplays) ? ops::CaptureBackend::Gdi : ops::CaptureBackend::Dxgi;
  } else if (request.area) {
    config.region = *request.area;
  }

  // Without host frames the check asks the host for its displays: off the runtime's workers.
  auto check = [host = services.host, host_frames, config] {
    return display::resolve_for_run(host_frames, *host, config);
  };
  auto checking = runtime::run_blocking(*services.runtime, std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(engine_refusal(put_back(task_failed(checked.error()))));
  // The outer result tells whether the pool finished the task, the inner one whether the check
  // accepted the configuration.
  if (!*checked) co_return std::unexpected(engine_refusal(put_back(std::move(checked->error()))));

  auto starting = start(services, StartRequest{std::move(config), true, false});
  auto started = co_await std::move(starting);
  if (!started) {
    std::string message = std::move(started.error());
    set_status_error(state, message);
    // The kind of refusal is told by the message's opening words alone; any other wording is
    // reported as an engine refusal.
    const bool invalid = message.starts_with("A host-captured session cannot move");
    co_return std::unexpected(ResumeRefusal{invalid, std::move(message)});
  }
  co_return std::move(*started);
}

}  // namespace kavrel::auto_ocr
