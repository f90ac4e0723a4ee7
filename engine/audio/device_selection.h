#pragma once
// The capture devices as offered to the user, with the selected one marked.

#include <optional>
#include <string>
#include <vector>

namespace kavrel::audio {

struct DeviceChoice {
  std::string name;
  bool selected = false;
  friend bool operator==(const DeviceChoice&, const DeviceChoice&) = default;
};

// Each device whose name could be read, in the platform's order, and whether it is exactly
// the selected name; devices without a readable name are left out.
std::vector<DeviceChoice> with_selection(const std::vector<std::optional<std::string>>& names,
                                         const std::optional<std::string>& selected);

}  // namespace kavrel::audio
