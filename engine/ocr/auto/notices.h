#pragma once
// The smaller services of the automatic screen OCR's state that the
// operations, the run loop and the per-frame translation share: the stop when
// the result popup is closed, the error notice, the replacement of a published
// frame result once its translation arrived (or was withdrawn), the prompt
// that says the screen seems to be in the user's own language already, the
// game windows the host reported, the stop when the daily translation
// allowance is spent, and the result of a frame shown without a translation.
//
// Every one of them works under the state's short locks and emits only after
// they were released. A call that names a session which is no longer the
// current one changes nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/records/screen_rect.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "engine/ocr/frame/frame_chat.h"

namespace kavrel::host {
class OcrHost;
}

namespace kavrel::auto_ocr {

// The wall clock now, in milliseconds since 1970-01-01 UTC.
std::uint64_t unix_ms();

// The stop of a closed result popup: a run whose output is the popup is stopped ("stopped") and
// its new status emitted; any other run, or none, is left as it is and nothing is emitted.
// Returns the status after it.
Status close_popup(AutoOcrState& state);

// Ends the current run for `reason` (a static word). No area selection is ever open on this
// platform, so no entry cached with one is cleared first. Returns the status after the stop.
Status clear_cached_entry(AutoOcrState& state, std::string_view reason);

// Records `message` as the status's error (version raised by one, phase and running unchanged)
// and emits "auto-ocr-update".
void set_error(AutoOcrState& state, std::string message);

// Replaces the frame result published under `result_version` by `result`: in the history and,
// while it is the latest, as the latest result; the version is raised by one. Returns the new
// status for the caller to emit, or nothing when the run is not `session_id`'s or the result
// version is neither the latest nor in the history.
std::optional<Status> update_tracked_line(AutoOcrState& state, std::string_view session_id,
                                          std::uint64_t result_version, const PipelineResult& result);

// The user's own language and the other players' language of the run `session_id`: the
// language-mismatch watch of that run starts afresh (the other players' language is dropped when
// it is empty or white space).
void arm_language_check(FrameShared& shared, std::string session_id, std::string own,
                        const std::optional<std::string>& theirs);

// Hands one translated line's outcome (its translation status) and detected language to the
// watch of the run `session_id`; the first time the watch concludes, the user is prompted once
// with the "system-notification" "lang-mismatch-suspected". Nothing for another run's watch.
void prompt_language_mismatch(FrameShared& shared, std::string_view session_id, std::string_view verdict,
                              std::string_view detected);

// The payload of the language-mismatch prompt.
json::Value mismatch_notification(const ocr::MismatchNotice& notice, std::uint64_t timestamp_ms);

// The game id of a reported name: the known game whose process it is (`shared.game_of_app`),
// else the name itself when it is a valid game id; none otherwise.
std::optional<std::string> game_id_of(const FrameShared& shared, std::string_view name);

// The identifier a reported game name is remembered under: its game id when it has one, else the
// name itself.
std::string game_identifier(const FrameShared& shared, std::string_view name);

// Records that the game `name` had a window at `window` now: the game moves to the end of the
// recent game windows (at most 16, the oldest dropped first).
void remember_game_window(FrameShared& shared, std::string_view name, const records::ScreenRect& window);

// The stop of the run `session_id` because the translation service refused a translation for
// the spent daily allowance: under the operation lock, when that run is still the current one it
// is stopped with "quota", its new status emitted, the stop logged and "usage_refresh_due"
// reported to the host. Nothing at all for a run that has already ended.
boost::asio::awaitable<void> stop_for_daily_allowance(std::shared_ptr<FrameShared> shared, host::OcrHost& host,
                                                      std::string session_id);

// The result of a frame shown without a translation: its text and lines (their boxes as bounds),
// its own language or, without one, the language its script suggests; "no_text" for an empty
// text, else "disabled".
PipelineResult untranslated_result(const std::vector<ocr::OcrLine>& lines, std::string text,
                                   const std::optional<std::string>& language, std::string_view target_language,
                                   std::string_view engine, std::string_view model_version,
                                   std::uint64_t elapsed_ms);
PipelineResult untranslated_result(const FrameRead& read, std::string_view target_language,
                                   std::uint64_t elapsed_ms);

namespace lang_mismatch {

// Applies the translated `result` published under `result_version` (update_tracked_line) and,
// when it was applied, hands its translation status and detected language to the run's
// language-mismatch watch. Returns the new status for the caller to emit, or nothing when the
// result no longer belongs to the current run.
std::optional<Status> check_screen_line(FrameShared& shared, std::string_view session_id,
                                        std::uint64_t result_version, const PipelineResult& result);

}  // namespace lang_mismatch

}  // namespace kavrel::auto_ocr
