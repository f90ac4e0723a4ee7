#pragma once
// The virtual-microphone driver behind "voice.driver_status" and
// "voice.install_driver": the blocking work each runs on the engine's blocking
// pool, answering the reply document.

#include <string>

#include <nlohmann/json.hpp>

#include "core/json/value_fwd.h"

namespace kavrel::ops::voice {

// The "voice.driver_status" reply.
json::Value driver_status_task();

struct InstallAnswer {
  std::string outcome;  // the outcome's name, for the log
  json::Value reply;    // the "voice.install_driver" reply
};
InstallAnswer install_driver_task();

}  // namespace kavrel::ops::voice
