/*
 * Turns a load error code into a fixed phrase and joins it with the details of the case.
 */
#include "engine/inference/load_error.h"

namespace kavrel::inference {

std::string_view describe(LoadErrorCode code) noexcept {
  switch (code) {
    case LoadErrorCode::library_not_found:
      return "library not found";
    case LoadErrorCode::symbol_missing:
      return "symbol missing";
    case LoadErrorCode::api_version_unsupported:
      return "API version unsupported";
    case LoadErrorCode::version_mismatch:
      return "library version mismatch";
    case LoadErrorCode::environment_failed:
      return "runtime environment failed";
    case LoadErrorCode::integrity_refused:
      return "library refused by its integrity seal";
  }
  // Reached only by a value outside the enumeration.
  return "load error";
}

LoadError LoadError::make(LoadErrorCode code, std::string_view details) {
  std::string text{describe(code)};
  // Without details the colon is left out: "symbol missing" alone, but "symbol missing: foo" when
  // the details are "foo".
  if (!details.empty()) {
    text += ": ";
    text += details;
  }
  return LoadError{code, std::move(text)};
}

}  // namespace kavrel::inference
