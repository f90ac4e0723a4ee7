#pragma once
// The scripted host-fed pipeline of the testing library (see test_host_fed.cpp).

#include <memory>
#include <optional>
#include <string_view>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}

namespace kavrel::testing {

// Answers the "test.headless." operations; nothing for any other name.
std::optional<ops::OpResult> host_fed_test_op(const std::shared_ptr<engine::Engine>& engine, std::string_view name,
                                              const json::Value& args);

}  // namespace kavrel::testing
