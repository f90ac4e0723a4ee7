// The update-event telemetry endpoint "POST /api/v1/telemetry/update-events":
// takes a batch {"events": [1 to 50 objects, each with a string "event_id"]}
// per request and answers 200; any other body gets 400. Tests queue other
// answers (a status, or 0 for a dropped connection) with push(), one per
// request ahead of the default, and read every request from log(): the body,
// the identity headers and the status it was answered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devcloud/crash_intake.h"
#include "devcloud/server.h"

namespace kavrel::devcloud::update_event_intake {

inline constexpr const char* kPath = "/api/v1/telemetry/update-events";
inline constexpr std::size_t kMaxBatch = 50;

// The crash endpoint's scripted answers and request log, at this path.
using UpdateEventIntake = crash_intake::CrashIntake;
using Received = crash_intake::Received;

// Replaces the endpoint on `server` with a fresh intake.
std::shared_ptr<UpdateEventIntake> install(Server& server);

// The event ids of the batches answered with a 2xx status, in arrival order.
std::vector<std::string> accepted_ids(const UpdateEventIntake& intake);

bool well_formed(const std::string& body);

// The default endpoint of a fresh server: accepts every well-formed batch.
Handler default_handler();

}  // namespace kavrel::devcloud::update_event_intake
