#pragma once
// The state of the local OBS bridge server: the reply of the streaming
// commands and the payload of "streaming-status-changed". Only written.

#include <optional>
#include <string>

#include "core/json/io.h"

namespace kavrel::client {

struct StreamingStatus {
  bool running = false;
  std::optional<std::string> url;      // the browser-source address, "http://127.0.0.1:{port}/obs?token={token}"
  std::optional<std::string> address;  // the listening address, "http://127.0.0.1:{port}"
  std::optional<std::string> token;    // the access token the bridge's clients present
  // When the bridge's settings file could not be read in this run and was
  // replaced, so that the address and token are new: what the streamer is told
  // of it; otherwise left out.
  std::optional<std::string> replaced;

  // Compact JSON text, {"running","url","address","token"} in that order; an
  // absent value among those is null, never left out. "replaced" follows only
  // when set.
  std::string serialize() const;

  friend bool operator==(const StreamingStatus&, const StreamingStatus&) = default;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::StreamingStatus);
