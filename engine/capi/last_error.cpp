#include "engine/capi/last_error.h"

#include <optional>
#include <string>

#include "engine/capi/api.h"
#include "engine/host/c_text.h"

namespace kavrel::capi {

namespace {
thread_local std::optional<std::string> tls_last_error;
}  // namespace

void set_last_error(std::string_view message) noexcept {
  try {
    tls_last_error = host::to_c_text(message);
  } catch (...) {
    // No memory for the text: an empty message still tells the host that the call failed.
    tls_last_error.emplace();
  }
}

void clear_last_error() noexcept { tls_last_error.reset(); }

const char* last_error() noexcept { return tls_last_error ? tls_last_error->c_str() : nullptr; }

StatusCode fail(Failure f) {
  set_last_error(f.message);
  return f.status;
}

StatusCode ok() {
  clear_last_error();
  return StatusCode::Ok;
}

}  // namespace kavrel::capi
