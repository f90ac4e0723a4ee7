#pragma once
// Errors of loading a native runtime (shared library) and binding its entry points.

#include <string>
#include <string_view>

namespace kavrel::inference {

enum class LoadErrorCode {
  library_not_found,        // dlopen failed: missing file, wrong architecture, unresolved dependency
  symbol_missing,           // the library lacks an entry point we bind
  api_version_unsupported,  // ONNX Runtime is older than the API version we compile against
  version_mismatch,         // the library is not the version our declared struct layout was taken from
  environment_failed,       // the runtime loaded but could not create its process-wide environment
  integrity_refused,        // a library from the data folder that does not match the seal of its install
};

// Fixed text of each code; LoadError::message adds the details (path, symbol, versions).
std::string_view describe(LoadErrorCode code) noexcept;

struct LoadError {
  LoadErrorCode code;
  std::string message;  // "<describe(code)>: <details>"

  static LoadError make(LoadErrorCode code, std::string_view details);
};

}  // namespace kavrel::inference
