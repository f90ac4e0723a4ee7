#pragma once
// The platform route's memory of the service's refusals, one per engine and
// shared by every cloud client: after a refusal that the service means to last
// (a 403 for this token, a 404, a 429 or 503 for a while) every later platform
// request fails at once, without network traffic, until the time runs out, the
// token changes or any request succeeds. The token itself is never kept, only
// a fingerprint of it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mt/errors.h"

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::mt::cloud {

// What a refusal means for later requests.
enum class RefusalDisposition : std::uint8_t { None, TokenRejected, Account, TokenBound, TimeBound };

struct RefusalVerdict {
  CloudMtError error;
  RefusalDisposition disposition = RefusalDisposition::None;
  std::chrono::seconds duration{0};  // TimeBound only
};

// The refusal code of an answer: {"error": {"code": "<1 to 64 bytes>"}}, else "http_<status>".
std::string refusal_code(int status, std::string_view body);
// The error, disposition and duration of a refused answer (`retry_after` in seconds).
RefusalVerdict classify_refusal(int status, const std::string& code, std::optional<std::uint64_t> retry_after);
// SipHash-1-3 with an all-zero key over the token's bytes followed by one 0xFF byte.
std::uint64_t token_fingerprint(std::string_view token);

class PlatformRefusal {
 public:
  explicit PlatformRefusal(std::shared_ptr<host::TimeSource> time);
  // The engine-wide record on the system clock.
  static std::shared_ptr<PlatformRefusal> global();

  // The remembered error while a record applies to `token`; an outlived record is dropped.
  std::optional<CloudMtError> check(std::string_view token);
  void record(int status, const std::string& code, RefusalDisposition disposition, std::chrono::seconds duration,
              std::string_view token);
  void clear();

 private:
  struct Entry {
    std::uint16_t status = 0;
    std::string code;
    std::optional<std::chrono::milliseconds> until;  // time-bound
    std::uint64_t fingerprint = 0;                   // token-bound when `until` is none
  };
  std::shared_ptr<host::TimeSource> time_;
  std::mutex m_;
  std::optional<Entry> entry_;
};

}  // namespace kavrel::mt::cloud
