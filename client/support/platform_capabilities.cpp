/*
 * Builds the Linux feature record from compile-time facts, the DISPLAY variable and the last
 * keychain result. Asking the keychain is a separate, blocking step that stores its answer in a
 * locked slot; building the record only reads that slot.
 */
#include "client/support/platform_capabilities.h"

#include <cstdlib>
#include <mutex>

#include "core/json/record.h"
#include "platform/keychain/keychain.h"

namespace kavrel::support {

namespace {

struct AnswerSlot {
  std::mutex m;
  // Empty means the keychain was never asked, which differs from an answer without an error.
  std::optional<KeychainAnswer> answer;
};

AnswerSlot& answer_slot() {
  static AnswerSlot s;
  return s;
}

}  // namespace

bool screen_readable() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

KeychainAnswer check_keychain() {
  KeychainAnswer answer;
  if (auto writable = platform::keychain::default_keychain()->check_writable(); !writable)
    answer.error = writable.error().message;
  auto& s = answer_slot();
  // Locked only after the keychain has answered, so a slow keychain never holds up readers of the
  // slot.
  std::lock_guard lock(s.m);
  s.answer = answer;
  return answer;
}

std::optional<KeychainAnswer> last_keychain_answer() {
  auto& s = answer_slot();
  std::lock_guard lock(s.m);
  return s.answer;
}

void forget_keychain_answer() {
  auto& s = answer_slot();
  std::lock_guard lock(s.m);
  s.answer.reset();
}

bool offline_mt_available(std::optional<std::uint32_t> macos_major_version) {
  // 25 gives false and 26 gives true; no version gives false.
  return macos_major_version.has_value() && *macos_major_version > 25;
}

PlatformCapabilities capabilities() {
  // Members not assigned below keep their header defaults: image_ocr stays true, while
  // gaming_mode, accurate_mode, speaker_diarization and local_mt_gpu stay false.
  PlatformCapabilities c;
  c.os = "linux";
#if defined(__x86_64__)
  c.arch = "x86_64";
#elif defined(__aarch64__)
  c.arch = "aarch64";
#else
  c.arch = "unknown";
#endif
  c.apple_silicon = false;
  c.macos_major_version = std::nullopt;  // not macOS
  c.offline_mt = offline_mt_available(c.macos_major_version);
  c.desktop_audio_needs_screen_recording = false;
  c.desktop_audio_device_choice = false;  // the capture takes the default output's monitor, whatever is chosen
  c.screenshot_ocr = screen_readable();
  // Without an answer both members stay null. An answer without an error gives true and a null
  // reason; one with an error gives false and its text.
  if (auto answer = last_keychain_answer()) {
    c.keychain = !answer->error.has_value();
    c.keychain_error = answer->error;
  }
  return c;
}

}  // namespace kavrel::support

template <>
struct kavrel::json::Describe<kavrel::support::PlatformCapabilities> {
  using T = kavrel::support::PlatformCapabilities;
  static constexpr std::string_view name = "PlatformCapabilities";
  // These keys are what the front end reads, so renaming a C++ member is harmless but renaming a
  // key is not.
  static constexpr auto fields = std::tuple{
      field("os", &T::os),
      field("arch", &T::arch),
      field("appleSilicon", &T::apple_silicon),
      field("macosMajorVersion", &T::macos_major_version),
      field("gamingMode", &T::gaming_mode),
      field("accurateMode", &T::accurate_mode),
      field("speakerDiarization", &T::speaker_diarization),
      field("screenshotOcr", &T::screenshot_ocr),
      field("imageOcr", &T::image_ocr),
      field("localMtGpu", &T::local_mt_gpu),
      field("offlineMt", &T::offline_mt),
      field("desktopAudioNeedsScreenRecording", &T::desktop_audio_needs_screen_recording),
      field("desktopAudioDeviceChoice", &T::desktop_audio_device_choice),
      field("keychain", &T::keychain),
      field("keychainError", &T::keychain_error)};
};
KAVREL_JSON_DEFINE(kavrel::support::PlatformCapabilities);
