// The OCR-session telemetry endpoint "POST /api/v1/telemetry/ocr-sessions":
// takes {"sessions": [1 to 50 summaries]} per request and answers 200. A
// summary must be an object of schema 1 with the text ids "session_id" and
// "run_id", the sections "capture", "display", "region", "config" and
// "stats", and stay within the service's limits (at most 172800 s long, a
// client version of at most 32 characters); any other body gets 400. Tests
// queue other answers (a status, or 0 for a dropped connection) with push(),
// one per request ahead of the default, and read every request from log():
// the body, the identity headers and the status it was answered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devcloud/crash_intake.h"
#include "devcloud/server.h"

namespace kavrel::devcloud::ocr_session_intake {

inline constexpr const char* kPath = "/api/v1/telemetry/ocr-sessions";
inline constexpr std::size_t kMaxBatch = 50;

// The crash endpoint's scripted answers and request log, at this path.
using OcrSessionIntake = crash_intake::CrashIntake;
using Received = crash_intake::Received;

// Replaces the endpoint on `server` with a fresh intake.
std::shared_ptr<OcrSessionIntake> install(Server& server);

// The session ids of the batches answered with a 2xx status, in arrival order.
std::vector<std::string> accepted_ids(const OcrSessionIntake& intake);

bool well_formed(const std::string& body);

// The default endpoint of a fresh server: accepts every well-formed batch.
Handler default_handler();

}  // namespace kavrel::devcloud::ocr_session_intake
