#pragma once
// The local state of the studio-preset sync, "overlay_studio_sync.json"
// (the server's document: client/records/studio_remote.h).

#include <cstdint>
#include <string>

#include "core/json/io.h"

namespace kavrel::client {

// "overlay_studio_sync.json". Every key may be absent (the defaults describe a
// machine that never synced); the account fields are never null, an empty
// string meaning no account. Written as a JSON value, so its keys come in byte
// order: "dirty", "dirty_for", "presets_for", "user_id", "version".
struct StudioSyncSidecar {
  std::string user_id;        // the account whose server copy `version` refers to
  std::uint64_t version = 0;  // 0: none
  bool dirty = false;         // edits not uploaded yet
  std::string dirty_for;      // the account that made them
  std::string presets_for;    // the account whose presets the presets file holds

  friend bool operator==(const StudioSyncSidecar&, const StudioSyncSidecar&) = default;
};

// The sidecar's file text: the sorted keys, two-space indentation.
std::string sidecar_file_text(const StudioSyncSidecar& sidecar);

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::StudioSyncSidecar);
