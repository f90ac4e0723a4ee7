#include "engine/capi/runtime.h"

#include "core/runtime/runtime.h"

namespace kavrel::capi {

runtime::Runtime& runtime() {
  // Never destroyed: engines, their work and the hooks may be in use until the process ends.
  static runtime::Runtime& rt = runtime::Runtime::create_for_process(
      [] {
        runtime::RuntimeOptions o;
        o.name = "kavrel-sdk";
        o.worker_threads = 4;
        return o;
      }(),
      "kavrel-sdk task runtime: cannot be created");
  return rt;
}

}  // namespace kavrel::capi
