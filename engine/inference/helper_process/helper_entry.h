#pragma once
// The helper-process entry: a host executable hands its command line to the
// engine at start-up; when it names a helper mode and carries the per-launch
// token, the engine runs that mode in this process and the host exits with
// its code. Any other command line is declined and the host starts normally.
//
//   <exe> --vulkan-validate <token> ...       (vulkan_guard.h)
//   <exe> --gpu-golden-validate <token> ...   (golden_validation.h)
//
// The token is the 64 hexadecimal digits in KAVREL_HELPER_TOKEN; it is
// compared in constant time and never written anywhere.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inference/helper_process/path_confinement.h"

namespace kavrel::inference::runtime {
struct GpuMemory;
}

namespace kavrel::inference::helper_process {

class VulkanStages;
class GoldenRecognizers;

inline constexpr std::string_view kHelperTokenVariable = "KAVREL_HELPER_TOKEN";

// Everything a helper mode touches outside its arguments, so that tests can
// run the modes in-process with scripted back ends.
struct HelperContext {
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::ostream* out = nullptr;  // progress and result lines
  std::ostream* err = nullptr;  // usage, refusals and errors
  RootInputs roots;
  std::shared_ptr<VulkanStages> vulkan;
  std::shared_ptr<GoldenRecognizers> golden;
  // GPU memory in use now; none without a reading.
  std::function<std::optional<runtime::GpuMemory>()> gpu_memory;

  // Makes the golden validation mode's recognizers from the installed folders
  // and the ORT_DYLIB_PATH value.
  using GoldenFactory =
      std::function<std::shared_ptr<GoldenRecognizers>(const RootInputs& roots, std::optional<std::string> ort)>;
  // Makes the Vulkan validation mode's stages from the same.
  using VulkanFactory =
      std::function<std::shared_ptr<VulkanStages>(const RootInputs& roots, std::optional<std::string> ort)>;

  // The real environment, standard output and error, the installed folders,
  // the stages `vulkan` makes, the recognizers `golden` makes, and NVML.
  static HelperContext from_process(const GoldenFactory& golden, const VulkanFactory& vulkan);
};

// The arguments after the token when KAVREL_HELPER_TOKEN holds 64 hex digits
// and the third argument is the same 64 bytes; nothing otherwise.
std::optional<std::vector<std::string>> check_token(std::span<const std::string> args,
                                                    const HelperContext& context);

// Nothing when the command line names no helper mode, else the exit code.
std::optional<std::int32_t> helper_main(std::span<const std::string> args, HelperContext& context);

}  // namespace kavrel::inference::helper_process
