#pragma once
// A seam for test builds of the library: a function consulted before the
// operation table that may answer an operation itself (or throw, to stand for
// an internal fault). Production builds never install one.

#include <memory>
#include <optional>
#include <string_view>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}

namespace kavrel::capi {

using OpInterceptor = std::optional<ops::OpResult> (*)(const std::shared_ptr<engine::Engine>& engine,
                                                        std::string_view name, const json::Value& args);

// Installs the interceptor (null removes it). Call before the first engine is created.
void set_op_interceptor(OpInterceptor interceptor) noexcept;

}  // namespace kavrel::capi
