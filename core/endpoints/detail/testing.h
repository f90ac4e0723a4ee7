#pragma once
// For tests only (library kavrel_endpoints_testing): puts the process-wide
// endpoint state back to how a fresh process has it: no override, no source,
// an empty check cache and both once-per-process warnings unsent.
// Not safe while other threads use the endpoint functions.

namespace kavrel::host::detail {

void reset_for_tests() noexcept;

}  // namespace kavrel::host::detail
