#include "core/app/dev_env.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text/utf8.h"

extern char** environ;

namespace kavrel::dev_env {
namespace {

constexpr std::string_view kPrefix = "KAVREL_";

constexpr std::array<std::string_view, 6> kHonoured = {
    "KAVREL_ENV",           "KAVREL_API_URL",
    "KAVREL_HELPER_TOKEN",  "KAVREL_MIC_DRIVER_DIR",
    "KAVREL_MIC_ALLOW_TEST_SIGNED", "KAVREL_SKIP_STARTUP_PREFLIGHT",
};

}  // namespace

std::span<const std::string_view> honoured_vars() { return kHonoured; }

std::vector<std::string> ignored_vars(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!name.starts_with(kPrefix)) continue;
    if (text::find_invalid_utf8(name) != std::string_view::npos) continue;
    if (std::find(kHonoured.begin(), kHonoured.end(), name) != kHonoured.end()) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> ignored_vars() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    names.emplace_back(*entry, eq == nullptr ? std::strlen(*entry) : static_cast<std::size_t>(eq - *entry));
  }
  return ignored_vars(names);
}

}  // namespace kavrel::dev_env
