#pragma once
// api_override.json in the data folder: the API environment a developer chose
// to use from the next launch on. Only production and staging are stored.
//
//   {
//     "schema_version": 1,
//     "environment": "staging"
//   }

#include <expected>
#include <filesystem>
#include <optional>

#include "client/config/api_endpoint.h"
#include "client/config/files.h"

namespace kavrel::config::api_override {

// The persisted environment; nothing when there is no data folder or file, or
// the file does not hold a known environment. A file that does not parse is
// logged ("api_override.json: failed to parse, ignoring") and kept aside.
std::optional<Environment> read();
std::optional<Environment> read(const std::filesystem::path& data_dir);

// Persists Production or Staging atomically. Custom is refused with
// "Custom environments cannot be persisted via the override toggle".
std::expected<void, StepError> write(Environment env);
std::expected<void, StepError> write(const std::filesystem::path& data_dir, Environment env);

// Deletes the file; a missing file (or data folder) is success.
std::expected<void, StepError> clear();
std::expected<void, StepError> clear(const std::filesystem::path& data_dir);

}  // namespace kavrel::config::api_override
