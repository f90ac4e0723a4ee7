#pragma once
// The displays offered for the automatic screen OCR and the display of a run:
// the host's display list with the entry that stands for all displays, the
// display and capture area a configuration resolves to, the previews of the
// displays, and the record of a start or resume that failed.
//
// The display list and the previews ask the host and may block: call them on
// a blocking worker.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/records/screen_rect.h"
#include "engine/ocr/state/auto_ocr_state.h"

namespace kavrel::host {
class OcrHost;
}

namespace kavrel::auto_ocr {

namespace display {

// The host's displays in its order, each numbered by its position (0, 1, 2 ...), then the
// all-displays entry when one can be formed. Blocks while the host answers.
std::vector<ops::OcrMonitor> list_monitors(host::OcrHost& host);

// The display and capture area a configuration names.
struct ResolvedDisplay {
  std::string key;               // the host's display key, or the listed entry's name
  records::ScreenRect bounds;    // the display
  records::ScreenRect area;      // the capture area inside it
  friend bool operator==(const ResolvedDisplay&, const ResolvedDisplay&) = default;
};

// Resolves the configuration's display for a run. With `host_frames` the configuration describes
// the display itself (its checks' texts come back unchanged); otherwise it is the entry of the
// display list at "monitorIndex" ("OCR display is no longer available; select it again" when
// there is none). The rest of the configuration and the capture area are checked too. Without
// `host_frames` this asks the host for its displays, so it blocks.
std::expected<ResolvedDisplay, std::string> resolve_for_run(bool host_frames, host::OcrHost& host,
                                                            const ops::AutoOcrConfig& config);

// The host display (numbered by its position in `displays`) that a window overlaps with the
// largest area, the later one on a tie; none when the window overlaps none.
std::optional<ops::OcrMonitor> window_display(const std::vector<ops::OcrMonitor>& displays,
                                              const records::ScreenRect& window);

}  // namespace display

namespace preview {

using ops::ScreenPreview;

// The previews of the displays, in order, the all-displays entry passed over. The engine reads
// no screen of its own here (the host captures for it), so every display is logged at warn
// level as unavailable and the list is empty.
std::vector<ScreenPreview> screen_previews_task(const std::vector<ops::OcrMonitor>& displays);

}  // namespace preview

// Records a start or resume that failed with `message`: without a running run the status goes
// to phase "error" with the message (version raised, "auto-ocr-update" emitted); in both cases
// the message is then recorded as the status's error (version raised again, emitted again).
void set_status_error(AutoOcrState& state, std::string message);

}  // namespace kavrel::auto_ocr
