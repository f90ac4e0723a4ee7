#pragma once
// The development recording of whole sessions: at most one recording at a
// time, started by the development operations or by itself when a session
// starts with auto-recording on, hooked into the running pipeline so that it
// feeds the recorder, and finished by the operations or when the session ends.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/pipeline/collect/dev_recorder.h"

namespace kavrel::pipeline {
class Pipeline;
}

namespace kavrel::session::dev_recording {

// What a recording's session.json says of its session.
struct SessionDetails {
  std::optional<std::string> mic_device;
  std::optional<std::string> desktop_device;
  std::optional<std::string> native_language;
  std::optional<std::string> target_language;
  std::optional<std::string> asr_model;
  std::optional<std::string> game_name;
};

// The new recording's session id; none when a recording was already running; or the error.
using StartResult = std::expected<std::optional<std::string>, std::string>;
// The finished recording's folder or the error; none when no recording was running.
using FinishResult = std::optional<std::expected<std::filesystem::path, std::string>>;

// How session control reaches the recording.
class DevRecordingHooks {
 public:
  virtual ~DevRecordingHooks() = default;
  virtual bool auto_record_enabled() const = 0;
  virtual void auto_start(pipeline::Pipeline* pipeline, SessionDetails details) = 0;
  virtual void auto_stop(pipeline::Pipeline* pipeline) = 0;
};

class DevRecording final : public DevRecordingHooks {
 public:
  explicit DevRecording(bool auto_record = false) : auto_record_(auto_record) {}

  // Starts a recording and attaches it to `pipeline` when one is given (the engine's session
  // pipeline; another kind takes no recorder).
  StartResult start(SessionDetails details, pipeline::Pipeline* pipeline, audio::DevRecorder::Options options = {});
  // Detaches the recording from `pipeline` when one is given and finishes it.
  FinishResult finish(pipeline::Pipeline* pipeline);

  // Hands the running recording to `pipeline`, or takes it back when the pipeline holds it.
  void attach(pipeline::Pipeline* pipeline) const;
  void detach(pipeline::Pipeline* pipeline) const;

  bool auto_record_enabled() const override { return auto_record_.load(); }
  // With auto-recording on: starts a recording, logging its id or its failure.
  void auto_start(pipeline::Pipeline* pipeline, SessionDetails details) override;
  // Finishes any running recording.
  void auto_stop(pipeline::Pipeline* pipeline) override;

  std::atomic<bool>& auto_record() noexcept { return auto_record_; }
  // The running recording's session id.
  std::optional<std::string> session_id() const;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<audio::DevRecorder> slot_;
  std::atomic<bool> auto_record_;
};

}  // namespace kavrel::session::dev_recording
