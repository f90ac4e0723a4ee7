#pragma once
// The application-capture provider: the engine's desktop source for the audio
// of individual applications (voice chat, the game). It holds the host's
// source policy, installed whatever the platform. This platform's sound server
// gives no per-application loopback: the provider says so when asked, and a
// request to capture one application fails with that text.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/audio/policy/source_policy.h"

namespace kavrel::audio::app_capture {

inline constexpr std::string_view kUnavailable = "per-application capture is not available on this platform";

class Provider {
 public:
  Provider();

  // The installed policy (the defaults until the host sends one).
  SourcePolicySlot& policy() noexcept { return policy_; }
  const SourcePolicySlot& policy() const noexcept { return policy_; }

  // Whether one application's audio can be captured on its own here: never.
  bool available() const noexcept { return false; }
  // Captures the audio of the application `executable`: fails with kUnavailable.
  std::expected<void, std::string> capture(std::string_view executable) const;

 private:
  SourcePolicySlot policy_;
};

}  // namespace kavrel::audio::app_capture
