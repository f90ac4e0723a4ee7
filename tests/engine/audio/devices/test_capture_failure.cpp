// Reason codes of capture failures and the text of a default-format failure.

#include "engine/audio/devices/capture_failure.h"

#include <gtest/gtest.h>

namespace kavrel::audio::devices {
namespace {

using K = CaptureFailureKind;
namespace pa = platform::audio;

TEST(CaptureFailure, ReasonCodes) {
  struct Case {
    K kind;
    std::string_view text;
    std::string_view reason;
  };
  const Case cases[] = {
      {K::StreamStart, "Failed to start audio stream: 0x80070005", "access_denied"},
      {K::StreamStart, "ACCESS DENIED by the server", "access_denied"},
      {K::DeviceLayer, "the daemon said: Access is denied.", "access_denied"},
      {K::StreamStart, "0X80070005", "error"},  // the code only counts as written
      {K::DeviceLayer, "Connection refused", "error"},
      {K::StreamStart, "access_denied", "error"},
      {K::MicrophoneAccessDenied, "", "access_denied"},
      {K::DefaultInputIsMonitor, "", "no_microphone"},
      {K::OwnVirtualMicrophone, "", "self_loop"},
      {K::Other, "access denied", "error"},  // other kinds never read their text
  };
  for (const auto& c : cases) EXPECT_EQ(capture_failure_reason(c.kind, c.text), c.reason) << c.text;
}

TEST(CaptureFailure, LayerErrors) {
  using LK = pa::LayerError::Kind;
  EXPECT_EQ(default_config_error_text({LK::DeviceNotAvailable, "gone"}),
            "The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_EQ(default_config_error_text({LK::ConfigNotSupported, "x"}),
            "The requested stream type is not supported by the device.");
  EXPECT_EQ(default_config_error_text({LK::BackendUnavailable, "Connection refused"}),
            "A backend-specific error has occurred: Connection refused");
  // A server that refuses this client is an access denial whatever its words.
  EXPECT_EQ(layer_failure_reason({LK::AccessDenied, "Access forbidden"}), "access_denied");
  EXPECT_EQ(layer_failure_reason({LK::BackendUnavailable, "Connection refused"}), "error");
}

}  // namespace
}  // namespace kavrel::audio::devices
