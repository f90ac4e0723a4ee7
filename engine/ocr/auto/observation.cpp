/*
 * Turns the facts gathered about one frame into a single JSON document for the host. A record
 * begins with the run's identity, the frame's later steps fill in the rest, and report_frame
 * converts it and passes the document on. The conversion writes one part through a shared record
 * type, then sets further keys on the resulting object.
 */
#include "engine/ocr/auto/observation.h"

#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/ocr_records.h"
#include "core/json/io.h"

namespace kavrel::auto_ocr {
namespace {

using json::Value;

// JSON has no form for NaN or infinity, so they become null.
Value number_or_null(float v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

Value quad_json(const std::optional<ocr::Quad>& quad) {
  if (!quad) return nullptr;
  Value points = Value::array();
  for (const auto& p : *quad) points.push_back(Value::array({number_or_null(p.x), number_or_null(p.y)}));
  return points;
}

Value pixels_json(const std::optional<ocr::LinePixels>& pixels) {
  if (!pixels) return nullptr;
  // A height that is negative or not finite becomes 0 before rounding, since lround has no defined
  // result for NaN and a negative value would not fit the unsigned field. 12.6 becomes 13.
  const float h = std::isfinite(pixels->text_height) && pixels->text_height > 0 ? pixels->text_height : 0.0F;
  return Value{{"height_px", static_cast<std::uint32_t>(std::lround(h))},
               {"contrast", pixels->contrast},
               {"light_on_dark", pixels->light_on_dark}};
}

Value fates_json(const std::vector<ocr::fates::TrackedLine>& lines) {
  std::uint64_t shown = 0;
  Value dropped = Value::object();
  for (const auto& line : lines) {
    // No fate means the line was shown. Two such lines and one with a fate give shown 2 and a
    // count of 1 under that fate's word.
    if (!line.fate) {
      ++shown;
      continue;
    }
    // Indexing a new key inserts null, which is why a value that is not a number counts from 0.
    Value& count = dropped[std::string(ops::to_word(*line.fate))];
    count = (count.is_number() ? count.get<std::uint64_t>() : 0) + 1;
  }
  return Value{{"shown", shown}, {"dropped", std::move(dropped)}};
}

}  // namespace

FrameRecord FrameRecord::start(std::string session_id, const records::ScreenRect& monitor,
                               ops::CaptureBackend backend) {
  FrameRecord r;
  r.session_id = std::move(session_id);
  r.monitor = monitor;
  r.backend = backend;
  return r;
}

Value FrameRecord::to_json() const {
  const FrameReading& o = lines;
  // The keys the application reads, written through the shared record; the window in front,
  // the kept lines and the engine's own keys beside them.
  ops::records::FrameObservation shared;
  shared.session_id = session_id;
  shared.foreground_probed = foreground.probed;
  shared.capture = capture;
  shared.desktop_format = desktop_format;
  shared.unchanged = unchanged;
  if (recognized) shared.recognized = ops::records::Timing{o.capture_ms, o.ocr_ms, o.engine, o.model_version};
  shared.confidences.assign(o.confidences.begin(), o.confidences.end());
  // Filled by position, so the order must follow the members of drops.
  shared.drops = {o.low_confidence, o.target_language, o.outside_candidates, o.native_mixed, o.chat_layout,
                  o.duplicate};
  shared.messages = o.messages;
  shared.translation_requests = o.translation_requests;
  Value out = json::to_value(shared);

  Value kept = Value::array();
  std::uint64_t with_pixels = 0;
  for (const auto& line : o.kept_lines) {
    with_pixels += line.pixels.has_value();
    kept.push_back(Value{{"quad", quad_json(line.box)}, {"pixels", pixels_json(line.pixels)}});
  }
  // From here on keys are set on the finished object, so a key of the same name from the shared
  // record would be replaced.
  out["monitor"] = json::to_value(monitor);
  out["backend"] = ops::to_word(backend);
  // The window is passed on only when probed is true, even if one is set.
  out["foreground"] = host::ForegroundWindow::to_json(foreground.probed ? foreground.window : std::nullopt);
  out["lines_detected"] = o.confidences.size();
  out["kept_lines"] = o.kept_lines.size();
  out["kept_with_pixels"] = with_pixels;
  out["kept"] = std::move(kept);
  out["fates"] = fates ? fates_json(*fates) : Value(nullptr);
  out["frame_offered"] = frame_offered;
  out["clip_capture_offered"] = clip_capture_offered;
  out["sample_foreground"] = host::ForegroundWindow::to_json(sample_foreground);
  return out;
}

void report_frame(host::OcrHost& host, const FrameRecord& record) {
  host::OcrFrameReport report;
  report.session_id = record.session_id;
  report.monitor = record.monitor;
  // The document is built in full here, so the report does not depend on the record after this
  // call.
  report.observation = std::make_shared<const Value>(record.to_json());
  host.frame(std::move(report));
}

}  // namespace kavrel::auto_ocr
