#pragma once
// The message that moves voice out's main output, shared by the engine's
// voice-out worker and the application's player: both queue it to their
// playback thread, which drops its open stream and reopens on the new choice.

#include <optional>
#include <string>

namespace kavrel::records {

// The main output choice; none means the product's own cable.
struct SetDevice {
  std::optional<std::string> device;
  friend bool operator==(const SetDevice&, const SetDevice&) = default;
};

}  // namespace kavrel::records
