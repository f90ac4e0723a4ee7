#pragma once
// The OCR-session telemetry queue, "ocr_sessions" in the data folder: one
// pending file per finished session ("pending/<session id>.json"), at most
// 100 a UTC day, in the summary queue shared with the session telemetry, and
// posted by that queue's uploader to "/api/v1/telemetry/ocr-sessions".
// OCR-session telemetry has no switch of its own: it follows the
// session-statistics preference, and a session's summary is queued only when
// that was on when the session started.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/telemetry/ocr_session_summary.h"
#include "client/telemetry/sessions/queue.h"
#include "client/telemetry/sessions/uploader.h"
#include "core/json/value_fwd.h"

namespace kavrel::client::telemetry::ocr_sessions {

inline constexpr std::string_view kQueueFolder = "ocr_sessions";
inline constexpr std::string_view kEndpointPath = "/api/v1/telemetry/ocr-sessions";

struct QueueSettings {
  std::filesystem::path dir;  // the queue folder
  std::string upload_url;
  std::string client_version;
};

// The set-up step's queue settings; the first call stays. Returns whether it was taken.
bool configure(QueueSettings settings);
std::optional<QueueSettings> settings();

// Whether a session starting now is recorded for upload: the queue is set up
// and session statistics are on.
bool recording() noexcept;

// Queues the summary when the queue is set up and session statistics are on;
// otherwise drops it. Failures are logged ("ocr session telemetry enqueue failed").
void enqueue(const OcrSessionSummary& summary);

// Writes the summary into the queue folder `dir` for the UTC day `today`
// ("%Y-%m-%d"); the error names what failed to be written.
std::expected<sessions::queue::Queued, std::string> enqueue_into(const std::filesystem::path& dir,
                                                                 const OcrSessionSummary& summary,
                                                                 std::string_view today,
                                                                 sessions::queue::StillAllowed still_allowed = nullptr);

// The upload form of a queue file's text: the summary it holds as a JSON value
// (keys in byte order), or the read error when the file does not hold one.
std::expected<json::Value, std::string> upload_item(std::string_view file_text);

// The uploader instance of this queue: "ocr_sessions" in `data_dir`, the
// endpoint on `api_base`, files read as OCR-session summaries.
sessions::uploader::UploaderConfig uploader_config(const std::filesystem::path& data_dir, std::string api_base,
                                                   std::string client_version);

}  // namespace kavrel::client::telemetry::ocr_sessions
