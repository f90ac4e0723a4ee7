#pragma once
// The uninstall scripts at start-up: written afresh with this run's version,
// channel and distribution while session statistics are on, removed while
// they are off.

#include <string>

#include "client/composition/crash_start.h"

namespace kavrel::client {

void start_uninstall_scripts(const InstallIdentity& identity, std::string api_base, std::string app_version,
                             http::Distribution distribution, bool session_telemetry_enabled);

}  // namespace kavrel::client
