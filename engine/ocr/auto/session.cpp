#include "engine/ocr/auto/session.h"
#include "core/contract/events.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/host/ocr_host.h"
#include "engine/ocr/auto/config.h"
#include "engine/ocr/auto/usage_refresh.h"
#include "engine/ocr/frame/frame_chat.h"

namespace kavrel::auto_ocr {
namespace {

constexpr std::uint64_t kShortestInterval = 1000;
constexpr std::string_view kStoppedEvent = ::kavrel::events::kAutoOcrStopped;
// How long an ended run waits for translations still being answered by the service.
constexpr auto kWorkDrainLimit = std::chrono::seconds(5);

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Ends a session whose loop returned: the host's "ended" report, a failure into the status
// when the status is still this session's, and "auto-ocr-stopped".
void end_session(const SessionServices& services, const SessionRun& run, const std::optional<std::string>& error) {
  AutoOcrState& state = *services.shared->state;
  const auto recorded = state.take_stop_reason(run.session_id);
  const std::string_view reason = end_reason(error, recorded);
  services.host->session_report(host::OcrSessionReport{run.session_id, host::session_report::Ended{std::string(reason)}});
  if (error) {
    const auto failed = state.with_status([&](Status& s) -> std::optional<Status> {
      if (!s.running || s.session_id != run.session_id) return std::nullopt;
      s.version += 1;
      s.running = false;
      s.phase = "error";
      s.error = *error;
      return s;
    });
    if (failed) {
      run.token.cancel();
      state.emit_update(*failed);
    }
  }
  KLOG_INFO("[Auto OCR] session ended (session_id={}, reason={})", run.session_id, reason);
  state.emit(kStoppedEvent, json::Value{{"sessionId", run.session_id}, {"reason", reason}});
  run.token.cancel();  // the session's side tasks end with it
}

boost::asio::awaitable<void> session_task(SessionServices services, SessionRun run) {
  std::optional<std::string> error;
  try {
    auto loop = services.loop(run);
    error = co_await std::move(loop);
  } catch (const std::exception& e) {
    error = std::string("the automatic OCR run failed: ") + e.what();
  }
  end_session(services, run, error);
  // Its translations still being answered publish nothing now; the run leaves once they are
  // done, so a stop that waits for the engine to be idle (the application's exit) leaves
  // nothing of the run working on.
  if (const int left = run.work.outstanding(); left > 0)
    KLOG_INFO("[Auto OCR] session {} leaves once its {} translation task(s) are done", run.session_id, left);
  auto drained = run.work.drained(kWorkDrainLimit);
  if (!co_await std::move(drained))
    KLOG_WARN("[Auto OCR] {} translation task(s) of session {} still running after its end", run.work.outstanding(),
              run.session_id);
  services.shared->state->leave_run();
}

}  // namespace

std::string_view end_reason(const std::optional<std::string>& error, std::optional<std::string_view> recorded) {
  if (error) {
    const bool display = contains(*error, "geometry changed") || contains(*error, "no longer available") ||
                         contains(*error, "outside the selected display");
    return display ? "display_changed" : "error";
  }
  return recorded.value_or("stopped");
}

boost::asio::awaitable<std::expected<Status, std::string>> start(const SessionServices& services,
                                                                 StartRequest request) {
  ops::AutoOcrConfig config = std::move(request.config);
  config.interval_ms = std::max(config.interval_ms, kShortestInterval);
  if (!services.frames) co_return std::unexpected(std::string(own_capture_refusal(config.capture_backend)));
  auto checked = check_host_config(config);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const ops::HostDisplay display = *checked;
  std::string key = display_key(display);
  const ops::OcrMonitor monitor{display.index, key, display.bounds, display.scale_factor};
  if (auto refused = check_config(config)) co_return std::unexpected(std::move(*refused));
  auto area = capture_area(display.bounds, config);
  if (!area) co_return std::unexpected(std::move(area.error()));

  host::OcrHost& host = *services.host;
  if (config.output == ops::AutoOcrOutput::App) {
    if (auto refused = host.save_app_output_config(config, monitor)) co_return std::unexpected(std::move(*refused));
  }

  AutoOcrState& state = *services.shared->state;
  Status stopped = state.stop("stopped");
  if (!request.continue_run) {
    state.emit_update(stopped);
    {
      std::lock_guard lock(services.shared->chat_m);
      services.shared->line_store = ocr::ChatLineStore{};
    }
    state.set_run_id(new_uuid());
  }
  // The host's output plan names the display by its rectangle, the form the host reads.
  const host::OutputPlan plan{config.output, display.bounds, *area, request.suppress_overlay, request.continue_run};
  if (auto refused = host.prepare_output(plan)) co_return std::unexpected(std::move(*refused));

  auto [session_id, token] = state.start_run(config);
  Status started = state.snapshot();
  state.emit_update(started);

  host::session_report::Started report;
  report.run_id = state.run_id();
  report.config = config;
  report.monitor = monitor;
  report.monitor_count = display.count;
  report.all_displays = key.starts_with(kAllDisplays);
  report.resumed_from_selection = request.continue_run;
  report.region = area->padded_within(display.bounds);
  host.session_report(host::OcrSessionReport{session_id, std::move(report)});
  KLOG_INFO("[Auto OCR] session started (session_id={}, display={}, continue_run={})", session_id, key,
            request.continue_run);

  // The usage refresh lives as long as the session's token.
  services.runtime->spawn(usage_refresh_task(services.shared->state, session_id, token, services.host)).detach();

  state.enter_run();
  SessionRun run{std::move(config), session_id, std::move(token), display, monitor, *area, std::move(key),
                 request.continue_run, request.suppress_overlay, runtime::WorkCount{}};
  // Nobody keeps the session task's handle: it ends the session on its own.
  auto task =
      services.runtime->spawn([services, run = std::move(run)]() mutable { return session_task(services, std::move(run)); });
  task.detach();
  co_return started;
}

boost::asio::awaitable<Status> stop_session(AutoOcrState& state, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A run stopped earlier may still be winding down (finding its models, finishing a read): the
  // application's exit waits for it too, since the process and its runtime go next.
  if (!state.has_session()) {
    auto winding = state.wait_idle(deadline);
    (void)co_await std::move(winding);
    co_return state.snapshot();
  }
  Status stopped = state.stop("app_exit");
  auto idle = state.wait_idle(deadline);
  (void)co_await std::move(idle);
  co_return stopped;
}

}  // namespace kavrel::auto_ocr
