/*
 * Starts with a default source policy, so the slot is never null after construction, and turns
 * down each capture request with a debug line.
 */
#include "engine/audio/policy/app_capture.h"

#include "core/log/log.h"

namespace kavrel::audio::app_capture {

Provider::Provider() : policy_(std::make_shared<const SourcePolicy>()) {}

std::expected<void, std::string> Provider::capture(std::string_view executable) const {
  log::debug("[APP-CAPTURE] capture of '{}' dropped: {}", executable, kUnavailable);
  return std::unexpected(std::string(kUnavailable));
}

}  // namespace kavrel::audio::app_capture
