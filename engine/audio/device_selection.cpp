/*
 * Turns optional device names into choices for the user; two devices that share the selected name
 * are both marked, and without a selection none is.
 */
#include "engine/audio/device_selection.h"

namespace kavrel::audio {

std::vector<DeviceChoice> with_selection(const std::vector<std::optional<std::string>>& names,
                                         const std::optional<std::string>& selected) {
  std::vector<DeviceChoice> out;
  for (const auto& name : names)
    if (name) out.push_back({*name, selected && *selected == *name});
  return out;
}

}  // namespace kavrel::audio
