#pragma once
// The engine's task runtime: one per process, 4 workers named "kavrel-sdk"
// and a blocking pool, created on first need (the first engine's creation)
// and never stopped. It is made whole at once, its I/O reactor with it, so that
// nothing it keeps appears after the first engine is handed out.

#include <expected>
#include <string>

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::capi {

// The runtime, created on the first call that succeeds. When it cannot be created the caller gets
// the reason and the next call tries again: the library never ends its host.
std::expected<runtime::Runtime*, std::string> ensure_runtime();

// The runtime when it has been created, else null.
runtime::Runtime* runtime_if_created() noexcept;

}  // namespace kavrel::capi
