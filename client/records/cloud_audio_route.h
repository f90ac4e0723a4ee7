#pragma once
// The cloud-audio route as the developer commands report it.

#include <optional>
#include <string>

#include "core/json/value_fwd.h"

namespace kavrel::client {

struct CloudAudioRouteStatus {
  bool forced = false;
  // Set when the override goes through the user's cloud-audio choice;
  // written as "via": "choice", else "override".
  bool via_choice = false;
  bool available = false;
  bool active = false;
  std::optional<std::string> choice;
  std::optional<std::string> incapable_reason;

  friend bool operator==(const CloudAudioRouteStatus&, const CloudAudioRouteStatus&) = default;
};

// {"forced", "via", "available", "active", "choice", "incapableReason"} in
// that order, compact; "null" for no record.
std::string serialize(const std::optional<CloudAudioRouteStatus>& status);

}  // namespace kavrel::client
