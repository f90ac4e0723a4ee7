// The helper-process entry of the C interface: the host's argument vector
// goes to the helper routine, which runs a helper mode or declines.

#include <cstdio>
#include <string>
#include <vector>

#include "core/text/utf8.h"
#include "engine/asr/qwen/validation_stages.h"
#include "engine/asr/recognizers/golden_recognizers.h"
#include "engine/capi/api.h"
#include "engine/inference/helper_process/golden_validation.h"
#include "engine/inference/helper_process/helper_entry.h"
#include "engine/inference/helper_process/vulkan_guard.h"

namespace kavrel::capi {

namespace {

bool is_helper_mode(std::string_view arg) {
  return arg == inference::helper_process::kVulkanValidateMode || arg == inference::helper_process::kGoldenValidateMode;
}

}  // namespace

std::int32_t process_main(std::int32_t argc, const char* const* argv) {
  // Read straight from argv, so that telling the mode needs no allocation.
  const bool helper_mode = argc >= 2 && argv && argv[0] && argv[1] && is_helper_mode(argv[1]);
  // Copying the arguments allocates too: nothing of it may reach the host as an exception.
  try {
    std::vector<std::string> args;
    if (argc > 0 && argv) {
      for (std::int32_t i = 0; i < argc; ++i) {
        if (argv[i]) args.push_back(text::lossy_utf8(argv[i]));
      }
    }
    // Null entries are skipped, so the mode may only now be the second argument.
    if (args.size() < 2 || !is_helper_mode(args[1])) return -1;
    auto context = inference::helper_process::HelperContext::from_process(asr::system_golden_recognizers,
                                                                          asr::qwen::system_validation_stages);
    return inference::helper_process::helper_main(args, context).value_or(-1);
  } catch (...) {
    return helper_mode ? 101 : -1;
  }
}

}  // namespace kavrel::capi
