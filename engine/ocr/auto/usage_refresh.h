#pragma once
// The session's usage refresh: tells the host when the translation usage it
// shows should be read again, every minute of a run and at once after every
// 50th translated frame result of the engine.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"

namespace kavrel::host {
class OcrHost;
}

namespace kavrel::auto_ocr {

class AutoOcrState;

inline constexpr std::chrono::seconds kUsageRefreshEvery{60};

// Reports "usage_refresh_due" for `session_id` to `host` each time `every` passes or the state's
// usage-refresh wake-up comes, the time counted again from each report. Ends without a report
// once `token` is cancelled.
boost::asio::awaitable<void> usage_refresh_task(std::shared_ptr<AutoOcrState> state, std::string session_id,
                                                runtime::CancellationToken token, host::OcrHost* host,
                                                std::chrono::milliseconds every = kUsageRefreshEvery);

}  // namespace kavrel::auto_ocr
