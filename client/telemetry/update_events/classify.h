#pragma once
// Reduces an updater failure to one fixed error code the telemetry service
// can count, and cleans its message of user folders before it leaves the
// machine. Both are pure functions of their input and the environment.

#include <cstddef>
#include <string>
#include <string_view>

#include "client/telemetry/update_events/update_error.h"

namespace kavrel::client::update_events {

namespace classify {

// One of "dns", "network", "timeout", "http_4xx", "http_5xx", "http_error",
// "disk_full", "permission_denied", "io", "signature_invalid",
// "manifest_invalid", "unknown".
std::string_view classify(const UpdateError& error);
// The code from a message text alone ("status: 404", keywords).
std::string_view classify_message(std::string_view text);

}  // namespace classify

namespace scrub {

// The temporary folder becomes "%TEMP%", the home folder and any user folder
// "%USERPROFILE%"; then the crash scrubber runs and the text is cut to 500
// characters.
std::string scrub_message(std::string text);
// The first `maximum` Unicode scalar values of `text` (never splitting one).
std::string truncate_chars(std::string text, std::size_t maximum);

}  // namespace scrub

}  // namespace kavrel::client::update_events
