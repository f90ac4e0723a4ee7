#pragma once
// The set-up both road benchmarks start from: the engine library loaded as the
// application loads it, driven by the test host, created against the stand-in
// service running in this process and signed in. A set-up that fails ends the
// program with the reason.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/common/user_token.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/road/road_support.h"

namespace kavrel::bench_road {

[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "set-up failed: %s\n", why.c_str());
  std::exit(1);
}

struct SignedIn {
  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::unique_ptr<testing::TestHost> host;
};

inline SignedIn signed_in_engine() {
  SignedIn s;
  std::string error;
  const testing::SdkApi* sdk = testing::load_sdk(KAVREL_SDK_LIBRARY, &error);
  if (!sdk) fail(error);
  s.host = std::make_unique<testing::TestHost>(sdk);
  auto cloud = testing::start_cloud_signed_in(*s.host, testing::user_token("player-1"));
  if (!cloud) fail(cloud.error());
  s.cloud.emplace(std::move(*cloud));
  return s;
}

}  // namespace kavrel::bench_road
