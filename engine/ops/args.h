#pragma once
// The argument rule of operations that take no arguments.

#include <expected>

#include "core/json/op_error.h"
#include "core/json/value_fwd.h"

namespace kavrel::ops {

// null and {} pass. A non-empty object fails with invalid_args "unknown field
// `{key}`: this operation takes no arguments", naming the smallest key in byte
// order (so capitals before lower case); any other kind fails like
// args_object ("arguments must be a JSON object, not {kind}").
std::expected<void, OpError> expect_no_args(const json::Value& args);

}  // namespace kavrel::ops
