#pragma once
// The virtual cable on the user's own sound server: a null sink "kavrel_cable"
// described as "Kavrel Virtual Audio Cable" (what voice out plays into) and a
// remap source "kavrel_cable_mic" of its monitor with the same description (the
// virtual microphone a game's voice chat records from). Installing loads the
// two modules into the server this user's session talks to; removing unloads
// them again. Nothing is written outside the running server, so the cable is
// gone when that server restarts, and it is loaded only when someone asks.
//
// Each call opens its own short connection and bounds every wait on the
// server; a missing server is a BackendUnavailable error. Calls of one process
// are serialised, so two installs at once load one cable.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/audio_host.h"

namespace kavrel::platform::audio::cable {

// The module names the cable is made of.
inline constexpr std::string_view kSinkModule = "module-null-sink";
inline constexpr std::string_view kSourceModule = "module-remap-source";

// What the server has of the cable right now.
struct CableState {
  bool sink = false;    // a sink named kCableSinkId exists
  bool source = false;  // a source named kCableSourceId exists
  // The modules that own them, when the server names one.
  std::optional<std::uint32_t> sink_module;
  std::optional<std::uint32_t> source_module;
  // Both halves are there: the cable can be played into and recorded from.
  bool installed() const { return sink && source; }
  friend bool operator==(const CableState&, const CableState&) = default;
};

enum class InstallOutcome : std::uint8_t {
  Installed,         // at least one half was loaded by this call
  AlreadyInstalled,  // both halves were already there; nothing was loaded
};
enum class RemoveOutcome : std::uint8_t {
  Removed,       // at least one half was unloaded by this call
  NotInstalled,  // neither half was there
};
// "installed", "already_installed", "removed", "not_installed".
std::string_view outcome_name(InstallOutcome outcome) noexcept;
std::string_view outcome_name(RemoveOutcome outcome) noexcept;

// The arguments the two modules are loaded with.
std::string sink_arguments();
std::string source_arguments();

// `server`: a server string such as "unix:/run/user/1000/pulse/native"; empty
// means libpulse's own lookup (PULSE_SERVER, then the user's runtime folder).
std::expected<CableState, LayerError> state(const std::string& server = {});

// Loads whichever half is missing (the sink before the source that records its
// monitor). A half that appears meanwhile (another client loaded it) counts as
// there. On failure a half this call loaded is unloaded again, so no lone sink
// is left behind.
std::expected<InstallOutcome, LayerError> install(const std::string& server = {});

// Unloads the modules that own the cable's source and sink (the source first).
std::expected<RemoveOutcome, LayerError> remove(const std::string& server = {});

}  // namespace kavrel::platform::audio::cable
