#pragma once
// Runs an operation to completion on a task runtime shared by the tests of
// this folder. No engine object exists yet: the operations are invoked with a
// null engine.

#include <string>

#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"

namespace kavrel::ops::testing {

// ops::invoke, awaited.
OpResult invoke_op(std::string name, json::Value args = nullptr);
// ops::dispatch, awaited.
OpResult dispatch_op(std::string name, json::Value args = nullptr);

}  // namespace kavrel::ops::testing
