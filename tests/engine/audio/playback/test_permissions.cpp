/*
 * Checks how permission states are turned into the answers given to callers. Status and request
 * reach the system only through a set of probe functions, so most tests pass scripted ones and
 * count the microphone prompts. The last test uses the platform's own probes on a fake host and
 * shows that the answer depends on why listing the devices failed.
 */
#include "engine/audio/playback/permissions.h"

#include <gtest/gtest.h>

#include "platform/audio/fake_host.h"

namespace {

namespace pm = kavrel::audio::permissions;
namespace pa = kavrel::platform::audio;

// The functions are, in order: microphone access, screen state, microphone request and screen
// request. The counter is held by pointer, so it must outlive the probes.
pm::Probes scripted(pm::MicrophoneAccess access, bool screen, int* mic_requests) {
  return {[access] { return access; }, [screen] { return screen; }, [mic_requests] { ++*mic_requests; },
          [screen] { return screen; }};
}

TEST(Permissions, MicrophoneStatusTexts) {
  struct Case {
    pm::MicrophoneAccess access;
    const char* text;
  };
  // Restricted reads the same as denied, so four states give three texts.
  const Case cases[] = {{pm::MicrophoneAccess::Authorized, "authorized"},
                        {pm::MicrophoneAccess::NotDetermined, "not_determined"},
                        {pm::MicrophoneAccess::Denied, "denied"},
                        {pm::MicrophoneAccess::Restricted, "denied"}};
  int requests = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(pm::status(scripted(c.access, false, &requests)), (pm::PermissionStatus{c.text, false}));
  }
}

// A microphone request always answers "asked", as its outcome is not known yet. Other requests
// answer with a plain true or false.
TEST(Permissions, RequestsAnswerAskedForTheMicrophoneAndTheGrantOtherwise) {
  int requests = 0;
  const auto probes = scripted(pm::MicrophoneAccess::Authorized, false, &requests);
  EXPECT_EQ(pm::request("microphone", probes), (std::variant<std::string, bool>{std::string("asked")}));
  EXPECT_EQ(requests, 1);  // asked even though access was already granted
  EXPECT_EQ(pm::request("screen_capture", probes), (std::variant<std::string, bool>{false}));
  // Names are matched with their case: the capital M is not taken for the microphone, so the
  // answer is false and no prompt is counted.
  EXPECT_EQ(pm::request("Microphone", probes), (std::variant<std::string, bool>{false}));
  EXPECT_EQ(requests, 1);
}

// Without permission prompts, only a sound server that refuses this client reads "denied".
TEST(Permissions, PlatformProbesFollowTheSoundServer) {
  struct Case {
    std::optional<pa::LayerError::Kind> listing_error;
    const char* microphone;
  };
  // Only an explicit refusal counts as denied. An unreachable sound server says nothing about
  // permission, so it still reads as authorized.
  const Case cases[] = {{std::nullopt, "authorized"},
                        {pa::LayerError::Kind::AccessDenied, "denied"},
                        {pa::LayerError::Kind::BackendUnavailable, "authorized"}};
  for (const Case& c : cases) {
    auto host = std::make_shared<pa::FakeHost>();
    if (c.listing_error) host->fail_listing(pa::LayerError{*c.listing_error, "x"});
    const auto probes = pm::platform_probes(host);
    // Screen capture reads as granted in all three cases, whatever the sound server answers.
    EXPECT_EQ(pm::status(probes), (pm::PermissionStatus{c.microphone, true}));
    EXPECT_EQ(pm::request("microphone", probes), (std::variant<std::string, bool>{std::string("asked")}));
    EXPECT_EQ(pm::request("screen_capture", probes), (std::variant<std::string, bool>{true}));
  }
}

}  // namespace
