#include "engine/audio/clips/event_writer.h"

#include <algorithm>
#include <cmath>

#include "core/log/log.h"

namespace kavrel::audio::dev_recorder {

namespace {

void write_audio(EventWriterState& state, const AudioMessage& audio) {
  WavFileWriter& wav = audio.lane == Lane::Desktop ? state.desktop : state.mic;
  for (float x : audio.samples) {
    if (auto wrote = wav.write_sample(recording_sample(x)); !wrote) {
      KLOG_WARN("[DEV-REC] WAV write error: {}", wrote.error());
      return;  // the rest of this block is dropped; the next block tries again
    }
  }
}

void write_event(EventWriterState& state, const DevEvent& event) {
  const auto now = state.now ? state.now() : std::chrono::steady_clock::now();
  const auto start = state.recording ? state.recording->started : now;
  const std::uint64_t t_ms =
      now < start ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  auto line = event_line(event, t_ms);
  if (!line || !state.events) return;  // the line is lost without a word
  (void)std::fwrite(line->data(), 1, line->size(), state.events.get());
}

}  // namespace

EventLog open_event_log(const std::filesystem::path& path) {
  EventLog log(std::fopen(path.c_str(), "we"));
  if (log) std::setvbuf(log.get(), nullptr, _IOFBF, 64 * 1024);
  return log;
}

std::int16_t recording_sample(float sample) noexcept {
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample * 32767.0F, -32768.0F, 32767.0F);
  return static_cast<std::int16_t>(scaled);
}

void event_writer(EventWriterState state, runtime::Receiver<WriterMessage> messages) {
  for (;;) {
    auto message = messages.recv_blocking();
    if (!message) break;  // every sender is gone
    if (std::holds_alternative<StopMessage>(*message)) break;
    if (const auto* audio = std::get_if<AudioMessage>(&*message)) {
      write_audio(state, *audio);
    } else {
      write_event(state, std::get<DevEvent>(*message));
    }
  }
  if (auto done = state.mic.finalize(); !done) KLOG_WARN("[DEV-REC] Failed to finalize mic.wav: {}", done.error());
  if (auto done = state.desktop.finalize(); !done)
    KLOG_WARN("[DEV-REC] Failed to finalize desktop.wav: {}", done.error());
  if (state.events) (void)std::fflush(state.events.get());
  KLOG_INFO("[DEV-REC] Writer thread exiting");
  state.recording.reset();
}

}  // namespace kavrel::audio::dev_recorder
