#pragma once
// The OCR part of a quality-feedback report: a digest of the latest automatic
// OCR run, made from each session's summary as it ends and parked in the OCR
// host's slot until the diagnostics take it. Sessions of one run merge.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/telemetry/ocr_session_summary.h"

namespace kavrel::client::telemetry {

struct OcrQfDigest {
  struct Region {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    std::string source;
    friend bool operator==(const Region&, const Region&) = default;
  };
  struct Game {
    std::optional<std::string> game_id;
    std::string exe_name;
    std::string window_mode;
    friend bool operator==(const Game&, const Game&) = default;
  };
  struct Display {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
    std::optional<bool> hdr;
    friend bool operator==(const Display&, const Display&) = default;
  };

  std::string session_id;
  std::string run_id;
  std::string mode;
  std::string output;
  Region region;
  std::string capture_backend;
  OcrPreprocessingInfo preprocessing;
  std::vector<std::uint32_t> confidence_hist;
  std::vector<std::uint32_t> height_hist;
  std::vector<std::uint32_t> contrast_hist;
  std::optional<Game> game;
  std::optional<std::uint32_t> ocr_ms_p50;
  std::optional<std::uint32_t> ocr_ms_p95;
  Display display;
  OcrDroppedLines dropped;
  std::uint32_t lines_detected = 0;
  std::uint32_t lines_kept = 0;
  std::uint32_t messages_emitted = 0;
  std::uint32_t windows_fallback_runs = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::uint64_t duration_ms = 0;

  // The digest of a session that ended at `now_ms` (milliseconds since the Unix epoch).
  static OcrQfDigest from_summary(const OcrSessionSummary& summary, std::uint64_t now_ms);
  // `next` merged into `parked` when both belong to one run; otherwise `next`.
  static OcrQfDigest absorb(const OcrQfDigest& parked, const OcrQfDigest& next);

  // The diagnostics' "ocr" object as compact JSON text, every object's keys in
  // the diagnostics' order: {"started_at_ms", "ended_at_ms", "duration_ms", "metrics"}.
  std::string to_text() const;

  friend bool operator==(const OcrQfDigest&, const OcrQfDigest&) = default;
};

// The OCR host's parking place of the digest, with the sessions whose digest
// is still to come.
class OcrQfSlot {
 public:
  // A session started: a diagnostics request waits (briefly) for its digest.
  void recording(const std::string& session_id);
  // Parks or merges the digest, drops its session from the waiting list, wakes the waiters.
  void publish(OcrQfDigest digest);
  // Waits until no session is being recorded, at most `bound`, then takes the
  // digest out (the slot keeps none). At the bound the waiting list is emptied.
  std::optional<OcrQfDigest> take_digest(std::chrono::milliseconds bound = std::chrono::milliseconds(1500));
  // The sessions whose digest is still to come.
  std::vector<std::string> recording_list() const;

 private:
  mutable std::mutex m_;
  std::condition_variable wake_;
  std::vector<std::string> recording_;
  std::optional<OcrQfDigest> digest_;
};

}  // namespace kavrel::client::telemetry
