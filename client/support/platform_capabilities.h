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
  // Whether the desktop-audio capture records the device the player picks;
  // here it always records the default output's monitor.
  bool desktop_audio_device_choice = false;
  // Whether a sign-in can be kept in the desktop keychain for the next start
  // (null until the keychain first answered), and when not, the keychain's
  // reason in its own words.
  std::optional<bool> keychain;
  std::optional<std::string> keychain_error;

  friend bool operator==(const PlatformCapabilities&, const PlatformCapabilities&) = default;
};

// Whether the screen can be read and global shortcuts grabbed: both go
// through an X server (XWayland in a Wayland session), so an X display must be
// named (DISPLAY set and not empty). Read at each call.
bool screen_readable();

// On-device translation needs macOS 26 or later.
bool offline_mt_available(std::optional<std::uint32_t> macos_major_version);

// This platform's record, built afresh on every call: "linux", the build's
// processor, no macOS version and so no on-device translation; screen OCR and
// its shortcuts where the screen can be read (screen_readable); desktop audio
// is a PulseAudio monitor and needs no screen-recording permission. The
// keychain members come from the keychain's last answer (see below): asking
// the keychain may wait on the session bus, and the record is built on the
// thread that delivers the command.
PlatformCapabilities capabilities();

// The keychain's answer to whether a new item could be kept now: nothing, or
// the reason it cannot.
struct KeychainAnswer {
  std::optional<std::string> error;
  friend bool operator==(const KeychainAnswer&, const KeychainAnswer&) = default;
};
// Asks the process's keychain (platform::keychain::default_keychain()) and keeps
// its answer for the record. Blocking: call it off the main thread.
KeychainAnswer check_keychain();
// The answer kept by the last check_keychain(); none before the first ends.
std::optional<KeychainAnswer> last_keychain_answer();
// Forgets it (tests).
void forget_keychain_answer();

}  // namespace kavrel::support

KAVREL_JSON_DECLARE(kavrel::support::PlatformCapabilities);
