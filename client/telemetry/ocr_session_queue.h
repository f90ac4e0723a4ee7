#pragma once
// The OCR-session telemetry queue, "ocr_sessions" in the data folder: one
// pending file per finished session ("pending/<session id>.json"), at most
// 100 a UTC day. OCR-session telemetry has no switch of its own: it follows
// the session-telemetry preference, and a session's summary is queued only
// when that was on when the session started.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/telemetry/ocr_session_summary.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::telemetry::ocr_sessions {

inline constexpr std::string_view kQueueFolder = "ocr_sessions";
inline constexpr std::uint32_t kDailyCap = 100;

struct QueueSettings {
  std::filesystem::path dir;  // the queue folder
  std::string upload_url;
  std::string client_version;
};

// The set-up step's queue settings; the first call stays. Returns whether it was taken.
bool configure(QueueSettings settings);
std::optional<QueueSettings> settings();

// The session-telemetry preference as the telemetry layer holds it: none
// until the layer is set up (then no OCR session is recorded for upload).
std::optional<bool> telemetry_switch();
void set_telemetry_switch(bool on);

// Queues the summary when the queue is set up and session telemetry is on;
// otherwise drops it. Failures are logged ("ocr session telemetry enqueue failed").
void enqueue(const OcrSessionSummary& summary);

// The upload form of a queue file's text: the summary it holds as a JSON value
// (keys in byte order), or the read error when the file does not hold one.
std::expected<json::Value, std::string> upload_item(std::string_view file_text);

enum class Queued { Written, CapReached };
// Writes the summary into the queue folder `dir` for the UTC day `today`
// ("%Y-%m-%d"); the error names what failed to be written or renamed.
std::expected<Queued, std::string> enqueue_into(const std::filesystem::path& dir, const OcrSessionSummary& summary,
                                                std::string_view today);

}  // namespace kavrel::client::telemetry::ocr_sessions
