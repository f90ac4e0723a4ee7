// The helper-process entry. This build starts no helper process: the helper
// modes refuse to run.

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/capi/api.h"
#include "engine/host/c_text.h"
#include "core/text/utf8.h"

namespace kavrel::capi {

namespace {

std::atomic<bool> g_not_a_helper{false};

bool is_helper_mode(std::string_view arg) { return arg == "--vulkan-validate" || arg == "--gpu-golden-validate"; }

// The helper-process dispatcher: nothing when this process is no helper, else the exit code.
std::optional<std::int32_t> helper_main(const std::vector<std::string>& args) {
  if (args.size() < 2 || !is_helper_mode(args[1])) {
    g_not_a_helper.store(true);
    return std::nullopt;
  }
  // Helper modes are started by the engine itself, with its own arguments; this build starts none.
  std::fprintf(stderr, "%s: refused, this mode is started by the engine only\n", args[1].c_str());
  return 2;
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
    return helper_main(args).value_or(-1);
  } catch (...) {
    return helper_mode ? 101 : -1;
  }
}

}  // namespace kavrel::capi
