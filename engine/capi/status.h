#pragma once
// The status codes of the C interface and the failure of one export.

#include <cstdint>
#include <string>

#include "core/json/op_error.h"

namespace kavrel::capi {

enum class StatusCode : std::int32_t {
  Ok = 0,
  NullArgument = 1,
  InvalidArgument = 2,
  InvalidUtf8 = 3,
  AbiMismatch = 4,
  Engine = 5,
  Stopped = 6,
  Panic = 7,
  UnknownOp = 8,
  NotReady = 9,
};

// unknown_op 8, invalid_args 2, not_ready 9, engine 5.
constexpr StatusCode status_of(ops::OpErrorCode code) noexcept {
  constexpr StatusCode table[] = {StatusCode::UnknownOp, StatusCode::InvalidArgument, StatusCode::NotReady,
                                  StatusCode::Engine};
  return table[static_cast<int>(code)];
}

// A refused call: its status and the text for the last error.
struct Failure {
  StatusCode status;
  std::string message;
};

}  // namespace kavrel::capi
