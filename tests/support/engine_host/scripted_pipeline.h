#pragma once
// The scripted pipeline of the testing library (see scripted_pipeline.cpp).

#include <optional>
#include <string_view>

#include "core/json/value_fwd.h"

namespace kavrel::testing {

// Makes every pipeline created from now on a scripted one.
void install_scripted_pipeline();
// Answers the "test.pipeline." operations; none for other names.
std::optional<json::Value> scripted_pipeline_op(std::string_view name, const json::Value& args);

}  // namespace kavrel::testing
