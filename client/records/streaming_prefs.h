#pragma once
// The OBS bridge settings file "streaming.json".

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/io.h"

namespace kavrel::client {

struct StreamingPrefs {
  bool enabled = false;
  // Access token of the browser-source URLs; never shown in the debug form.
  std::string token{};
  // Port of the last bind; none lets the bridge bind a free port.
  std::optional<std::uint16_t> port{};

  friend bool operator==(const StreamingPrefs&, const StreamingPrefs&) = default;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::StreamingPrefs);
