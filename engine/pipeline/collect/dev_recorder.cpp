/*
 * start() opens the two WAV files and the event log, then hands them to a writer thread with the
 * receiving end of a channel; the recorder itself keeps just the sender. write_audio() and
 * send_event() turn their input into messages for that thread. finish() queues a Stop behind what
 * was already sent, joins the thread, and then writes session.json on the calling thread. The
 * DevEvent factories fill in the fields of one kind of event, while the JSON descriptions at the
 * end decide which keys a line gets and in what order.
 */
#include "engine/pipeline/collect/dev_recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "core/json/record.h"
#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/pipeline/collect/wav.h"

namespace kavrel::audio {
namespace {

using pipeline::collect::WavFileWriter;

// Uses localtime_r with its own tm, so callers on different threads share no buffer. strftime
// returns 0 when the result does not fit in 64 bytes, which gives an empty string here;
// "%Y%m%d_%H%M%S" needs 15 characters.
std::string local_time(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Ignores fclose's result, so a caller that must know its data got out has to flush and check
// before the handle goes, as write_file does.
struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Writes a whole file over any previous content.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  // A short text can sit entirely in stdio's buffer, where fwrite reports success whatever the
  // disk does. The checked fflush brings such an error out while it can still be returned.
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

// Fills in what every kind shares. t_ms stays 0 until send_event() stamps it, and optional fields
// that a factory does not set stay empty, which keeps their keys out of the line.
DevEvent event_of(std::string type, std::string stream) {
  DevEvent e;
  e.type = std::move(type);
  e.stream = std::move(stream);
  return e;
}

}  // namespace

namespace dev_recorder {

std::string new_session_id() {
  std::random_device device;
  // Keeps the low 16 bits: 0x12340C4F becomes 0x0C4F, and the zero-padded format prints it as
  // "0c4f". The suffix tells apart sessions started within the same second.
  const auto suffix = static_cast<std::uint16_t>(device() & 0xFFFF);
  return fmt::format("{}_{:04x}", local_time("%Y%m%d_%H%M%S"), suffix);
}

// Only computes the path; start() creates the folders. The resolver's own error is replaced by one
// fixed message.
std::expected<std::filesystem::path, std::string> recordings_dir(const platform::PathEnv& env) {
  auto paths = platform::resolve_paths(env);
  if (!paths) return std::unexpected(std::string("Could not determine data directory"));
  return paths->data_dir / "dev" / "recordings";
}

}  // namespace dev_recorder

DevEvent DevEvent::asr_trigger(std::string stream, std::string trigger, std::uint64_t speech_ms,
                               std::uint64_t silence_ms) {
  DevEvent e = event_of("asr_trigger", std::move(stream));
  e.trigger = std::move(trigger);
  e.speech_ms = speech_ms;
  e.silence_ms = silence_ms;
  return e;
}

// An absent confidence is passed on as absent, so the line has no "confidence" key instead of a
// made-up value.
DevEvent DevEvent::asr_partial(std::string stream, std::string text, std::optional<float> confidence) {
  DevEvent e = event_of("asr_partial", std::move(stream));
  e.text = std::move(text);
  e.confidence = confidence;
  return e;
}

DevEvent DevEvent::asr_final(std::string stream, std::string text, std::optional<float> confidence,
                             std::uint64_t latency_ms, std::optional<std::string> model) {
  DevEvent e = event_of("asr_final", std::move(stream));
  e.text = std::move(text);
  e.confidence = confidence;
  e.latency_ms = latency_ms;
  e.model = std::move(model);
  return e;
}

DevEvent DevEvent::mt_skipped(std::string stream, std::string reason) {
  DevEvent e = event_of("mt_skipped", std::move(stream));
  e.reason = std::move(reason);
  return e;
}

DevEvent DevEvent::mt_result(std::string stream, std::string source, std::string translated,
                             std::uint64_t latency_ms) {
  DevEvent e = event_of("mt_result", std::move(stream));
  e.source = std::move(source);
  e.translated = std::move(translated);
  e.latency_ms = latency_ms;
  return e;
}

DevEvent DevEvent::stale_partial_filtered(std::string stream, std::string text, std::string reason) {
  DevEvent e = event_of("stale_partial_filtered", std::move(stream));
  e.text = std::move(text);
  e.reason = std::move(reason);
  return e;
}

// is_npc is stored as an optional holding a value, so a negative check still writes "is_npc":
// false; only an unset field is left out.
DevEvent DevEvent::npc_check(std::string stream, bool is_npc, float score, std::uint64_t check_ms) {
  DevEvent e = event_of("npc_check", std::move(stream));
  e.is_npc = is_npc;
  e.score = score;
  e.check_ms = check_ms;
  return e;
}

DevEvent DevEvent::npc_cached_skip(std::string stream, std::string text) {
  DevEvent e = event_of("npc_cached_skip", std::move(stream));
  e.text = std::move(text);
  return e;
}

DevEvent DevEvent::rate_limited(std::string stream) { return event_of("rate_limited", std::move(stream)); }

DevEvent DevEvent::speech_transition(std::string stream, bool speaking, float vad_probability) {
  DevEvent e = event_of("speech_transition", std::move(stream));
  e.speaking = speaking;
  e.vad_probability = vad_probability;
  return e;
}

DevEvent DevEvent::asr_gated(std::string stream, std::string reason) {
  DevEvent e = event_of("asr_gated", std::move(stream));
  e.reason = std::move(reason);
  return e;
}

DevEvent DevEvent::short_segment_dropped(std::string stream, std::string text, std::optional<float> confidence) {
  DevEvent e = event_of("short_segment_dropped", std::move(stream));
  e.text = std::move(text);
  e.confidence = confidence;
  return e;
}

// seg_id is written for both phases, even when it is 0. chars and gap_ms go through as given and
// vanish from the line when absent.
DevEvent DevEvent::mt_live_tail(std::string stream, std::string phase, std::uint32_t seg_id,
                                std::optional<std::uint32_t> chars, std::optional<std::uint64_t> gap_ms) {
  DevEvent e = event_of("mt_live_tail", std::move(stream));
  e.phase = std::move(phase);
  e.seg_id = seg_id;
  e.chars = chars;
  e.gap_ms = gap_ms;
  return e;
}

// Members are initialised in the order the class declares them, so now_ must stay declared before
// started_, whose initialiser calls it. now must not be empty, because calling an empty
// std::function throws; start() puts in the steady clock first.
DevRecorder::DevRecorder(std::filesystem::path folder, DevSessionMeta meta, Clock now)
    : folder_(std::move(folder)), meta_(std::move(meta)), now_(std::move(now)), started_(now_()) {}

std::expected<std::unique_ptr<DevRecorder>, std::string> DevRecorder::start(DevSessionMeta meta, Options options) {
  const platform::PathEnv env = options.env ? *options.env : platform::PathEnv::from_process();
  auto root = dev_recorder::recordings_dir(env);
  if (!root) return std::unexpected(root.error());
  // Read the id here, before meta is moved into the recorder below.
  const std::filesystem::path folder = *root / meta.session_id;
  std::error_code ec;
  // An existing folder is not an error. Reusing a session id therefore lands in the same folder,
  // and the "wb" open below empties its events.jsonl.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create session dir: {}", ec.message()));

  auto mic = WavFileWriter::create(folder / "mic.wav");
  if (!mic) return std::unexpected(fmt::format("Failed to create mic.wav: {}", mic.error()));
  auto desktop = WavFileWriter::create(folder / "desktop.wav");
  if (!desktop) return std::unexpected(fmt::format("Failed to create desktop.wav: {}", desktop.error()));
  File events(std::fopen((folder / "events.jsonl").c_str(), "wb"));
  if (!events) return std::unexpected(fmt::format("Failed to create events.jsonl: {}", std::strerror(errno)));

  Clock now = options.now ? std::move(options.now) : Clock([] { return std::chrono::steady_clock::now(); });
  // The constructor is private, which rules out std::make_unique. It also reads the clock, so t_ms
  // and the duration count from here, after the files were opened.
  std::unique_ptr<DevRecorder> recorder(new DevRecorder(folder, std::move(meta), std::move(now)));
  auto [tx, rx] = runtime::unbounded_channel<Message>();
  recorder->sender_.emplace(std::move(tx));
  // The thread writes its error through this raw pointer. It stays valid because the recorder
  // lives on the heap, cannot be copied, and joins the thread in its destructor before its members
  // go.
  auto* failure = &recorder->writer_failure_;
  try {
    // Moving the files and the receiver into the closure makes the writer thread their sole owner,
    // so writing to them needs no lock.
    recorder->writer_ = std::thread([mic = std::move(*mic), desktop = std::move(*desktop), events = std::move(events),
                                     rx = std::move(rx), failure]() mutable {
      runtime::set_current_thread_name("dev-audio-writer");
      // An exception that left the thread function would terminate the process. The handler stores
      // its text instead, and finish() logs it after the join.
      try {
        while (auto message = rx.recv_blocking()) {
          // Stop is queued last by finish(), so whatever was sent before it has already been
          // written when the loop ends.
          if (std::holds_alternative<Stop>(*message)) break;
          if (auto* audio = std::get_if<Audio>(&*message)) {
            auto& track = audio->desktop ? desktop : mic;
            if (auto written = track.write(audio->samples); !written) throw std::runtime_error(written.error());
          } else {
            auto text = json::to_text(std::get<DevEvent>(*message));
            if (!text) continue;  // a line that cannot be written is left out
            // Each event is one JSON text followed by a newline, which lets a reader take the file
            // line by line.
            const std::string line = *text + "\n";
            if (std::fwrite(line.data(), 1, line.size(), events.get()) != line.size()) {
              throw std::runtime_error(std::strerror(errno));
            }
          }
        }
        std::fflush(events.get());
        // Reached only when the loop ended normally; a failed write jumps past the finalising to
        // the handler.
        if (auto done = mic.finalize(); !done) throw std::runtime_error(done.error());
        if (auto done = desktop.finalize(); !done) throw std::runtime_error(done.error());
      } catch (const std::exception& e) {
        *failure = e.what();
      }
    });
  } catch (const std::system_error& e) {
    // Returning destroys the recorder, whose destructor still runs finish(). writer_ is not
    // joinable then, so the join is skipped and session.json is still written.
    return std::unexpected(fmt::format("Failed to spawn writer thread: {}", e.what()));
  }
  log::info("[DEV-REC] Recording started: {}", recorder->folder_.string());
  return recorder;
}

// Blocks until the writer has worked through its queue. The join is essential, since destroying a
// joinable std::thread terminates the process. A destructor has no way to return finish()'s error,
// so it is dropped.
DevRecorder::~DevRecorder() { (void)finish(); }

void DevRecorder::write_audio(std::string_view track, std::span<const float> samples) {
  // finish() resets sender_, which makes an empty sender_ the sign that the recording is over.
  if (samples.empty() || !sender_) return;
  (void)sender_->send(Audio{track != "mic", std::vector<float>(samples.begin(), samples.end())});
}

void DevRecorder::send_event(DevEvent event) {
  if (!sender_) return;
  // Stamped when queued, not when written, so a backlog in the writer does not shift event times.
  // Fractions are cut off: 1.9996 s gives 1999. A supplied clock that runs backwards gives 0,
  // because a negative count cast to unsigned would become a huge number.
  const auto elapsed = now_() - started_;
  event.t_ms = elapsed.count() > 0
                   ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                   : 0;
  (void)sender_->send(std::move(event));
}

// sender_ and finished_ have no lock of their own, so callers must keep this from overlapping with
// write_audio(), send_event() or another finish().
std::expected<std::filesystem::path, std::string> DevRecorder::finish() {
  if (finished_) return folder_;
  // Set before any work, so the destructor does not repeat an attempt that returned an error.
  finished_ = true;
  // Taken before the join, so the time spent draining the queue does not count towards the
  // recording's length.
  const auto elapsed = now_() - started_;
  if (sender_) {
    (void)sender_->send(Stop{});
    sender_.reset();
  }
  if (writer_.joinable()) {
    // The join also makes the thread's last writes visible here, which is why writer_failure_ can
    // be read without a lock.
    writer_.join();
    // A writer failure is only logged: session.json is still written, and the folder can still be
    // returned.
    if (!writer_failure_.empty()) log::warn("[DEV-REC] Writer thread panicked: {}", writer_failure_);
  }
  const double seconds =
      elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
  meta_.end_time = local_time("%Y-%m-%d %H:%M:%S");
  meta_.duration_secs = seconds;
  auto text = json::to_text(meta_);
  if (!text) return std::unexpected(fmt::format("Failed to serialize session metadata: {}", text.error().text()));
  if (auto written = write_file(folder_ / "session.json", *text); !written) {
    return std::unexpected(fmt::format("Failed to write session.json: {}", written.error()));
  }
  log::info("[DEV-REC] Recording stopped: {} ({:.1f}s)", folder_.string(), seconds);
  return folder_;
}

}  // namespace kavrel::audio

// The order of this tuple is the key order in session.json. No field is marked omit_if_none,
// unlike the optional ones of DevEvent.
template <>
struct kavrel::json::Describe<kavrel::audio::DevSessionMeta> {
  using T = kavrel::audio::DevSessionMeta;
  static constexpr std::string_view name = "DevSessionMeta";
  static constexpr auto fields = std::tuple{
      field("session_id", &T::session_id),         field("start_time", &T::start_time),
      field("end_time", &T::end_time),             field("duration_secs", &T::duration_secs),
      field("mic_device", &T::mic_device),         field("desktop_device", &T::desktop_device),
      field("native_language", &T::native_language), field("target_language", &T::target_language),
      field("asr_model", &T::asr_model),           field("game_name", &T::game_name),
      field("sample_rate", &T::sample_rate),
  };
};
KAVREL_JSON_DEFINE(kavrel::audio::DevSessionMeta);

// The line's key order comes from this tuple, not from the struct, so "phase" follows "stream"
// although it is declared much later. The first three keys are unconditional; a rate_limited event
// has just those. A new DevEvent member reaches the file only once it is listed here.
template <>
struct kavrel::json::Describe<kavrel::audio::DevEvent> {
  using T = kavrel::audio::DevEvent;
  static constexpr std::string_view name = "DevEvent";
  static constexpr auto fields = std::tuple{
      field("t_ms", &T::t_ms),
      field("type", &T::type),
      field("stream", &T::stream),
      field("phase", &T::phase).omit_if_none(),
      field("seg_id", &T::seg_id).omit_if_none(),
      field("chars", &T::chars).omit_if_none(),
      field("gap_ms", &T::gap_ms).omit_if_none(),
      field("trigger", &T::trigger).omit_if_none(),
      field("speech_duration_ms", &T::speech_ms).omit_if_none(),
      field("silence_duration_ms", &T::silence_ms).omit_if_none(),
      field("text", &T::text).omit_if_none(),
      field("confidence", &T::confidence).omit_if_none(),
      field("source", &T::source).omit_if_none(),
      field("translated", &T::translated).omit_if_none(),
      field("latency_ms", &T::latency_ms).omit_if_none(),
      field("model", &T::model).omit_if_none(),
      field("reason", &T::reason).omit_if_none(),
      field("is_npc", &T::is_npc).omit_if_none(),
      field("score", &T::score).omit_if_none(),
      field("check_ms", &T::check_ms).omit_if_none(),
      field("speaking", &T::speaking).omit_if_none(),
      field("vad_probability", &T::vad_probability).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(kavrel::audio::DevEvent);
