#pragma once
// Sessions of the automatic screen OCR: the start (checks, the host's output,
// the new session in the status, the host's "started" report, the session
// task), the session task that runs the loop and ends the session with its
// reason, and the stop for the application's exit that waits for the tasks.
//
// Frames come from the host only: an engine created without the host frame
// source refuses every start.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/contract/auto_ocr.h"
#include "core/records/screen_rect.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/work_count.h"
#include "engine/ocr/state/auto_ocr_state.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::host {
class OcrHost;
class HostFrameSource;
}  // namespace kavrel::host

namespace kavrel::auto_ocr {

struct FrameShared;

// What "ocr.auto.start" asks for.
struct StartRequest {
  ops::AutoOcrConfig config;
  bool continue_run = false;  // keeps the running session's run (identifier and line tracker)
  bool suppress_overlay = false;
};

// What one session task runs with.
struct SessionRun {
  ops::AutoOcrConfig config;
  std::string session_id;
  runtime::CancellationToken token;
  ops::HostDisplay display;  // as the host described it, checked
  ops::OcrMonitor monitor;   // the display, named by its display key
  records::ScreenRect area;  // the capture area, inside the display
  std::string display_key;
  bool continue_run = false;
  bool suppress_overlay = false;
  // The run's translations left running on their own; the session ends once they are done.
  runtime::WorkCount work;
};

// The loop of one session: ends with nothing when it was cancelled, or with the error text
// that ends the session.
using RunLoop = std::function<boost::asio::awaitable<std::optional<std::string>>(SessionRun&)>;

// What the sessions of one engine use.
struct SessionServices {
  std::shared_ptr<FrameShared> shared;  // the engine's auto-OCR state, never null
  std::shared_ptr<host::HostFrameSource> frames;  // null: the engine takes no frames from the host
  host::OcrHost* host = nullptr;                  // never null
  runtime::Runtime* runtime = nullptr;            // runs the session tasks, never null
  RunLoop loop;
};

// Starts a session; the caller holds the state's operation lock. Returns the status of the new
// session ("preparing"), or the text of the first check or host answer that refused it
// (nothing has changed before the host's output is prepared; a refused preparation leaves the
// earlier session stopped).
boost::asio::awaitable<std::expected<Status, std::string>> start(const SessionServices& services,
                                                                 StartRequest request);

// The stop reason of a session whose loop ended with `error`, given the reason recorded for it.
std::string_view end_reason(const std::optional<std::string>& error, std::optional<std::string_view> recorded);

// Stops the session for the application's exit ("app_exit") and waits until every session task
// has ended or `timeout` has passed. Without a session nothing is stopped or waited for and the
// current status is returned; otherwise the status the stop left.
boost::asio::awaitable<Status> stop_session(AutoOcrState& state, std::chrono::milliseconds timeout);

}  // namespace kavrel::auto_ocr
