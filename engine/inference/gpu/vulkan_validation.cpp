/*
 * Describes the JSON form of a Vulkan validation entry and of the file that lists them, then
 * parses such a file through those descriptions. read_vulkan_verdict_file adds no checks of its
 * own, so a change to the stored form belongs in the descriptions.
 */
#include "engine/inference/gpu/vulkan_validation.h"

#include "core/json/record.h"

namespace kj = kavrel::json;
namespace ka = kavrel::inference;

template <>
struct kj::Describe<ka::VulkanValidationEntry> {
  using T = ka::VulkanValidationEntry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{
      field("key", &T::key),
      field("kind", &T::kind),
      field("safe", &T::safe),
      field("stage", &T::stage),
      field("reason", &T::reason),
      field("profile", &T::profile),
      field("app_version", &T::app_version),
      field("recorded_at_unix", &T::recorded_at_unix),
  };
};
KAVREL_JSON_DEFINE(ka::VulkanValidationEntry);

// An object with the single key "entries", whose elements take the form described for the entry
// above.
template <>
struct kj::Describe<ka::VulkanVerdictFile> {
  using T = ka::VulkanVerdictFile;
  static constexpr std::string_view name = "VerdictFile";
  static constexpr auto fields = std::tuple{field("entries", &T::entries)};
};
KAVREL_JSON_DEFINE(ka::VulkanVerdictFile);

namespace kavrel::inference {

json::Result<VulkanVerdictFile> read_vulkan_verdict_file(std::string_view text) {
  return json::from_text<VulkanVerdictFile>(text);
}

}  // namespace kavrel::inference
