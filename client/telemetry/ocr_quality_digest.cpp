/*
 * Condenses a finished OCR session into a digest, merges digests of the same run, and writes the
 * result as JSON. A session's id enters the slot's waiting list through recording, and publish
 * removes it when its digest is parked or merged. take_digest waits for that list to empty, up to
 * a bound, and hands the digest over, leaving the slot empty. One mutex guards both the list and
 * the parked digest, so a taker never sees a session gone from the list without its digest in
 * place.
 */
#include "client/telemetry/ocr_quality_digest.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/timestamp.h"

namespace kavrel::client::telemetry {

namespace {

// Stops at the maximum instead of wrapping. The test compares a with max - b, which can't overflow
// itself: 4294967290 plus 10 gives 4294967295, where plain addition would give 4.
std::uint32_t sum32(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

std::uint64_t sum64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Cell by cell; the shorter list counts as padded with zeros.
std::vector<std::uint32_t> sum_cells(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // Lists of different lengths lose no cells: {1, 2} and {3, 4, 5} give {4, 6, 5}.
  std::vector<std::uint32_t> out(std::max(a.size(), b.size()), 0);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = sum32(i < a.size() ? a[i] : 0, i < b.size() ? b[i] : 0);
  return out;
}

// Milliseconds since the epoch of an RFC 3339 text; none when unreadable or before the epoch.
std::optional<std::uint64_t> epoch_ms(const std::string& text) {
  auto stamp = json::parse_rfc3339(text);
  if (!stamp) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stamp->time.time_since_epoch()).count();
  // A negative count must be refused before the cast, which would turn it into a huge unsigned
  // time.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

OcrQfDigest OcrQfDigest::from_summary(const OcrSessionSummary& s, std::uint64_t now_ms) {
  OcrQfDigest d;
  // The limit is tested before multiplying, so an enormous number of seconds becomes the largest
  // value rather than a small wrapped one.
  d.duration_ms = s.duration_seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                      ? std::numeric_limits<std::uint64_t>::max()
                      : s.duration_seconds * 1000;
  // When the start text yields no time, the start is counted back from the end: now_ms 100000 with
  // a duration of 30000 gives 70000. A duration longer than now_ms gives 0, since the unsigned
  // subtraction would wrap.
  d.started_at_ms = epoch_ms(s.started_at).value_or(d.duration_ms > now_ms ? 0 : now_ms - d.duration_ms);
  d.ended_at_ms = now_ms;
  d.session_id = s.session_id;
  d.run_id = s.run_id;
  d.mode = s.mode;
  d.output = s.output;
  // A source given by the summary wins; without one it follows from the kind, and a kind other
  // than "full" counts as "manual".
  d.region = Region{s.region.x, s.region.y, s.region.w, s.region.h,
                    s.region.source.value_or(s.region.kind == "full" ? "full" : "manual")};
  d.capture_backend = s.capture.backend_used;
  d.preprocessing = s.config.preprocessing.value_or(OcrPreprocessingInfo{});
  d.confidence_hist = s.stats.confidence_hist;
  d.height_hist = s.stats.text_height_hist;
  d.contrast_hist = s.stats.contrast_hist;
  if (s.game) d.game = Game{s.game->game_id, s.game->exe_name, s.game->window_mode};
  // Without timing figures both percentiles stay empty, and to_text writes them as null.
  if (s.stats.ocr_ms) {
    d.ocr_ms_p50 = s.stats.ocr_ms->p50;
    d.ocr_ms_p95 = s.stats.ocr_ms->p95;
  }
  d.display = Display{s.display.width, s.display.height, s.display.scale_factor, s.display.hdr};
  d.dropped = s.stats.dropped;
  d.lines_detected = s.stats.lines_detected;
  d.lines_kept = s.stats.lines_kept;
  d.messages_emitted = s.stats.messages_emitted;
  d.windows_fallback_runs = s.stats.windows_fallback_runs;
  return d;
}

OcrQfDigest OcrQfDigest::absorb(const OcrQfDigest& old, const OcrQfDigest& next) {
  // Starting from a copy of the newer digest settles the fields not merged below: session id,
  // region, game, display and the timing percentiles describe the latest session alone.
  // Percentiles can't be combined without their samples.
  OcrQfDigest out = next;
  // A digest of another run replaces the old one whole, and the old counts are dropped.
  if (old.run_id != next.run_id) return out;
  out.lines_detected = sum32(old.lines_detected, next.lines_detected);
  out.lines_kept = sum32(old.lines_kept, next.lines_kept);
  out.messages_emitted = sum32(old.messages_emitted, next.messages_emitted);
  out.windows_fallback_runs = sum32(old.windows_fallback_runs, next.windows_fallback_runs);
  out.dropped.low_confidence = sum32(old.dropped.low_confidence, next.dropped.low_confidence);
  out.dropped.target_language = sum32(old.dropped.target_language, next.dropped.target_language);
  out.dropped.outside_candidates = sum32(old.dropped.outside_candidates, next.dropped.outside_candidates);
  out.dropped.native_mixed = sum32(old.dropped.native_mixed, next.dropped.native_mixed);
  out.dropped.chat_layout = sum32(old.dropped.chat_layout, next.dropped.chat_layout);
  out.dropped.duplicate = sum32(old.dropped.duplicate, next.dropped.duplicate);
  out.confidence_hist = sum_cells(old.confidence_hist, next.confidence_hist);
  out.height_hist = sum_cells(old.height_hist, next.height_hist);
  out.contrast_hist = sum_cells(old.contrast_hist, next.contrast_hist);
  // Start and end span the whole run while the duration adds up only the sessions. Sessions from 0
  // to 10 s and from 20 to 25 s give a span of 25 s and a duration of 15 s.
  out.started_at_ms = std::min(old.started_at_ms, next.started_at_ms);
  out.ended_at_ms = std::max(old.ended_at_ms, next.ended_at_ms);
  out.duration_ms = sum64(old.duration_ms, next.duration_ms);
  return out;
}

std::string OcrQfDigest::to_text() const {
  using Ordered = nlohmann::ordered_json;
  // An empty optional becomes JSON null, so its key is still present in the output.
  const auto opt = [](const auto& v) { return v ? Ordered(*v) : Ordered(); };
  // The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
  // order in the text.
  Ordered metrics = Ordered::object();
  metrics["ocr_session_id"] = session_id;
  metrics["run_id"] = run_id;
  metrics["mode"] = mode;
  metrics["output"] = output;
  metrics["region"] = Ordered{{"x", region.x}, {"y", region.y}, {"w", region.w}, {"h", region.h}, {"source", region.source}};
  metrics["game"] =
      game ? Ordered{{"game_id", opt(game->game_id)}, {"exe_name", game->exe_name}, {"window_mode", game->window_mode}}
           : Ordered();
  metrics["display"] = Ordered{{"width", display.width},
                               {"height", display.height},
                               {"scale_factor", display.scale_factor},
                               {"hdr", opt(display.hdr)}};
  metrics["capture_backend"] = capture_backend;
  metrics["preprocessing"] = Ordered{{"upscale", static_cast<double>(preprocessing.upscale)},
                                     {"invert", preprocessing.invert},
                                     {"source", preprocessing.source}};
  metrics["lines_detected"] = lines_detected;
  metrics["lines_kept"] = lines_kept;
  metrics["messages_emitted"] = messages_emitted;
  metrics["ocr_ms_p50"] = opt(ocr_ms_p50);
  metrics["ocr_ms_p95"] = opt(ocr_ms_p95);
  metrics["windows_fallback_runs"] = windows_fallback_runs;
  metrics["dropped"] = Ordered{{"low_confidence", dropped.low_confidence},
                               {"target_language", dropped.target_language},
                               {"outside_candidates", dropped.outside_candidates},
                               {"native_mixed", dropped.native_mixed},
                               {"chat_layout", dropped.chat_layout},
                               {"duplicate", dropped.duplicate}};
  metrics["confidence_hist"] = confidence_hist;
  metrics["height_hist"] = height_hist;
  metrics["contrast_hist"] = contrast_hist;
  const Ordered section{{"started_at_ms", started_at_ms},
                        {"ended_at_ms", ended_at_ms},
                        {"duration_ms", duration_ms},
                        {"metrics", std::move(metrics)}};
  // Names come from other programs (executables, games): bytes that are not UTF-8 are replaced
  // rather than failing the whole report. A float that is not finite is written null.
  return section.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void OcrQfSlot::recording(const std::string& session_id) {
  std::lock_guard lock(m_);
  recording_.push_back(session_id);
}

void OcrQfSlot::publish(OcrQfDigest digest) {
  {
    std::lock_guard lock(m_);
    // Removes each entry equal to the id and does nothing when there is none. A digest that
    // arrives after a timed-out take is therefore still parked for the next one.
    std::erase(recording_, digest.session_id);
    digest_ = digest_ ? OcrQfDigest::absorb(*digest_, digest) : std::move(digest);
  }
  // Notifying after the lock is released lets a woken waiter take the mutex without first blocking
  // on this thread.
  wake_.notify_all();
}

std::optional<OcrQfDigest> OcrQfSlot::take_digest(std::chrono::milliseconds bound) {
  // The deadline is fixed once, so wake-ups that leave sessions on the list don't lengthen the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(m_);
  // The predicate is checked before sleeping, so an empty list returns at once. On a timeout the
  // list is cleared, or a session that never publishes would delay each later call by the full
  // bound.
  if (!wake_.wait_until(lock, deadline, [this] { return recording_.empty(); })) recording_.clear();
  std::optional<OcrQfDigest> out = std::move(digest_);
  // Moving from an optional leaves it engaged with a moved-from value, so without the reset the
  // next publish would merge into that remnant.
  digest_.reset();
  return out;
}

// Returns a copy made under the lock, which may be out of date as soon as the caller reads it.
std::vector<std::string> OcrQfSlot::recording_list() const {
  std::lock_guard lock(m_);
  return recording_;
}

}  // namespace kavrel::client::telemetry
