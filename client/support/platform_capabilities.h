#pragma once
// The record that tells the front end which features this platform offers
// (the reply of "get_platform_capabilities").

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/io.h"

namespace kavrel::support {

struct PlatformCapabilities {
  std::string os;
  std::string arch;
  bool apple_silicon = false;
  std::optional<std::uint32_t> macos_major_version;  // null off macOS
  bool gaming_mode = false;
  bool accurate_mode = false;
  bool speaker_diarization = false;
  bool screenshot_ocr = false;
  bool image_ocr = true;
  bool local_mt_gpu = false;
  bool offline_mt = false;
  bool desktop_audio_needs_screen_recording = false;

  friend bool operator==(const PlatformCapabilities&, const PlatformCapabilities&) = default;
};

// On-device translation needs macOS 26 or later.
bool offline_mt_available(std::optional<std::uint32_t> macos_major_version);

// This platform's record, built afresh on every call: "linux", the build's
// processor, no macOS version and so no on-device translation; desktop audio
// is a PulseAudio monitor and needs no screen-recording permission.
PlatformCapabilities capabilities();

}  // namespace kavrel::support

KAVREL_JSON_DECLARE(kavrel::support::PlatformCapabilities);
