#pragma once
// The engine's task runtime: one per process, 4 workers named "kavrel-sdk"
// and a blocking pool, created on first need and never stopped.

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::capi {

// Creates the runtime on first call; the process stops with a message naming the runtime when
// it cannot be created.
runtime::Runtime& runtime();

}  // namespace kavrel::capi
