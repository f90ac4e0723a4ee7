#pragma once
// Environment variables with the product prefix that this build does not honour.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::dev_env {

// The KAVREL_ names the application reads: "KAVREL_ENV", "KAVREL_API_URL",
// "KAVREL_HELPER_TOKEN", "KAVREL_MIC_DRIVER_DIR", "KAVREL_MIC_ALLOW_TEST_SIGNED",
// "KAVREL_SKIP_STARTUP_PREFLIGHT".
std::span<const std::string_view> honoured_vars();

// The names among `names` that begin with "KAVREL_" (the bare prefix
// included), are valid UTF-8 and are not honoured, sorted by bytes.
std::vector<std::string> ignored_vars(std::span<const std::string> names);

// The same over the process environment.
std::vector<std::string> ignored_vars();

}  // namespace kavrel::dev_env
