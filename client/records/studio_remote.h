#pragma once
// The account's server copy of the studio presets, as the settings endpoint
// answers it and as a conflict reply (HTTP 409 of an upload) carries it. The
// document itself is held as an uninterpreted JSON value, so this header
// brings the JSON library with it: include it only where a reply is read.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json/io.h"

namespace kavrel::client {

// The server's copy: {"version": unsigned, "data": any JSON, null included}, both required.
struct RemoteDoc {
  std::uint64_t version = 0;
  json::Value data;

  friend bool operator==(const RemoteDoc&, const RemoteDoc&) = default;
};

// What a conflict reply holds: the document the server has now.
struct ConflictDetail {
  RemoteDoc current;
};
// The body of a conflict reply: {"detail": {"current": RemoteDoc}}.
struct Conflict {
  ConflictDetail detail;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::RemoteDoc);
KAVREL_JSON_DECLARE(kavrel::client::ConflictDetail);
KAVREL_JSON_DECLARE(kavrel::client::Conflict);
