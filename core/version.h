#pragma once
// The engine library's own version: what kavrel_sdk_version and "sdk.version"
// report, and the client version of requests when the host gives none.

namespace kavrel {

inline constexpr char kEngineVersion[] = "0.1.11";

}  // namespace kavrel
