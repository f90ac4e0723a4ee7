/*
 * Keeps at most one recorder in a slot guarded by a lock and lends it to the session's pipeline.
 * Starting fills the slot and hands the recorder over; finishing empties the slot, takes the
 * recorder back from the pipeline and then closes it. Attach and detach change only the pipeline's
 * share, so a recording outlives a pipeline swap.
 */
#include "engine/session/dev_recording.h"

#include <ctime>

#include "core/log/log.h"
#include "engine/pipeline/core/translation_pipeline.h"

namespace kavrel::session::dev_recording {

namespace {

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  // The text is 19 characters for a four-digit year, as in "2025-03-09 07:05:02", so it fits the
  // buffer.
  return std::string(text, n);
}

// Null for a null pipeline or one of another kind; callers then skip the hand-over.
pipeline::TranslationPipeline* session_pipeline(pipeline::Pipeline* pipeline) {
  return dynamic_cast<pipeline::TranslationPipeline*>(pipeline);
}

}  // namespace

StartResult DevRecording::start(SessionDetails details, pipeline::Pipeline* pipeline,
                                audio::DevRecorder::Options options) {
  std::lock_guard guard(lock_);
  // Already recording counts as success with no id, which callers can tell from an error.
  if (slot_) return std::optional<std::string>();
  audio::DevSessionMeta meta;
  meta.session_id = audio::dev_recorder::new_session_id();
  meta.start_time = local_time_text();
  meta.mic_device = std::move(details.mic_device);
  meta.desktop_device = std::move(details.desktop_device);
  meta.native_language = std::move(details.native_language);
  meta.target_language = std::move(details.target_language);
  meta.asr_model = std::move(details.asr_model);
  meta.game_name = std::move(details.game_name);
  meta.sample_rate = 16000;
  // Copied now, because the metadata is moved into the recorder below.
  std::string id = meta.session_id;
  auto made = audio::DevRecorder::start(std::move(meta), std::move(options));
  if (!made) return std::unexpected(std::move(made.error()));
  slot_ = std::shared_ptr<audio::DevRecorder>(std::move(*made));
  if (auto* session = session_pipeline(pipeline)) session->set_dev_recorder(slot_);
  return std::optional<std::string>(std::move(id));
}

FinishResult DevRecording::finish(pipeline::Pipeline* pipeline) {
  std::shared_ptr<audio::DevRecorder> running;
  {
    std::lock_guard guard(lock_);
    // Emptying the slot under the lock lets one caller alone finish this recorder; a second call
    // finds nothing.
    running = std::exchange(slot_, nullptr);
  }
  if (!running) return std::nullopt;
  // A newer start may already have installed its own recorder, which must stay.
  if (auto* session = session_pipeline(pipeline); session && session->dev_recorder() == running)
    session->set_dev_recorder(nullptr);
  auto finished = running->finish();
  if (finished) log::info("[DEV-REC] Recording stopped: {}", finished->string());
  return finished;
}

void DevRecording::auto_start(pipeline::Pipeline* pipeline, SessionDetails details) {
  if (!auto_record_enabled()) return;
  auto started = start(std::move(details), pipeline);
  if (!started) {
    log::warn("[DEV-REC] Auto-start failed: {}", started.error());
  } else if (*started) {
    log::info("[DEV-REC] Auto-started recording: {}", **started);
  }
}

void DevRecording::auto_stop(pipeline::Pipeline* pipeline) { (void)finish(pipeline); }

void DevRecording::attach(pipeline::Pipeline* pipeline) const {
  auto* session = session_pipeline(pipeline);
  if (!session) return;
  // Held through the hand-over: a concurrent finish either empties the slot first, or clears the
  // recorder from its pipeline afterwards.
  std::lock_guard guard(lock_);
  if (slot_) session->set_dev_recorder(slot_);
}

void DevRecording::detach(pipeline::Pipeline* pipeline) const {
  auto* session = session_pipeline(pipeline);
  if (!session) return;
  std::shared_ptr<audio::DevRecorder> running;
  {
    std::lock_guard guard(lock_);
    running = slot_;
  }
  // The slot stays filled, so a later attach resumes the same recording.
  if (running && session->dev_recorder() == running) session->set_dev_recorder(nullptr);
}

std::optional<std::string> DevRecording::session_id() const {
  std::lock_guard guard(lock_);
  if (!slot_) return std::nullopt;
  return slot_->meta().session_id;
}

}  // namespace kavrel::session::dev_recording
