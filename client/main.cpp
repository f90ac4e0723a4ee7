// kavrel-client: the desktop application's entry point.
#include <cstdio>
#include <string_view>

#include "core/fs/private_dir.h"
#include "core/log/init.h"
#include "core/log/log.h"
#include "platform/paths/paths.h"

namespace {

// Exit status when logging cannot be set up.
constexpr int kLogSetupFailed = 101;

}  // namespace

int main(int argc, char** argv) {
  // The crash monitor's instance only has to exist and end.
  if (argc > 1 && std::string_view(argv[1]) == "--crash-monitor") return 0;

  auto paths = kavrel::platform::resolve_paths(kavrel::platform::PathEnv::from_process());
  if (!paths) {
    std::fprintf(stderr, "kavrel-client: %s\n", paths.error().message().c_str());
    return 1;
  }
  for (const auto& dir : {paths->data_dir, paths->logs_dir}) {
    if (auto made = kavrel::fs::ensure_private_dir(dir); !made) {
      std::fprintf(stderr, "kavrel-client: %s\n", made.error().message().c_str());
      return 1;
    }
  }

  kavrel::log::LogOptions options;
  options.filter_env = "KAVREL_LOG";
  options.default_filter = "info";
  options.file = kavrel::log::FileSinkOptions{.dir = paths->logs_dir};
  if (auto logging = kavrel::log::init(options); !logging) {
    std::fprintf(stderr, "initializing rolling file appender failed: %s\n", logging.error().message().c_str());
    return kLogSetupFailed;
  }

  KLOG_INFO("[APP] kavrel-client {} starting", KAVREL_VERSION);
  KLOG_INFO("[APP] data folder: {:?}", paths->data_dir.string());

  kavrel::log::shutdown();
  return 0;
}
