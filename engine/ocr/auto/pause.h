#pragma once
// Pause and resume of the automatic screen OCR: while the user picks a new
// area the run ends and its configuration is kept as the paused record; the
// resume starts a run again from that record, on another display or with
// another area when asked.
//
// Both expect the caller to hold the state's operation lock for their whole
// run, so they never interleave with each other or with a start.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/records/screen_rect.h"
#include "engine/ocr/auto/session.h"
#include "engine/ocr/state/auto_ocr_state.h"

namespace kavrel::auto_ocr {

// Ends the run ("reselect") and keeps its configuration as the paused record with the status
// version after the stop; a running run's status then reads "selecting". While nothing runs and
// a record is kept already, nothing changes and the current status comes back. Emits
// "auto-ocr-update" with the status it returns (except in that last case).
Status pause(AutoOcrState& state);

// What the resume asks for beyond the paused configuration.
struct ResumeRequest {
  std::optional<std::size_t> monitor_index;  // the display to go on with
  std::optional<records::ScreenRect> area;   // the new capture area, already size-checked
};

// Why a resume was refused: an argument fault (invalid_args) or not (engine).
struct ResumeRefusal {
  bool invalid_args = false;
  std::string message;
};

// Starts the paused configuration again (continuing its run) and returns the new status; with
// nothing to resume (no configuration kept, the status moved on since the pause, or a run
// running) the current status, starting nothing. The paused record is taken out; a refusal for
// the display (a move while the host feeds the frames, a display not listed, a display check)
// puts it back, a failed start does not and is recorded in the status.
boost::asio::awaitable<std::expected<Status, ResumeRefusal>> resume(const SessionServices& services,
                                                                    ResumeRequest request);

}  // namespace kavrel::auto_ocr
