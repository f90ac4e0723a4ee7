#pragma once
// Runs an operation to completion on a task runtime shared by the tests of
// this folder. No engine object exists yet: the operations are invoked with a
// null engine.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/op_reply.h"

namespace kavrel::runtime {
class Runtime;
}  // namespace kavrel::runtime

namespace kavrel::ops::testing {

// The task runtime the operations of these tests run on.
runtime::Runtime& shared_runtime();
// ops::invoke, awaited.
OpResult invoke_op(std::string name, json::Value args = nullptr);
// ops::dispatch, awaited.
OpResult dispatch_op(std::string name, json::Value args = nullptr);
// Expects a failure with this code and message and no detail.
void expect_error(const OpResult& result, OpErrorCode code, std::string_view message);

}  // namespace kavrel::ops::testing
