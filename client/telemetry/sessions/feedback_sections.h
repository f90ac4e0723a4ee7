#pragma once
// The engine's figures of the current session as a quality-feedback report
// carries them: language mismatches of the desktop lane, audio capture, and
// recognition results dropped or kept per lane. Read strictly from the
// engine's "session.diagnostics" reply (every key required, counters in
// their range, a boolean a boolean; unknown keys skipped) and written with
// their keys in table order.

#include <cstdint>
#include <expected>
#include <string>

#include "core/json/io.h"

namespace kavrel::client::sessions {

struct LangMismatchStats {
  std::uint32_t desktop_mt_finals = 0;
  std::uint32_t desktop_echo_finals = 0;
  std::uint32_t desktop_native_verdict_finals = 0;
  bool mismatch_prompt_shown = false;
  friend bool operator==(const LangMismatchStats&, const LangMismatchStats&) = default;
};

struct CaptureSessionStats {
  std::uint64_t signal_s_mic = 0;
  std::uint64_t signal_s_desktop = 0;
  std::uint64_t signal_s_game = 0;
  std::uint64_t speech_s_mic = 0;
  std::uint64_t speech_s_desktop = 0;
  std::uint64_t speech_s_game = 0;
  std::uint32_t isolation_starts = 0;
  std::uint32_t exclude_failures = 0;
  std::uint32_t include_failures = 0;
  std::uint32_t pid_repicks = 0;
  std::uint32_t pid_gone = 0;
  std::uint32_t watchdog_game_silent_rebuilds = 0;
  std::uint32_t watchdog_no_speech_rebuilds = 0;
  std::uint32_t watchdog_fallbacks = 0;
  std::uint32_t elsewhere_notices = 0;
  std::uint32_t mic_silent_diagnoses = 0;
  std::uint32_t mic_fix_notices = 0;
  friend bool operator==(const CaptureSessionStats&, const CaptureSessionStats&) = default;
};

struct AsrDropCounters {
  std::uint64_t lane_gate_dropped_mic = 0;
  std::uint64_t lane_gate_dropped_desktop = 0;
  std::uint64_t cross_language_kept_mic = 0;
  std::uint64_t cross_language_kept_desktop = 0;
  std::uint64_t no_speech_finals_mic = 0;
  std::uint64_t no_speech_finals_desktop = 0;
  std::uint64_t postprocess_rejected_mic = 0;
  std::uint64_t postprocess_rejected_desktop = 0;
  friend bool operator==(const AsrDropCounters&, const AsrDropCounters&) = default;
};

struct EngineFeedbackSections {
  LangMismatchStats lang_mismatch;
  CaptureSessionStats capture;
  AsrDropCounters asr_drops;
};

// The three sections of a "session.diagnostics" reply; all zero for a null
// reply. The error names the missing member, or the section's first fault.
std::expected<EngineFeedbackSections, std::string> read_engine_sections(const json::Value& reply);

}  // namespace kavrel::client::sessions

KAVREL_JSON_DECLARE(kavrel::client::sessions::LangMismatchStats);
KAVREL_JSON_DECLARE(kavrel::client::sessions::CaptureSessionStats);
KAVREL_JSON_DECLARE(kavrel::client::sessions::AsrDropCounters);
