/*
 * Changes the shared run status and the language watch and game windows kept beside it. A status
 * change is made on the locked state and yields a copy, which is emitted afterwards, here or by
 * the caller. A translated frame passes through check_screen_line, which first replaces the
 * published result and only then feeds the language watch. Session ids and result versions tie
 * late work to its run, so an answer for an ended run is dropped.
 */
#include "engine/ocr/auto/notices.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/log/log.h"
#include "engine/host/ocr_host.h"
#include "engine/ocr/translate/translate.h"

namespace kavrel::auto_ocr {
namespace {

// Smallest upright box round the corners, as left, top, right, bottom; no quad gives four zeros.
// Corners (10,5), (50,7), (49,20), (9,18) give 9, 5, 50, 20.
std::array<float, 4> bounds_of(const std::optional<ocr::Quad>& quad) {
  if (!quad) return {};
  float x0 = (*quad)[0].x, y0 = (*quad)[0].y, x1 = x0, y1 = y0;
  for (const auto& p : *quad) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  return {x0, y0, x1, y1};
}

// Both tests are needed: a status that still carries the id but is no longer running does not
// count.
bool belongs_to(const Status& s, std::string_view session_id) {
  return s.running && s.session_id && *s.session_id == session_id;
}

}  // namespace

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Status close_popup(AutoOcrState& state) {
  Status current = state.snapshot();
  if (!current.config || current.config->output != ops::AutoOcrOutput::Popup) return current;
  // The popup's stop is recorded as a plain stop.
  Status stopped = state.stop("stopped");
  state.emit_update(stopped);
  return stopped;
}

Status clear_cached_entry(AutoOcrState& state, std::string_view reason) { return state.stop(reason); }

void set_error(AutoOcrState& state, std::string message) {
  // The copy is taken inside the locked change, so the emitted version and error belong together
  // even if another change follows at once.
  const Status copy = state.with_status([&](Status& s) {
    s.version += 1;
    s.error = std::move(message);
    return s;
  });
  state.emit_update(copy);
}

std::optional<Status> update_tracked_line(AutoOcrState& state, std::string_view session_id,
                                          std::uint64_t result_version, const PipelineResult& result) {
  // Serialised before the status is locked, which keeps the locked section short.
  const json::Value written = result.to_json();
  return state.with_status([&](Status& s) -> std::optional<Status> {
    if (!belongs_to(s, session_id)) return std::nullopt;
    // A version can be the latest, in the history, or both. With 8 now the latest, a late result
    // for 7 changes only the history entry of 7; result_version stays as it is, and s.version
    // alone marks the change.
    const bool latest = s.result && s.result_version == result_version;
    auto batch = std::ranges::find(s.batches, result_version, &Batch::id);
    if (!latest && batch == s.batches.end()) return std::nullopt;
    s.version += 1;
    if (batch != s.batches.end()) batch->result = written;
    if (latest) s.result = written;
    return s;
  });
}

void arm_language_check(FrameShared& shared, std::string session_id, std::string own,
                        const std::optional<std::string>& theirs) {
  // The watch itself treats an empty or blank language as unknown.
  ocr::LangMismatchTracker fresh(std::move(own), theirs.value_or(std::string()));
  // Key and watch change under one lock, so no reader pairs one run's key with another run's
  // watch.
  std::lock_guard lock(shared.language_m);
  shared.language_key = std::move(session_id);
  shared.language_check.emplace(std::move(fresh));
}

json::Value mismatch_notification(const ocr::MismatchNotice& notice, std::uint64_t timestamp_ms) {
  return system_notice::payload({
      .id = "lang-mismatch-suspected",
      .timestamp = timestamp_ms,
      .type = system_notice::Type::Warning,
      .message = "language_mismatch_suspected",
      .detail = "language_mismatch_overlay_detail",
      .mismatch = json::Value{{"kind", notice.kind},
                              {"desktopLanguage", notice.desktop},
                              {"nativeLanguage", notice.native},
                              {"detectedLanguage", notice.detected},
                              {"rule", notice.rule},
                              {"source", notice.source},
                              {"observed", notice.observed},
                              {"sameLanguage", notice.same_language}},
      .dismiss_after_ms = 12000,
  });
}

void prompt_language_mismatch(FrameShared& shared, std::string_view session_id, std::string_view verdict,
                              std::string_view detected) {
  // Carried out of the locked block so that logging and emitting happen without language_m held.
  std::optional<ocr::MismatchNotice> notice;
  {
    std::lock_guard lock(shared.language_m);
    // A late line from an earlier run must not count towards the present run's watch.
    if (!shared.language_check || shared.language_key != session_id) return;
    notice = shared.language_check->observe(verdict, detected);
  }
  if (!notice) return;
  KLOG_INFO("[LANG-MISMATCH] screen prompt: rule={} native={} theirs={} observed={} same_language={}", notice->rule,
            notice->native, notice->desktop, notice->observed, notice->same_language);
  shared.state->emit(events::kSystemNotification, mismatch_notification(*notice, unix_ms()));
}

// A mapping through game_of_app wins; when it is unset or yields nothing, the same mapped_id runs
// with a mapper that returns the name unchanged, so both ways share its rules.
std::optional<std::string> game_id_of(const FrameShared& shared, std::string_view name) {
  if (shared.game_of_app) {
    if (auto id = mapped_id(name, shared.game_of_app)) return id;
  }
  return mapped_id(name, [](std::string_view n) { return std::optional<std::string>(std::string(n)); });
}

std::string game_identifier(const FrameShared& shared, std::string_view name) {
  auto id = game_id_of(shared, name);
  return id ? std::move(*id) : std::string(name);
}

void remember_game_window(FrameShared& shared, std::string_view name, const records::ScreenRect& window) {
  std::string id = game_identifier(shared, name);
  // Id and time are worked out before locking, so the game_of_app callback does not run under
  // foreground_m.
  const auto now = shared.now();
  std::lock_guard lock(shared.foreground_m);
  shared.foreground.record(std::move(id), window, now);
}

// The shared state and session id are held by value for the coroutine's whole life, but host is a
// reference and must outlive it.
boost::asio::awaitable<void> stop_for_daily_allowance(std::shared_ptr<FrameShared> shared, host::OcrHost& host,
                                                      std::string session_id) {
  AutoOcrState& state = *shared->state;
  {
    auto locking = state.operation_lock().lock();
    auto guard = co_await std::move(locking);
    // Checked only once the operation lock is held: during the wait the run may have ended or been
    // replaced, and the stop would then hit the wrong run.
    if (!belongs_to(state.snapshot(), session_id)) co_return;
    const Status stopped = clear_cached_entry(state, "quota");
    state.emit_update(stopped);
  }
  KLOG_INFO("[Auto OCR] Screen translation stopped: the daily translation allowance is spent");
  host.session_report(host::OcrSessionReport{session_id, host::session_report::UsageRefreshDue{}});
}

PipelineResult untranslated_result(const std::vector<ocr::OcrLine>& lines, std::string text,
                                   const std::optional<std::string>& language, std::string_view target_language,
                                   std::string_view engine, std::string_view model_version,
                                   std::uint64_t elapsed_ms) {
  PipelineResult r;
  // An empty language counts as none. The histogram reads text, so this must precede the move into
  // ocr_text below, as must the empty test for the status.
  r.detected_language =
      language && !language->empty() ? *language : ocr::translate::script_histogram(text);
  r.target_language = std::string(target_language);
  float sum = 0.0F;
  for (const ocr::OcrLine& line : lines) {
    r.lines.push_back(PipelineResult::Line{line.text, bounds_of(line.bbox), line.confidence});
    sum += line.confidence;
  }
  // Plain mean over the lines, whatever their length: 0.9 and 0.7 give 0.8. No lines give 0
  // instead of a division by zero.
  r.avg_confidence = lines.empty() ? 0.0F : sum / static_cast<float>(lines.size());
  r.translation_status = text.empty() ? "no_text" : "disabled";
  r.ocr_text = std::move(text);
  r.engine = std::string(engine);
  r.model_version = std::string(model_version);
  r.ocr_latency_ms = elapsed_ms;
  return r;
}

PipelineResult untranslated_result(const FrameRead& read, std::string_view target_language,
                                   std::uint64_t elapsed_ms) {
  return untranslated_result(read.lines, read.text, read.language, target_language, read.engine,
                             read.model_version, elapsed_ms);
}

namespace lang_mismatch {

std::optional<Status> check_screen_line(FrameShared& shared, std::string_view session_id,
                                        std::uint64_t result_version, const PipelineResult& result) {
  // A stale result gives nothing here and so never reaches the watch.
  std::optional<Status> applied = update_tracked_line(*shared.state, session_id, result_version, result);
  if (applied) prompt_language_mismatch(shared, session_id, result.translation_status, result.detected_language);
  return applied;
}

}  // namespace lang_mismatch

}  // namespace kavrel::auto_ocr
