#pragma once
// The translation pipeline's error. Its display text is what a failed session
// start reports to the host ("pipeline-init-error", "pipeline-start-error",
// the last error of kavrel_sdk_session_start).

#include <string>
#include <string_view>
#include <utility>

namespace kavrel::pipeline {

struct PipelineError {
  enum class Kind {
    // No pipeline is part of this build yet.
    NotAvailable,
    AlreadyRunning,
    // Audio capture did not report ready in time.
    CaptureTimeout,
    // Anything else; the message says what.
    Other,
  };

  Kind kind = Kind::Other;
  std::string message;

  static PipelineError not_available() {
    return {Kind::NotAvailable, "the translation pipeline is not installed in this engine"};
  }
  static PipelineError already_running() { return {Kind::AlreadyRunning, "already running"}; }
  static PipelineError capture_timeout() { return {Kind::CaptureTimeout, "Timeout waiting for audio capture"}; }
  static PipelineError other(std::string text) { return {Kind::Other, std::move(text)}; }

  const std::string& text() const noexcept { return message; }
};

}  // namespace kavrel::pipeline
