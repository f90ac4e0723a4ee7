#pragma once
// For tests only: puts the process-wide endpoint configuration back to "not
// yet chosen". With `select`, the next first use runs it in place of
// ApiEndpointConfig::from_env(). Not safe while other threads use it.

#include <functional>

#include "client/config/api_endpoint.h"

namespace kavrel::config::detail {

void reset_endpoints_for_tests(std::function<ApiEndpointConfig()> select = {});

}  // namespace kavrel::config::detail
