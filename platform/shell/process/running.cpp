#include "platform/shell/process/running.h"

#include <fstream>
#include <iterator>

namespace kavrel::platform::shell {
namespace {

namespace stdfs = std::filesystem;

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::vector<std::string> running_process_names(const stdfs::path& proc_root) {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(proc_root, ec);
  if (ec) return names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string pid = it->path().filename().string();
    if (!all_digits(pid)) continue;
    std::string argv0 = read_file(it->path() / "cmdline");
    argv0 = argv0.substr(0, argv0.find('\0'));
    if (const auto slash = argv0.find_last_of("/\\"); slash != std::string::npos) argv0 = argv0.substr(slash + 1);
    if (argv0.empty()) {
      argv0 = read_file(it->path() / "comm");
      while (!argv0.empty() && argv0.back() == '\n') argv0.pop_back();
    }
    if (!argv0.empty()) names.push_back(std::move(argv0));
  }
  return names;
}

}  // namespace kavrel::platform::shell
