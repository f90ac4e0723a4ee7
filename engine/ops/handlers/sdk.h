#pragma once
// The library's own "sdk." operations that the dispatcher answers itself.

#include <string_view>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"
#include "core/version.h"

namespace kavrel::ops {

// The library version that "sdk.version" reports.
inline constexpr std::string_view kSdkVersion = kEngineVersion;

// "sdk.ops": list_ops as a JSON array of names.
OpResult sdk_ops();

// "sdk.version": {"version": "0.1.11"}.
OpResult sdk_version();

// The capabilities document: what the engine expects of its host.
json::Value capabilities();

// "sdk.capabilities": the capabilities document.
OpResult sdk_capabilities();

// "sdk.set_endpoints" with {"api_base": text or null}: a text that is not
// blank must pass the API-base policy and becomes the process-wide endpoint
// override; absent, null or blank clears the override. Replies {"api_base":
// the API base now in force}. Refusals are invalid_args and change nothing.
OpResult set_endpoints(const json::Value& args);

}  // namespace kavrel::ops
