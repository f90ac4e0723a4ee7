/*
 * Ties three groups of engine counters to their JSON keys and reads them from one diagnostics
 * reply. The Describe tables list key and member pairs for the shared JSON code, and
 * read_engine_sections() uses them through read_member(), one section after another. The first
 * failure ends the reading with an error text.
 */
#include "client/telemetry/sessions/feedback_sections.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace S = kavrel::client::sessions;
using kavrel::json::field;

template <>
struct kavrel::json::Describe<S::LangMismatchStats> {
  using T = S::LangMismatchStats;
  static constexpr std::string_view name = "LangMismatchStats";
  // A member added to the struct also needs an entry here to be read or written. As every listed
  // key is required, a new entry makes replies without that key fail.
  static constexpr auto fields =
      std::tuple{field("desktop_mt_finals", &T::desktop_mt_finals), field("desktop_echo_finals", &T::desktop_echo_finals),
                 field("desktop_native_verdict_finals", &T::desktop_native_verdict_finals),
                 field("mismatch_prompt_shown", &T::mismatch_prompt_shown)};
};
// Matches the KAVREL_JSON_DECLARE at the end of the header. It follows the Describe specialization
// because C++ wants a specialization declared before its first use.
KAVREL_JSON_DEFINE(S::LangMismatchStats);

template <>
struct kavrel::json::Describe<S::CaptureSessionStats> {
  using T = S::CaptureSessionStats;
  static constexpr std::string_view name = "CaptureSessionStats";
  // The signal and speech seconds are 64-bit and the event counters 32-bit, so 4294967296 is
  // accepted for "signal_s_mic" but fails the section for "pid_gone".
  static constexpr auto fields = std::tuple{
      field("signal_s_mic", &T::signal_s_mic),
      field("signal_s_desktop", &T::signal_s_desktop),
      field("signal_s_game", &T::signal_s_game),
      field("speech_s_mic", &T::speech_s_mic),
      field("speech_s_desktop", &T::speech_s_desktop),
      field("speech_s_game", &T::speech_s_game),
      field("isolation_starts", &T::isolation_starts),
      field("exclude_failures", &T::exclude_failures),
      field("include_failures", &T::include_failures),
      field("pid_repicks", &T::pid_repicks),
      field("pid_gone", &T::pid_gone),
      field("watchdog_game_silent_rebuilds", &T::watchdog_game_silent_rebuilds),
      field("watchdog_no_speech_rebuilds", &T::watchdog_no_speech_rebuilds),
      field("watchdog_fallbacks", &T::watchdog_fallbacks),
      field("elsewhere_notices", &T::elsewhere_notices),
      field("mic_silent_diagnoses", &T::mic_silent_diagnoses),
      field("mic_fix_notices", &T::mic_fix_notices),
  };
};
KAVREL_JSON_DEFINE(S::CaptureSessionStats);

template <>
struct kavrel::json::Describe<S::AsrDropCounters> {
  using T = S::AsrDropCounters;
  static constexpr std::string_view name = "AsrDropCounters";
  // Four counters, each for the microphone and the desktop lane; unlike the capture figures, there
  // is no game lane.
  static constexpr auto fields = std::tuple{
      field("lane_gate_dropped_mic", &T::lane_gate_dropped_mic),
      field("lane_gate_dropped_desktop", &T::lane_gate_dropped_desktop),
      field("cross_language_kept_mic", &T::cross_language_kept_mic),
      field("cross_language_kept_desktop", &T::cross_language_kept_desktop),
      field("no_speech_finals_mic", &T::no_speech_finals_mic),
      field("no_speech_finals_desktop", &T::no_speech_finals_desktop),
      field("postprocess_rejected_mic", &T::postprocess_rejected_mic),
      field("postprocess_rejected_desktop", &T::postprocess_rejected_desktop),
  };
};
KAVREL_JSON_DEFINE(S::AsrDropCounters);

namespace kavrel::client::sessions {

namespace {
// The key must already be known to exist, since at() throws on a missing one. `out` is assigned
// only after a successful read, and the error text is prefixed with the key, as in "capture: ...".
template <class T>
std::expected<void, std::string> read_member(const json::Value& reply, const char* key, T& out) {
  auto read = json::from_value<T>(reply.at(key));
  if (!read) return std::unexpected(std::string(key) + ": " + read.error().text());
  out = std::move(*read);
  return {};
}
}  // namespace

std::expected<EngineFeedbackSections, std::string> read_engine_sections(const json::Value& reply) {
  EngineFeedbackSections out;
  if (reply.is_null()) return out;
  if (!reply.is_object()) return std::unexpected(std::string("invalid type: expected struct EngineDiagnostics"));
  // All three keys are checked before any section is read, so a missing "asr_drops" is reported
  // even when "lang_mismatch" is malformed. An empty object names "lang_mismatch", the first in
  // this order.
  for (const char* key : {"lang_mismatch", "capture", "asr_drops"})
    if (!reply.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
  // On failure only the error is returned, so the caller does not get partly filled sections.
  if (auto r = read_member(reply, "lang_mismatch", out.lang_mismatch); !r) return std::unexpected(r.error());
  if (auto r = read_member(reply, "capture", out.capture); !r) return std::unexpected(r.error());
  if (auto r = read_member(reply, "asr_drops", out.asr_drops); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kavrel::client::sessions
