#pragma once
// The drain message of the cloud speech gateways (recognition and synthesis):
// the gateway asks the client to leave, giving a reason and when to come
// back. Their message readers share how the members are named; the value
// types are each reader's own.

#include <cstdint>
#include <string_view>

namespace kavrel::records {

struct DrainNotice {
  enum class Field : std::uint8_t { Reason = 0, ReconnectAfterMs = 1, Ignored = 2 };
  // "reason" and "reconnect_after_ms" (exact bytes); any other member is skipped without error.
  static Field visit_field(std::string_view name) noexcept;
};

}  // namespace kavrel::records
