#pragma once
// The developer recorder: for diagnosing recognition, a whole session's
// microphone and desktop audio exactly as the router feeds recognition (two
// WAV files), a stream of timestamped pipeline events (events.jsonl) and the
// session's description (session.json), in
//   <data folder>/dev/recordings/<session id>/
// Only a session started with development recording asked for makes one;
// nothing here starts by itself. All file writing happens on the
// "dev-audio-writer" thread, so the router's tick never waits for the disk.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/json/io.h"
#include "core/runtime/channel.h"
#include "platform/paths/paths.h"

namespace kavrel::audio {

// The description of a recording, written as session.json in this key order.
struct DevSessionMeta {
  std::string session_id;
  std::string start_time;
  std::optional<std::string> end_time;
  std::optional<double> duration_secs;  // null when not finite
  std::optional<std::string> mic_device;
  std::optional<std::string> desktop_device;
  std::optional<std::string> native_language;
  std::optional<std::string> target_language;
  std::optional<std::string> asr_model;
  std::optional<std::string> game_name;
  std::uint32_t sample_rate = 16000;
};

// One line of events.jsonl: "t_ms" (milliseconds since the recording started),
// "type", "stream" ("mic", "desktop" or "game") and the kind's own keys; keys a
// kind does not carry are left out.
struct DevEvent {
  std::uint64_t t_ms = 0;  // set by the recorder when the event is queued
  std::string type;
  std::string stream;
  std::optional<std::string> trigger;
  // Written as "speech_duration_ms" and "silence_duration_ms".
  std::optional<std::uint64_t> speech_ms;
  std::optional<std::uint64_t> silence_ms;
  std::optional<std::string> text;
  std::optional<float> confidence;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> model;
  std::optional<std::string> reason;
  std::optional<std::string> source;
  std::optional<std::string> translated;
  std::optional<bool> is_npc;
  std::optional<float> score;
  std::optional<std::uint64_t> check_ms;
  std::optional<std::string> phase;
  std::optional<std::uint32_t> seg_id;
  std::optional<std::uint32_t> chars;
  std::optional<std::uint64_t> gap_ms;
  std::optional<bool> speaking;
  std::optional<float> vad_probability;

  static DevEvent asr_trigger(std::string stream, std::string trigger, std::uint64_t speech_ms,
                              std::uint64_t silence_ms);
  static DevEvent asr_partial(std::string stream, std::string text, std::optional<float> confidence);
  static DevEvent asr_final(std::string stream, std::string text, std::optional<float> confidence,
                            std::uint64_t latency_ms, std::optional<std::string> model);
  // reason "same_language" or "transcription_only"
  static DevEvent mt_skipped(std::string stream, std::string reason);
  static DevEvent mt_result(std::string stream, std::string source, std::string translated, std::uint64_t latency_ms);
  // reason "exact_match" or "prefix_stripped"
  static DevEvent stale_partial_filtered(std::string stream, std::string text, std::string reason);
  static DevEvent npc_check(std::string stream, bool is_npc, float score, std::uint64_t check_ms);
  static DevEvent npc_cached_skip(std::string stream, std::string text);
  static DevEvent rate_limited(std::string stream);
  // The router's events: a stream began or stopped speaking; a final held
  // back by the confidence gate (reason "low_confidence", without its text);
  // a short forced segment of doubtful text that was not shown.
  static DevEvent speech_transition(std::string stream, bool speaking, float vad_probability);
  static DevEvent asr_gated(std::string stream, std::string reason);
  static DevEvent short_segment_dropped(std::string stream, std::string text, std::optional<float> confidence);
  // A live-tail preview: phase "spawn" (with the tail's character count and
  // the gap since the previous one, when known) or "result".
  static DevEvent mt_live_tail(std::string stream, std::string phase, std::uint32_t seg_id,
                               std::optional<std::uint32_t> chars, std::optional<std::uint64_t> gap_ms);
};

namespace dev_recorder {

// Local start time "%Y%m%d_%H%M%S", "_" and a random 16-bit number as four
// lower-case hexadecimal digits, e.g. 20250114_093015_0c4f.
std::string new_session_id();
// <data folder>/dev/recordings, or "Could not determine data directory".
std::expected<std::filesystem::path, std::string> recordings_dir(const platform::PathEnv& env);

}  // namespace dev_recorder

class DevRecorder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    std::optional<platform::PathEnv> env;  // the process's environment when absent
    Clock now;                             // the steady clock when empty
  };

  // Creates the folder, both WAV files and events.jsonl and starts the writer
  // thread. A failure leaves whatever was already created.
  static std::expected<std::unique_ptr<DevRecorder>, std::string> start(DevSessionMeta meta, Options options = {});

  DevRecorder(const DevRecorder&) = delete;
  DevRecorder& operator=(const DevRecorder&) = delete;
  // Finishes the recording when finish() was not called.
  ~DevRecorder();

  // Queues a copy of the samples without waiting: "mic" selects the microphone
  // track, every other label the desktop track. Empty chunks and chunks after
  // finish() are dropped.
  void write_audio(std::string_view track, std::span<const float> samples);
  // Queues an event line; dropped after finish().
  void send_event(DevEvent event);

  // Drains the writer, finalises the files and writes session.json; the
  // recording's folder. A second call answers the folder again.
  std::expected<std::filesystem::path, std::string> finish();

  const std::filesystem::path& folder() const noexcept { return folder_; }
  const DevSessionMeta& meta() const noexcept { return meta_; }

 private:
  struct Audio {
    bool desktop = false;
    std::vector<float> samples;
  };
  struct Stop {};
  using Message = std::variant<Audio, DevEvent, Stop>;

  DevRecorder(std::filesystem::path folder, DevSessionMeta meta, Clock now);

  std::filesystem::path folder_;
  DevSessionMeta meta_;
  Clock now_;
  std::chrono::steady_clock::time_point started_;
  std::optional<runtime::UnboundedSender<Message>> sender_;
  std::thread writer_;
  std::string writer_failure_;  // what ended the writer early, read after the join
  bool finished_ = false;
};

}  // namespace kavrel::audio

KAVREL_JSON_DECLARE(kavrel::audio::DevSessionMeta);
KAVREL_JSON_DECLARE(kavrel::audio::DevEvent);
