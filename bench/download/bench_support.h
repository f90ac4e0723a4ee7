#pragma once
// What the download benchmarks share: every test host found at 127.0.0.1, a
// program run to its end (curl, sync), and the file bytes they serve.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "network/dns/lookup.h"

extern char** environ;

namespace kavrel::bench_download {

class LoopbackLookup final : public dns::Lookup {
 public:
  dns::LookupResult system(const std::string&, std::stop_token) const override {
    return dns::AddressList{{*dns::IpAddress::parse("127.0.0.1"), 0}};
  }
  dns::LookupResult fallback(const std::string&, std::stop_token) const override {
    return std::unexpected(dns::LookupError::other("none"));
  }
};

// The exit status of the program, or -1 when it could not run or did not exit.
inline int run_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `n` bytes that do not compress: what a model file looks like on the wire.
inline std::string noise_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}

}  // namespace kavrel::bench_download
