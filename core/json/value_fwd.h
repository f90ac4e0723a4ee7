#pragma once
// The in-memory JSON value, by name only. Include this in headers that pass
// values around; include <nlohmann/json.hpp> in the .cpp that builds or reads
// them.
//
// Objects are ordered maps: keys are kept in ascending byte order and a key
// occurs once (parsing text that repeats a key keeps the last value).

#include <nlohmann/json_fwd.hpp>

namespace kavrel::json {

using Value = nlohmann::json;

}  // namespace kavrel::json
