#pragma once
// The call guards of the blocking exports and the per-thread create flag.

#include <optional>
#include <string_view>

#include "engine/capi/status.h"

namespace kavrel::capi {

// The runtime guard, then the host-call guard, for the blocking export `fn`.
std::optional<Failure> check_blocking_call(std::string_view fn);
// The host-call guard alone.
std::optional<Failure> check_host_call(std::string_view fn);

// Marks the calling thread as inside an engine creation until destroyed; refuses (engaged
// failure) when the thread already is.
class CreateFlag {
 public:
  CreateFlag() = default;
  CreateFlag(const CreateFlag&) = delete;
  CreateFlag& operator=(const CreateFlag&) = delete;
  ~CreateFlag();
  std::optional<Failure> acquire();

 private:
  bool held_ = false;
};

}  // namespace kavrel::capi
