// The session telemetry endpoint "POST /api/v1/telemetry/sessions": takes
// {"sessions": [1 to 50 summaries of schema 3 with their ids, counts and flag]}
// from a signed-in client ("Authorization: Bearer <token>") and answers 200;
// a request without a bearer token gets 401, any other body 400. Tests queue
// other answers with push() and read every request from log().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devcloud/crash_intake.h"
#include "devcloud/server.h"

namespace kavrel::devcloud::session_intake {

inline constexpr const char* kPath = "/api/v1/telemetry/sessions";
inline constexpr std::size_t kMaxBatch = 50;

using SessionIntake = crash_intake::CrashIntake;
using Received = crash_intake::Received;

// Replaces the endpoint on `server` with a fresh intake.
std::shared_ptr<SessionIntake> install(Server& server);

// The summaries of the requests answered with a 2xx status, in arrival order (compact JSON each).
std::vector<std::string> accepted_summaries(const SessionIntake& intake);

bool well_formed(const std::string& body);

// The default endpoint of a fresh server.
Handler default_handler();

}  // namespace kavrel::devcloud::session_intake
