#pragma once
// The readers of a run: the frames that wait (a FrameQueue), the one frame
// being read, on the primary reader or the CPU reader, the race of both when
// the primary is held up, the CPU preference after the CPU wins, and the
// fallbacks when a reader fails. Every frame, read or not, ends reported to
// the host. Touched only from the run's task; reads run on blocking threads
// and leave their outcome in a slot, waking the run.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "engine/ocr/auto/capture_completion.h"
#include "engine/ocr/auto/frame_queue.h"
#include "engine/ocr/auto/run_loop.h"
#include "engine/ocr/service/read_task.h"

namespace kavrel::auto_ocr {

enum class Reader { Primary, Cpu };
std::string_view reader_name(Reader reader) noexcept;

// A reader's service with its single read slot.
struct ReaderSlot {
  std::shared_ptr<ocr::OcrService> service;
  std::shared_ptr<std::atomic<int>> busy = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ocr::OcrReader> reader;  // reads in place of the service when present
  bool free() const { return busy->load() == 0; }
};

// A read's outcome, left for the run by its task.
struct ReadSlot {
  std::mutex m;
  std::optional<ocr::OcrReadOutcome> value;
  // Set for a read nobody waits for any more: it gets the outcome instead of the slot.
  std::function<void(const ocr::OcrReadOutcome&)> late;
  bool ready() {
    std::lock_guard lock(m);
    return value.has_value();
  }
};

struct InFlightRead {
  CapturedFrame frame;
  FrameRecord record;
  std::shared_ptr<const ocr::RgbBitmap> pixels;  // the frame as the readers take it
  RunClock::time_point started;
  RunClock::duration waited{};
  std::shared_ptr<ReadSlot> primary;
  std::shared_ptr<ReadSlot> cpu;
  bool started_on_cpu = false;
  bool cpu_running = false;
};

// How long a primary read may run before the CPU reader reads its frame too (before and after
// the primary's first result), and how long reads start on the CPU after the CPU won a race.
struct ReaderTimes {
  RunClock::duration held_up_first = std::chrono::seconds(15);
  RunClock::duration held_up_later = std::chrono::seconds(3);
  RunClock::duration cpu_preference = std::chrono::seconds(60);
};

class FrameReaders {
 public:

  // `cpu_service` makes the CPU reader's service on its first read (null: no CPU reader).
  FrameReaders(std::shared_ptr<AutoOcrState> status, host::OcrHost& host, runtime::Runtime& rt, runtime::Notify wake,
               ops::AutoOcrOutput output, std::vector<std::string> languages, ReaderSlot primary,
               std::function<std::shared_ptr<ocr::OcrService>()> cpu_service, ReadHandler handle);
  ~FrameReaders();
  FrameReaders(const FrameReaders&) = delete;
  FrameReaders& operator=(const FrameReaders&) = delete;

  // Takes a new frame into the queue; thinned frames are finished.
  void enqueue(RunState& state, FrameRecord record, CapturedFrame frame);
  // Starts reading the oldest waiting frame when nothing is being read.
  void begin_read(RunState& state);
  // The run's next step of the readers: a finished read handled, a held-up primary raced. Nothing
  // (as optional) when nothing happened; a text when a read failed for good or the handler ended
  // the run.
  std::optional<std::optional<std::string>> poll(RunState& state);
  // When the held-up primary read gets a CPU read beside it, if it may.
  std::optional<RunClock::time_point> held_up_deadline(const RunState& state) const;
  // Ends the run's frames: the one being read and the waiting ones are finished.
  void drain(RunState& state);

  bool reading() const { return in_flight_.has_value(); }
  // No read of either reader is running (a drained read may still be finishing on the pool).
  bool idle() const { return primary_.free() && cpu_.free(); }
  std::size_t waiting() const { return queue_.size(); }
  bool cpu_preferred(RunClock::time_point now) const { return cpu_until_ && now < *cpu_until_; }
  bool cpu_disabled() const { return cpu_disabled_; }
  const FrameQueue& queue() const { return queue_; }

  void set_times(ReaderTimes times) { times_ = times; }
  // The CPU reader reads through `reader` instead of a service.
  void set_cpu_reader(std::shared_ptr<ocr::OcrReader> reader) { cpu_.reader = std::move(reader); }

 private:
  bool cpu_usable(const RunState& state) const;
  std::shared_ptr<ReadSlot> spawn_read(RunState& state, const CapturedFrame& frame, Reader on);
  std::optional<std::string> on_read_finished(RunState& state, Reader reader, ocr::OcrReadOutcome outcome);
  void read_also_on_cpu(RunState& state);
  void finish(RunState& state, FrameRecord record);

  std::shared_ptr<AutoOcrState> status_;
  host::OcrHost& host_;
  runtime::Runtime& rt_;
  runtime::Notify wake_;
  FrameQueue queue_;
  std::vector<std::string> languages_;
  ReaderSlot primary_;
  ReaderSlot cpu_;
  std::function<std::shared_ptr<ocr::OcrService>()> cpu_service_;
  ReadHandler handle_;
  ReaderTimes times_;
  std::optional<InFlightRead> in_flight_;
  std::optional<RunClock::time_point> cpu_until_;
  bool primary_delivered_ = false;
  bool cpu_delivered_ = false;
  bool cpu_disabled_ = false;
};

// The read-result handling every read frame gets: its recognition fields in the record (lines'
// confidences, engine, model version, capture and read times), the run's has-read flag and the
// read-time average.
void note_read(RunState& state, FrameRecord& record, const CapturedFrame& frame, const ocr::OcrReadOutcome& outcome);

// The OCR sample of a read frame that the host kept (a host-fed run, the capture answered "keep"):
// the frame's tracked lines with their fates, under the run's session id and the frame's tick (the
// "seq" of its capture request). None for other frames and for a frame read without lines.
std::optional<ops::OcrSample> kept_frame_sample(const RunState& state, const CapturedFrame& frame,
                                                const FrameRecord& record);

// The run's completion with readers: new frames go into the run's FrameReaders (RunState::readers).
CaptureCompletion reading_completion(std::shared_ptr<FrameShared> shared, host::OcrHost& host);

}  // namespace kavrel::auto_ocr
