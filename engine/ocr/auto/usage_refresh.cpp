/*
 * Each pass waits for the state's wake-up under a child token that expires after `every`, so a
 * single await covers the wake-up, the timeout and the session's cancellation.
 */
#include "engine/ocr/auto/usage_refresh.h"

#include <utility>

#include "engine/host/ocr_host.h"
#include "engine/ocr/state/auto_ocr_state.h"

namespace kavrel::auto_ocr {

boost::asio::awaitable<void> usage_refresh_task(std::shared_ptr<AutoOcrState> state, std::string session_id,
                                                runtime::CancellationToken token, host::OcrHost* host,
                                                std::chrono::milliseconds every) {
  while (!token.is_cancelled()) {
    // Woken, timed out or cancelled: only the cancellation ends the task.
    auto waiting = state->usage_refresh_wake().notified(token.child_with_timeout(every));
    (void)co_await std::move(waiting);
    // Without this second check, a session cancelled during the wait would still send a report.
    if (token.is_cancelled()) break;
    host->session_report(host::OcrSessionReport{session_id, host::session_report::UsageRefreshDue{}});
  }
}

}  // namespace kavrel::auto_ocr
