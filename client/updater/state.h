#pragma once
// The self-updater's shared state: the staged slot (the verified package the
// exit work installs) and the download generation, and the status event
// "updater:status-changed" every part of the updater sends to the windows.
//
// The slot's lock is held only for the short reads and writes of the slot,
// never across a download; the exit work only tries it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/updater/manifest.h"

namespace kavrel::client {
class AppHandle;
}

namespace kavrel::client::updater {

// What the feed offered for this platform: enough to download, verify and
// install the release.
struct UpdateHandle {
  std::string version;    // the manifest's version
  std::string url;        // the package address
  std::string signature;  // the package's minisign signature text
  friend bool operator==(const UpdateHandle&, const UpdateHandle&) = default;
};

// A downloaded package whose signature verified, kept as a file of the
// updater's private staging folder until the exit work installs it.
struct StagedUpdate {
  UpdateHandle update;
  UpdateManifest manifest;
  std::filesystem::path package;
  std::uint64_t package_bytes = 0;
  bool force = false;
};

struct UpdaterState {
  std::mutex staged_lock;
  std::optional<StagedUpdate> staged;  // under staged_lock
  // Downloads started in this process; a download task that sees another
  // value than the one it was given stops.
  std::atomic<std::uint64_t> generation{0};
};

// Whether a package of exactly `version` (byte for byte) is staged.
bool is_staged(UpdaterState& state, std::string_view version);

// Empties the slot (the staged file is removed). Waits for the lock.
void clear_staged(UpdaterState& state);

// The status payloads, one JSON object text each.
namespace status {
std::string checking();
std::string idle();
std::string ready(const UpdateManifest& manifest, bool force);
std::string downloading(std::string_view version, std::uint64_t progress, bool force);
std::string installing(std::string_view version);
std::string error(std::string_view message, bool force);
// The decision found the running version below the manifest's minimum.
std::string must_upgrade(std::string_view version);
}  // namespace status

// Sends one payload as "updater:status-changed" to every window; a refusal
// of the host is logged.
void emit_status(AppHandle& app, const std::string& payload);

// {"kind": "ready", "version", "force", "notes" (null without notes)}.
void emit_ready(AppHandle& app, const UpdateManifest& manifest, bool force);

}  // namespace kavrel::client::updater
