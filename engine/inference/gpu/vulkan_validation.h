#pragma once
// Outcomes of Vulkan validation runs as they are kept in "vulkan_validation.json":
// {"entries": [Entry, ...]}. The guard that owns the file reads and writes it
// and decides from the entries; this is only the record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.h"
#include "core/json/io.h"

namespace kavrel::inference {

struct VulkanValidationEntry {
  std::string key;   // the validated setup
  std::string kind;  // what was validated
  bool safe = false;
  // "runtime-load", "device-enum", "encoder-load", "encoder-warm", "decoder-load",
  // "warm-short" or "warm-long"
  std::optional<std::string> stage;
  std::optional<std::string> reason;
  std::optional<std::string> profile;
  std::string app_version;
  std::int64_t recorded_at_unix = 0;

  bool operator==(const VulkanValidationEntry&) const = default;
};

struct VulkanVerdictFile {
  std::vector<VulkanValidationEntry> entries;
};

// The whole file, or an error when any entry is malformed: a missing required
// field, a repeated key, a value of the wrong type, or a number outside the
// signed 64-bit range. Unknown keys are skipped; null in an optional field is absent.
json::Result<VulkanVerdictFile> read_vulkan_verdict_file(std::string_view text);

}  // namespace kavrel::inference

KAVREL_JSON_DECLARE(kavrel::inference::VulkanValidationEntry);
KAVREL_JSON_DECLARE(kavrel::inference::VulkanVerdictFile);
