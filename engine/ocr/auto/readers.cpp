/*
 * Moves a captured frame from the waiting queue through a reader to its report to the host. New
 * frames arrive through the completion built at the end; the run loop then calls begin_read, which
 * makes one frame the read in flight, and poll, which collects the outcome once the read's task
 * has left it in a ReadSlot and woken the run. From there on_read_finished closes the frame, waits
 * for the other reader or reads it again. The members belong to the run's task without a lock;
 * what crosses to the read tasks is the slot, under its mutex, and the atomic busy counters.
 */
#include "engine/ocr/auto/readers.h"

#include <utility>

#include "core/log/log.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "engine/ocr/models/catalog.h"
#include "engine/ocr/recognition/engine.h"
#include "engine/ocr/service/service.h"

namespace kavrel::auto_ocr {
namespace {

// Cuts to whole milliseconds and turns a negative span into 0, so the cast to unsigned cannot
// wrap: 1500.9 ms gives 1500, -3 ms gives 0.
std::uint64_t whole_ms(RunClock::duration d) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Holds its own share of the slot, so it can still finish after the run has dropped the read.
boost::asio::awaitable<void> read_into(runtime::JoinHandle<ocr::OcrReadOutcome> handle, std::shared_ptr<ReadSlot> slot,
                                       runtime::Notify wake) {
  auto joining = handle.async_join();
  auto joined = co_await std::move(joining);
  ocr::OcrReadOutcome outcome;
  // A task that failed to join becomes an ordinary failed read, so the run's fallbacks treat both
  // alike.
  if (joined)
    outcome = std::move(*joined);
  else
    outcome.result = std::unexpected("OCR inference task failed: " + joined.error().message);
  std::function<void(const ocr::OcrReadOutcome&)> late;
  {
    // Choosing between `late` and `value` under the lock means an outcome goes to exactly one of
    // them, even when the run abandons the read at this very moment.
    std::lock_guard lock(slot->m);
    if (slot->late)
      late = std::move(slot->late);
    else
      slot->value = std::move(outcome);
  }
  // Called outside the lock. An abandoned read does not wake the run, which is why the end of the
  // run looks at idle() again at least every 50 ms.
  if (late)
    late(outcome);
  else
    wake.notify_one();
}

// Needs a slot that was seen ready(): the value is dereferenced without a check.
ocr::OcrReadOutcome take(ReadSlot& slot) {
  std::lock_guard lock(slot.m);
  return std::move(*std::exchange(slot.value, std::nullopt));
}

}  // namespace

std::string_view reader_name(Reader reader) noexcept { return reader == Reader::Cpu ? "Cpu" : "Primary"; }

FrameReaders::FrameReaders(std::shared_ptr<AutoOcrState> status, host::OcrHost& host, runtime::Runtime& rt,
                           runtime::Notify wake, ops::AutoOcrOutput output, std::vector<std::string> languages,
                           ReaderSlot primary, std::function<std::shared_ptr<ocr::OcrService>()> cpu_service,
                           ReadHandler handle)
    : status_(std::move(status)),
      host_(host),
      rt_(rt),
      wake_(std::move(wake)),
      queue_(output),
      languages_(std::move(languages)),
      primary_(std::move(primary)),
      cpu_service_(std::move(cpu_service)),
      handle_(std::move(handle)) {}

// Gives back the CPU service's pin taken in spawn_read. After a CPU failure the service is already
// unpinned and reset, so it is not unpinned twice. The primary's pin belongs to auto_ocr_loop.
FrameReaders::~FrameReaders() {
  if (cpu_.service) cpu_.service->unpin();
}

void FrameReaders::finish(RunState& state, FrameRecord record) { finish_frame(host_, state, std::move(record)); }

void FrameReaders::enqueue(RunState& state, FrameRecord record, CapturedFrame frame) {
  // Size and capture time are read before the frame is moved into the queue entry below.
  const std::uint64_t bytes = frame.image ? frame.image->rgb.size() : 0;
  const RunClock::time_point captured = frame.started;
  auto thinned = queue_.push(QueuedFrame{std::move(frame), std::move(record), captured, bytes}, state.session_id,
                             RunClock::now());
  for (QueuedFrame& gone : thinned) finish(state, std::move(gone.record));
}

// The CPU reader counts only while it has not failed in this run, something can provide it, the
// models are known, and detection does not run on the CPU already.
bool FrameReaders::cpu_usable(const RunState& state) const {
  return !cpu_disabled_ && (cpu_service_ || cpu_.reader) && state.models.has_value() && !ocr::engine::detection_on_cpu();
}

// Reads the pixels from `in_flight_`, so that must be filled before the call. Both readers of a
// race get the same shared bitmap.
std::shared_ptr<ReadSlot> FrameReaders::spawn_read(RunState& state, const CapturedFrame& frame, Reader on) {
  (void)frame;
  ReaderSlot& reader = on == Reader::Cpu ? cpu_ : primary_;
  if (on == Reader::Cpu && !cpu_.service && !cpu_.reader && cpu_service_) {
    // The run's lease on the CPU reader: set to the run's languages and kept loaded while held.
    cpu_.service = cpu_service_();
    if (cpu_.service) {
      ocr::catalog::models_for_languages(*cpu_.service, languages_);
      cpu_.service->pin();
    }
  }
  ocr::OcrReadRequest request;
  request.service = reader.service;
  request.reader = reader.reader;
  request.image = in_flight_->pixels;
  request.models = state.models;
  // Stays true for a reader until it has delivered its first result, separately for primary and
  // CPU.
  request.warm_up = !(on == Reader::Cpu ? cpu_delivered_ : primary_delivered_);
  request.want_line_pixels = frame.line_pixels;
  // Counted before the task is spawned, so free() is false at once. The deleter of `permits`
  // counts down when the last holder of the request's permit lets go, and it keeps the counter
  // itself alive, even past this object.
  reader.busy->fetch_add(1);
  request.permits = std::shared_ptr<void>(reader.busy.get(), [busy = reader.busy](void*) { busy->fetch_sub(1); });
  auto slot = std::make_shared<ReadSlot>();
  rt_.spawn(read_into(ocr::service::spawn_read_task(rt_, std::move(request)), slot, wake_)).detach();
  return slot;
}

void FrameReaders::begin_read(RunState& state) {
  if (in_flight_) return;
  auto next = queue_.pop();
  if (!next) return;
  const auto now = RunClock::now();
  bool prefer_cpu = false;
  // Example: the CPU wins a race at 20 s, so with the default 60 s a frame begun at 79 s goes to
  // the CPU. At 80 s the preference is dropped, and the primary gets the frame unless an earlier
  // read still occupies it.
  if (cpu_until_ && now < *cpu_until_) {
    prefer_cpu = true;
  } else {
    prefer_cpu = cpu_usable(state) && !primary_.free();
    if (cpu_until_) {
      cpu_until_.reset();
      KLOG_INFO("[Auto OCR] trying the primary reader again (session_id={})", state.session_id);
    }
  }
  // Asked again because the preference may outlast the conditions for a CPU read; the frame then
  // goes to the primary.
  const bool on_cpu = prefer_cpu && cpu_usable(state);
  if (state.first_frame_read) {
    // The session is checked inside with_status, so a run that has been replaced or stopped does
    // not change the phase. The event is sent from the copy, after the status has been let go.
    std::optional<Status> copy = status_->with_status([&](Status& s) -> std::optional<Status> {
      if (!s.running || s.session_id != state.session_id) return std::nullopt;
      s.version += 1;
      s.phase = "recognizing";
      return s;
    });
    if (copy) status_->emit_update(*copy);
  }
  InFlightRead read;
  read.started = now;
  read.waited = std::max(now - next->captured, RunClock::duration::zero());
  read.started_on_cpu = read.cpu_running = on_cpu;
  read.record = std::move(next->record);
  read.frame = std::move(next->frame);
  // The read gets its own copy of the pixels, while the frame stays here for the handler. Without
  // an image, or when the copy fails, an empty bitmap stands in, so the request's image is never
  // null.
  if (read.frame.image) {
    auto copied = ocr::RgbBitmap::copy_of(read.frame.image->view());
    if (copied) read.pixels = std::make_shared<const ocr::RgbBitmap>(std::move(*copied));
  }
  if (!read.pixels) read.pixels = std::make_shared<const ocr::RgbBitmap>();
  in_flight_ = std::move(read);
  auto slot = spawn_read(state, in_flight_->frame, on_cpu ? Reader::Cpu : Reader::Primary);
  (on_cpu ? in_flight_->cpu : in_flight_->primary) = std::move(slot);
}

// Empty unless a primary read runs alone on a frame that began there. With the default times, a
// read begun at 100 s is due at 115 s before the primary's first result and at 103 s after it. The
// run loop also sleeps no longer than this.
std::optional<RunClock::time_point> FrameReaders::held_up_deadline(const RunState& state) const {
  if (!in_flight_ || !in_flight_->primary || in_flight_->started_on_cpu || in_flight_->cpu_running) return std::nullopt;
  if (!cpu_usable(state)) return std::nullopt;
  return in_flight_->started + (primary_delivered_ ? times_.held_up_later : times_.held_up_first);
}

void FrameReaders::read_also_on_cpu(RunState& state) {
  const auto now = RunClock::now();
  KLOG_INFO("[Auto OCR] the primary reader is held up; reading this frame on the CPU too (session_id={}, "
            "running_ms={}, waiting={})",
            state.session_id, whole_ms(now - in_flight_->started), queue_.size());
  in_flight_->cpu = spawn_read(state, in_flight_->frame, Reader::Cpu);
  in_flight_->cpu_running = true;
}

// The outer optional says that something happened, the inner one carries the text that ends the
// run. The primary is looked at first, so it wins when both outcomes are ready.
std::optional<std::optional<std::string>> FrameReaders::poll(RunState& state) {
  if (!in_flight_) return std::nullopt;
  if (in_flight_->primary && in_flight_->primary->ready()) {
    // The slot is emptied before on_read_finished runs; a slot still set there therefore belongs
    // to the other reader.
    auto outcome = take(*std::exchange(in_flight_->primary, nullptr));
    return std::optional<std::optional<std::string>>(std::in_place,
                                                     on_read_finished(state, Reader::Primary, std::move(outcome)));
  }
  if (in_flight_->cpu && in_flight_->cpu->ready()) {
    auto outcome = take(*std::exchange(in_flight_->cpu, nullptr));
    in_flight_->cpu_running = false;
    return std::optional<std::optional<std::string>>(std::in_place,
                                                     on_read_finished(state, Reader::Cpu, std::move(outcome)));
  }
  if (auto deadline = held_up_deadline(state); deadline && RunClock::now() >= *deadline) {
    read_also_on_cpu(state);
    // Engaged but without a text: the loop goes round again at once and does not end the run.
    return std::optional<std::optional<std::string>>(std::in_place);
  }
  return std::nullopt;
}

std::optional<std::string> FrameReaders::on_read_finished(RunState& state, Reader reader, ocr::OcrReadOutcome outcome) {
  const auto now = RunClock::now();
  if (outcome.result) {
    InFlightRead read = std::move(*std::exchange(in_flight_, std::nullopt));
    const RunClock::duration read_time = now - read.started;
    if (reader == Reader::Cpu) {
      cpu_delivered_ = true;
      if (!read.started_on_cpu) {
        // Only a CPU read that overtook the primary sets the preference; a read that began on the
        // CPU does not extend it.
        cpu_until_ = now + times_.cpu_preference;
        KLOG_INFO("[Auto OCR] the CPU reader read the frame first; reading on the CPU for now (session_id={}, "
                  "cpu_ms={}, primary_running_ms={}, waited_ms={}, waiting={})",
                  state.session_id, outcome.elapsed_ms, whole_ms(read_time), whole_ms(read.waited), queue_.size());
        if (read.primary) {
          // The held-up primary read runs on; its end is only logged.
          std::lock_guard lock(read.primary->m);
          // Captures copies only, since it may run in the read's task after this object is gone.
          auto log_late = [session = state.session_id, started = read.started](const ocr::OcrReadOutcome& late) {
            if (!late.result) return;
            KLOG_INFO("[Auto OCR] the held-up primary read finished (session_id={}, primary_ms={}, ocr_ms={})",
                      session, whole_ms(RunClock::now() - started), late.elapsed_ms);
          };
          // The primary may have finished between poll's look and this lock. Its value is then
          // logged here, because read_into will not call `late` any more.
          if (read.primary->value)
            log_late(*read.primary->value);
          else
            read.primary->late = std::move(log_late);
        }
      }
    } else {
      primary_delivered_ = true;
      if (read.cpu) {
        std::lock_guard lock(read.cpu->m);
        read.cpu->late = [](const ocr::OcrReadOutcome&) {};
      }
    }
    // Order matters: the handler gets a record that already has its recognition fields, the sample
    // is built from the record's fates after the handler, and finish comes last because it moves
    // the record away.
    note_read(state, read.record, read.frame, outcome);
    std::optional<std::string> value;
    if (handle_) value = handle_(state, read.record, read.frame, outcome);
    state.pending_sample = kept_frame_sample(state, read.frame, read.record);
    finish(state, std::move(read.record));
    return value;
  }

  const std::string error = outcome.result.error();
  // One failure rules the CPU reader out for the rest of the run. Service and reader are both let
  // go, and the preference is cleared so that later frames go to the primary.
  if (reader == Reader::Cpu && !cpu_disabled_) {
    cpu_disabled_ = true;
    cpu_until_.reset();
    if (cpu_.service) {
      cpu_.service->unpin();
      cpu_.service.reset();
    }
    cpu_.reader.reset();
    KLOG_WARN("[Auto OCR] the CPU reader failed; reading on the primary reader only (session_id={}, error={})",
              state.session_id, error);
  }
  if (!in_flight_) return error;
  if (in_flight_->primary || in_flight_->cpu) {
    KLOG_WARN("[Auto OCR] a read failed; waiting for the other (session_id={}, reader={}, error={})", state.session_id,
              reader_name(reader), error);
    return std::nullopt;
  }
  if (reader == Reader::Primary) {
    // The frame is given up; the lines held back are published with it.
    InFlightRead read = std::move(*std::exchange(in_flight_, std::nullopt));
    flush_held_lines(state, read.record);
    finish(state, std::move(read.record));
    return error;
  }
  // A read begun on the CPU is read again on the primary reader.
  in_flight_->primary = spawn_read(state, in_flight_->frame, Reader::Primary);
  // Also reached when the primary failed first in a race and the CPU after it: the primary gets
  // the frame once more. The CPU is disabled by now, so a further primary failure ends the run.
  in_flight_->cpu.reset();
  in_flight_->cpu_running = false;
  in_flight_->started = now;
  return std::nullopt;
}

// Reports the frames without waiting for their reads. An empty `late` discards an outcome still to
// come; the busy counters show when the reads have really ended.
void FrameReaders::drain(RunState& state) {
  if (in_flight_) {
    InFlightRead read = std::move(*std::exchange(in_flight_, std::nullopt));
    for (auto* slot : {&read.primary, &read.cpu})
      if (*slot) {
        std::lock_guard lock((*slot)->m);
        (*slot)->late = [](const ocr::OcrReadOutcome&) {};
      }
    finish(state, std::move(read.record));
  }
  for (QueuedFrame& waiting : queue_.drain()) finish(state, std::move(waiting.record));
}

void note_read(RunState& state, FrameRecord& record, const CapturedFrame& frame, const ocr::OcrReadOutcome& outcome) {
  record.recognized = true;
  record.lines.capture_ms = frame.capture_ms;
  record.lines.ocr_ms = outcome.elapsed_ms;
  if (outcome.result) {
    for (const ocr::OcrLine& line : outcome.result->lines) record.lines.confidences.push_back(line.confidence);
    record.lines.engine = outcome.result->engine;
    record.lines.model_version = outcome.result->model_version;
  }
  // From here on begin_read announces "recognizing", and the run loop may let the host answer that
  // the screen is unchanged.
  state.first_frame_read = true;
  fold_ms(state.read_ms, std::chrono::milliseconds(outcome.elapsed_ms));
}

std::optional<ops::OcrSample> kept_frame_sample(const RunState& state, const CapturedFrame& frame,
                                                const FrameRecord& record) {
  if (!state.frame_source || !frame.frame || !record.fates || record.fates->empty()) return std::nullopt;
  ops::OcrSample sample{state.session_id, frame.tick, {}};
  sample.lines.reserve(record.fates->size());
  for (const ocr::fates::TrackedLine& line : *record.fates) {
    std::optional<ops::records::Quad> quad;
    // A line without a quad stays in the sample, with its place left empty.
    if (line.quad) {
      quad.emplace();
      for (std::size_t i = 0; i < 4; ++i) (*quad)[i] = {(*line.quad)[i].x, (*line.quad)[i].y};
    }
    sample.lines.push_back({line.text, line.confidence, quad, line.fate, line.speaker_redacted});
  }
  return sample;
}

// The host is held by reference in both callbacks, so it must outlive the completion.
CaptureCompletion reading_completion(std::shared_ptr<FrameShared> shared, host::OcrHost& host) {
  FrameFinisher finish = [&host](RunState& state, FrameRecord record) { finish_frame(host, state, std::move(record)); };
  FrameQueueSink enqueue = [&host](RunState& state, FrameRecord record, CapturedFrame frame) -> std::optional<std::string> {
    // auto_ocr_loop sets `readers` for the life of the run and clears it at the end. Without it
    // the record is still finished, and the text goes back as a stop reason.
    if (!state.readers) {
      finish_frame(host, state, std::move(record));
      return "no frame reader is installed for this run";
    }
    state.readers->enqueue(state, std::move(record), std::move(frame));
    return std::nullopt;
  };
  return capture_completion(std::move(shared), std::move(enqueue), std::move(finish));
}

}  // namespace kavrel::auto_ocr
