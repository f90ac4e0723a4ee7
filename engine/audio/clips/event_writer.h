#pragma once
// The writer thread of a developer recording: turns the recorder's messages
// into "mic.wav", "desktop.wav" and the event log, strictly in arrival order,
// and finalizes all three when a stop message comes or every sender is gone.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "core/contract/enums.h"
#include "core/runtime/channel.h"
#include "engine/audio/clips/dev_events.h"
#include "engine/audio/clips/wav_file_writer.h"

namespace kavrel::audio::dev_recorder {

using ops::Lane;

struct AudioMessage {
  Lane lane = Lane::Mic;
  std::vector<float> samples;
};
struct StopMessage {};

using WriterMessage = std::variant<DevEvent, AudioMessage, StopMessage>;

// The recording's shared state, as far as the writer reads it.
struct RecordingState {
  std::chrono::steady_clock::time_point started;
};

// Closes the event log when the writer lets go of it.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};
using EventLog = std::unique_ptr<std::FILE, FileCloser>;

// Opens the event log for buffered writing (flushed only at the end).
EventLog open_event_log(const std::filesystem::path& path);

struct EventWriterState {
  WavFileWriter mic;
  WavFileWriter desktop;
  EventLog events;
  std::shared_ptr<const RecordingState> recording;
  // The monotonic clock the event times are read from (empty: the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// A float sample as the recording stores it: times 32767, clamped to [-32768, 32767], toward zero.
std::int16_t recording_sample(float sample) noexcept;

// Runs until a stop message or until every sender is gone.
void event_writer(EventWriterState state, runtime::Receiver<WriterMessage> messages);

}  // namespace kavrel::audio::dev_recorder
