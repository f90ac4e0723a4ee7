#pragma once
// The "resource." operations: the engine's resource manager, built by
// "resource.initialize" into the engine's slot and driven by the others.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/contract/enums.h"
#include "core/json/op_error.h"
#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}
namespace kavrel::resources {
struct ResourceError;
struct AcquireError;
}  // namespace kavrel::resources

namespace kavrel::ops::resource {

inline constexpr std::string_view kNotInitializedText = "ResourceManager not initialized";

// not_ready for the not-initialised error, engine for any other; the error's text, no detail.
OpError from_resource_error(const resources::ResourceError& error);
// not_ready for the not-initialised error; engine for any other, with the
// detail {"ui_token": ...}: "not_published" (no manifest, or the id is not in
// it), "timeout", "download_failed", "incomplete".
OpError from_acquire_error(const resources::AcquireError& error);
// The category a "resource.by_category" argument names: white space trimmed from both ends, then
// exactly one of the category words (case counts); anything else, the empty text included, is Other.
ops::ResourceCategory category_from_name(std::string_view text);

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);

}  // namespace kavrel::ops::resource
