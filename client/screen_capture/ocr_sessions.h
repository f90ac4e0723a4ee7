#pragma once
// The OCR host's table of running OCR sessions: one SessionSlot per session
// id, from the engine's "started" observation to its "ended" one. The frame
// observations, the session observations and the sampling host calls all
// look their session up here.
//
// The table's lock is short and exclusive: hold it only for a look-up, an
// insert or a removal and the small writes on the slot (never while waiting
// for the engine, the screen or a file). A recorder is finished after its
// slot was taken out.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "client/screen_capture/ocr_sampler.h"
#include "client/telemetry/ocr_session_recorder.h"
#include "core/contract/ocr_records.h"
#include "core/json/value_fwd.h"
#include "core/records/screen_rect.h"

namespace kavrel::client::screen_capture {

struct SessionSlot {
  explicit SessionSlot(telemetry::OcrSessionRecorder recorder) : recorder(std::move(recorder)) {}

  // The latest "sdk-ocr-frame" document of the session (none before the first)
  // and the recognition it carried (none when that frame was not read).
  std::shared_ptr<const json::Value> latest_frame;
  std::optional<ops::records::Timing> last_recognition;
  // Stored by "ocr_host.thumbnail_clip", taken by "ocr_host.thumbnail".
  std::optional<ThumbnailJob> pending_thumbnail;
  telemetry::OcrSessionRecorder recorder;
  // The session's sampling state: only when the OCR sample buffer was enabled
  // at the start (the sample jobs carry the buffer handle themselves).
  std::optional<OcrSampler> sampling;
  // Session telemetry was on when the session started: its summary is queued for upload.
  bool telemetry = false;
  // Counts the run among the running ones (the OCR-sample uploads wait) until the slot goes.
  std::shared_ptr<void> running;
};

class SessionTable {
 public:
  // Stores the slot under its id; a slot already there is dropped (its recorder unfinished).
  void insert(const std::string& session_id, SessionSlot slot);
  // Takes the slot out; none when there is none.
  std::optional<SessionSlot> remove(const std::string& session_id);
  // Runs `f` on the session's slot under the lock; false when there is none.
  bool with_slot(const std::string& session_id, const std::function<void(SessionSlot&)>& f);
  bool contains(const std::string& session_id);
  std::size_t size();

 private:
  std::mutex m_;
  std::unordered_map<std::string, SessionSlot> slots_;
};

}  // namespace kavrel::client::screen_capture
