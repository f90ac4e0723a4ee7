// The acquisition endpoint "POST /api/v1/acquisition/events": takes a batch
// {"events": [1 to 50 objects, each with a string "event_id"]} per request,
// with or without the player's token, and answers 200; any other body gets
// 400. Tests queue other answers with push() and read every request from
// log(): the body, the headers and the status it was answered.
#pragma once

#include <memory>

#include "devcloud/update_event_intake.h"

namespace kavrel::devcloud::acquisition_intake {

inline constexpr const char* kPath = "/api/v1/acquisition/events";

using AcquisitionIntake = update_event_intake::UpdateEventIntake;

// Replaces the endpoint on `server` with a fresh intake.
inline std::shared_ptr<AcquisitionIntake> install(Server& server) {
  return AcquisitionIntake::install_at(server, kPath, update_event_intake::well_formed);
}

}  // namespace kavrel::devcloud::acquisition_intake
