/*
 * Decides at start-up whether the command line asks for a helper mode and, if so, runs it in this
 * process. helper_main matches the mode name first, check_token then compares the third argument
 * with the token in the environment, and the mode is called only with what follows the token. The
 * modes reach the outside world through HelperContext, which from_process fills from the real
 * process.
 */
#include "engine/inference/helper_process/helper_entry.h"

#include <cstdlib>
#include <iostream>

#include "core/text/utf8.h"
#include "engine/inference/gpu/gpu_probes.h"
#include "engine/inference/helper_process/golden_validation.h"
#include "engine/inference/helper_process/vulkan_guard.h"

namespace kavrel::inference::helper_process {

namespace {

constexpr std::size_t kTokenLength = 64;

bool all_hex(std::string_view s) {
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Equal lengths are checked before; every byte pair is looked at whatever the
// earlier ones were, so the time taken says nothing about where they differ.
bool same_bytes_constant_time(std::string_view a, std::string_view b) {
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR keeps every differing bit once set: 'a' against 'b' gives 3, and later equal pairs cannot
    // clear it.
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

std::int32_t refuse_mode(const HelperContext& context, std::string_view mode) {
  *context.err << mode << ": refused, this mode is started by the engine only\n";
  return 2;
}

}  // namespace

std::optional<std::vector<std::string>> check_token(std::span<const std::string> args,
                                                    const HelperContext& context) {
  const std::optional<std::string> expected = context.getenv(kHelperTokenVariable);
  if (!expected || !text::is_valid_utf8(*expected)) return std::nullopt;
  // The count is tested first because args[2] is read in the same condition. Both lengths being
  // fixed here is what lets the comparison below index the two strings together.
  if (args.size() < 3 || expected->size() != kTokenLength || !all_hex(*expected) || args[2].size() != kTokenLength) {
    return std::nullopt;
  }
  if (!same_bytes_constant_time(*expected, args[2])) return std::nullopt;
  // With nothing after the token this is an empty list, not nullopt, so the mode itself reports
  // the missing arguments.
  return std::vector<std::string>(args.begin() + 3, args.end());
}

std::optional<std::int32_t> helper_main(std::span<const std::string> args, HelperContext& context) {
  if (args.size() < 2) return std::nullopt;
  const std::string& mode = args[1];
  // Nullopt lets the host start normally, while a known mode with a bad token ends with exit code
  // 2.
  if (mode != kVulkanValidateMode && mode != kGoldenValidateMode) return std::nullopt;
  auto rest = check_token(args, context);
  if (!rest) return refuse_mode(context, mode);
  if (mode == kVulkanValidateMode) return vulkan_validate(*rest, context);
  return golden_validate(*rest, context);
}

HelperContext HelperContext::from_process(const GoldenFactory& golden, const VulkanFactory& vulkan) {
  HelperContext c;
  c.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  c.out = &std::cout;
  c.err = &std::cerr;
  c.roots = RootInputs::from_process();
  std::optional<std::string> ort = c.getenv("ORT_DYLIB_PATH");
  c.vulkan = vulkan(c.roots, ort);
  c.golden = golden(c.roots, ort);
  c.gpu_memory = [] { return runtime::vram::nvml_memory_info(); };
  return c;
}

}  // namespace kavrel::inference::helper_process
