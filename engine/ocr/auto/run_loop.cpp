#include "engine/ocr/auto/run_loop.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "engine/host/ocr_host.h"
#include "engine/ocr/auto/config.h"
#include "engine/ocr/auto/models.h"
#include "engine/ocr/auto/notices.h"
#include "engine/ocr/auto/pacing.h"
#include "engine/ocr/auto/readers.h"
#include "engine/ocr/recognition/engine.h"
#include "engine/ocr/frame/frame_chat.h"
#include "engine/ocr/service/service.h"

namespace kavrel::auto_ocr {
namespace {

using CaptureResult = std::expected<HostCapture, std::string>;

// Where a side task leaves its result for the run, which it wakes.
template <class T>
struct Slot {
  std::mutex m;
  std::optional<T> value;
  void put(T v) {
    std::lock_guard lock(m);
    value = std::move(v);
  }
  std::optional<T> take() {
    std::lock_guard lock(m);
    return std::exchange(value, std::nullopt);
  }
  bool ready() {
    std::lock_guard lock(m);
    return value.has_value();
  }
};

// The run's models, and whether they are being downloaded (a stopped run waits for the models
// to be found and the model runtime to load, never for a download).
struct ModelsSlot : Slot<std::optional<ocr::OcrModelPaths>> {
  std::atomic<bool> downloading{false};
};

boost::asio::awaitable<void> prepare_models(RunServices services, std::shared_ptr<ModelsSlot> slot,
                                            runtime::Notify wake, runtime::CancellationToken token) {
  // A run stopped before this task got its turn looks for nothing.
  if (token.is_cancelled()) {
    slot->put(std::nullopt);
    wake.notify_one();
    co_return;
  }
  std::optional<std::filesystem::path> present = services.find_models ? services.find_models() : std::nullopt;
  auto finding = ensure_ocr_models(services.store, false, std::move(present));
  std::optional<ocr::OcrModelPaths> models = co_await std::move(finding);
  if (!models && !token.is_cancelled()) {
    slot->downloading = true;
    wake.notify_one();
    auto acquiring = ensure_ocr_models(services.store, true, std::nullopt);
    models = co_await std::move(acquiring);
  }
  // The model runtime is loaded once there are models to load into it: a run without models starts
  // no runtime load that could outlive it.
  if (models && services.prepare_runtime && !token.is_cancelled()) {
    auto loading = runtime::run_blocking(*services.runtime, services.prepare_runtime, std::nullopt, "OCR runtime");
    auto loaded = co_await std::move(loading);
    // A runtime that cannot be loaded leaves the readers to report it with the first frame.
    if (!loaded) KLOG_WARN("[Auto OCR] model runtime task failed: {}", loaded.error().message);
    else if (!*loaded) KLOG_WARN("[Auto OCR] model runtime not loaded: {}", loaded->error());
  }
  slot->put(std::move(models));
  wake.notify_one();
}

boost::asio::awaitable<void> fetch_pack(std::shared_ptr<resources::ResourceManager> store,
                                        std::shared_ptr<Slot<std::optional<std::filesystem::path>>> slot) {
  auto fetching = fetch_cyrillic_pack(std::move(store));
  slot->put(co_await std::move(fetching));
}

// One capture: the capture lock of the engine's state (one capture at a time), the host call on
// the blocking pool, the result left for the run.
boost::asio::awaitable<void> capture_task(RunServices services, ops::CaptureRequest request, records::ScreenRect area,
                                          records::ScreenRect display, std::shared_ptr<Slot<CaptureResult>> slot,
                                          runtime::Notify wake) {
  auto locking = services.shared->state->capture_lock().lock();
  auto permit = co_await std::move(locking);
  auto work = [frames = services.frames, request = std::move(request), area, display] {
    return decode_host_frame(*frames, request, area, display);
  };
  auto done = co_await runtime::run_blocking(*services.runtime, std::move(work), std::nullopt, "OCR capture");
  if (done) {
    slot->put(CaptureResult(std::move(*done)));
  } else {
    slot->put(CaptureResult(std::unexpect, "OCR capture task failed: " + done.error().message));
  }
  wake.notify_one();
}

// How long the end of a run waits for the reads it drained to finish.
constexpr std::chrono::seconds kReadSettleBound{10};

// Waits (bounded) until no read of the run is running: a read outlives neither its run nor, at
// the application's exit, the inference runtime it runs on.
boost::asio::awaitable<void> settle_reads(const FrameReaders& readers, runtime::Notify wake, const std::string& session_id) {
  const auto deadline = RunClock::now() + kReadSettleBound;
  while (!readers.idle()) {
    const auto now = RunClock::now();
    if (now >= deadline) {
      KLOG_WARN("[Auto OCR] a read was still running when the run ended (session_id={})", session_id);
      co_return;
    }
    const RunClock::duration step = std::min<RunClock::duration>(deadline - now, std::chrono::milliseconds(50));
    auto woken = wake.notified(runtime::CancellationToken::timeout_after(step));
    (void)co_await std::move(woken);
  }
}

}  // namespace

records::ScreenRect widened_area(const records::ScreenRect& area, const records::ScreenRect& display) {
  return area.padded_within(display);
}

double area_share(const records::ScreenRect& area, const records::ScreenRect& display) {
  const double whole = static_cast<double>(display.width) * static_cast<double>(display.height);
  if (whole <= 0.0) return 0.0;
  return std::min(1.0, static_cast<double>(area.width) * static_cast<double>(area.height) / whole);
}

void flush_held_lines(RunState& state, FrameRecord& record) {
  if (state.flush_held) state.flush_held(state, record);
  state.typing_held = false;
}

boost::asio::awaitable<std::optional<std::string>> auto_ocr_loop(RunServices services, SessionRun& run) {
  const ops::AutoOcrConfig& config = run.config;
  runtime::Notify wake;
  const runtime::CancelCallback on_cancel = run.token.on_cancel([wake] { wake.notify_one(); });

  // The primary reader's service stays loaded while the run lives.
  struct Pin {
    std::shared_ptr<ocr::OcrService> service;
    ~Pin() {
      if (service) service->unpin();
    }
  } pin{services.ocr};
  if (pin.service) pin.service->pin();

  std::vector<std::string> languages = services.host->user_languages();
  languages.push_back(config.target_language);
  if (services.ocr) ocr::catalog::models_for_languages(*services.ocr, languages);
  // The watch that tells when the screen is in the user's own language already.
  if (config.translate)
    arm_language_check(*services.shared, run.session_id, config.target_language, services.host->their_language());

  auto checked = check_host_config(config);
  if (!checked) co_return std::move(checked.error());

  // Models, a download raced against the session token. A run stopped while the models are
  // found or the model runtime loads waits for that: the task must not run on after the session
  // (its engine, or the process, may be going).
  auto models_slot = std::make_shared<ModelsSlot>();
  services.runtime->spawn(prepare_models(services, models_slot, wake, run.token)).detach();
  while (!models_slot->ready()) {
    if (run.token.is_cancelled() && models_slot->downloading) co_return std::nullopt;
    auto woken = wake.notified();
    co_await std::move(woken);
  }
  if (run.token.is_cancelled()) co_return std::nullopt;

  RunState state;
  state.session_id = run.session_id;
  state.frame_source = services.frames;
  state.display = *checked;
  state.display_key = display_key(*checked);
  state.area = run.area;
  state.capture_area = widened_area(run.area, checked->bounds);
  state.models = std::move(*models_slot->take());
  state.backend = config.capture_backend;
  if (services.ocr) ocr::OcrService::ensure_idle_eviction(services.ocr);

  std::shared_ptr<Slot<std::optional<std::filesystem::path>>> pack;
  if (state.models && !state.models->cyrillic_dir) {
    pack = std::make_shared<Slot<std::optional<std::filesystem::path>>>();
    services.runtime->spawn(fetch_pack(services.store, pack)).detach();
  }

  const auto interval = std::chrono::milliseconds(config.interval_ms);
  state.next_tick = RunClock::now() + (run.continue_run ? interval : RunClock::duration::zero());
  services.host->session_report(host::OcrSessionReport{
      run.session_id, host::session_report::Display{std::nullopt, checked->refresh_hz, checked->rotation}});
  KLOG_INFO("[Auto OCR] Capture source (session_id={}, backend={}, host_frames=true, mode={})", run.session_id,
            ops::to_word(config.capture_backend), config.mode == ops::AutoOcrMode::Chat ? "chat" : "screen");

  ReaderSlot primary;
  primary.service = services.ocr;
  ReadingStep reading = services.reading_step ? services.reading_step(run, state) : ReadingStep{};
  state.flush_held = std::move(reading.flush_held);
  FrameReaders readers(services.shared->state, *services.host, *services.runtime, wake, config.output, languages,
                       std::move(primary), services.cpu_ocr, std::move(reading.read));
  state.readers = &readers;

  std::shared_ptr<Slot<CaptureResult>> in_flight;
  std::optional<FrameRecord> in_flight_record;
  std::optional<std::string> pending;
  // Every frame of the run ends reported: the one being read, the waiting ones, the capture in flight.
  auto end_run = [&](std::optional<std::string> reason) {
    readers.drain(state);
    if (in_flight_record) finish_frame(*services.host, state, std::move(*in_flight_record));
    state.readers = nullptr;
    return reason;
  };
  std::optional<std::string> reason;
  while (true) {
    if (run.token.is_cancelled()) {
      reason = end_run(std::nullopt);
      break;
    }
    if (in_flight && in_flight->ready()) {
      CaptureResult done = std::move(*in_flight->take());
      in_flight.reset();
      FrameRecord record = std::move(*in_flight_record);
      in_flight_record.reset();
      if (auto stop = services.complete(state, std::move(record), std::move(done))) pending = std::move(stop);
      continue;
    }
    if (auto read = readers.poll(state)) {
      if (*read) {
        reason = end_run(std::move(*read));
        break;
      }
      continue;
    }
    // A stop reason of the capture ends the run once no capture runs and nothing is being read;
    // the lines still held back are published first.
    if (!in_flight && pending && !readers.reading() && readers.waiting() == 0) {
      FrameRecord last = FrameRecord::start(run.session_id, checked->bounds, state.backend);
      flush_held_lines(state, last);
      reason = end_run(std::move(pending));
      break;
    }
    // Frames waiting are read also while a stop reason is pending.
    if (!readers.reading() && readers.waiting() > 0) {
      readers.begin_read(state);
      continue;
    }
    const auto now = RunClock::now();
    if (!in_flight && !pending && now >= state.next_tick) {
      state.ticks += 1;
      if (pack) {
        if (auto arrived = pack->take()) {
          pack.reset();
          if (*arrived && state.models && !state.models->cyrillic_dir) {
            KLOG_INFO("[OCR] Cyrillic pack ready (session_id={})", run.session_id);
            state.models->cyrillic_dir = std::move(**arrived);
            if (services.ocr) services.ocr->clear_cache();
            state.unchanged_ok = false;
          }
        }
      }
      state.next_tick = now + sampling_pace(state, interval,
                                            PaceInputs{state.typing_held, readers.waiting(), readers.cpu_preferred(now),
                                                       ocr::engine::detection_on_cpu()});
      // While a line is held back the host must send the frame: only its reading releases the line.
      const bool unchanged_ok = state.first_frame_read && state.unchanged_ok && !state.typing_held;
      in_flight = std::make_shared<Slot<CaptureResult>>();
      state.capture_started = RunClock::now();
      state.capture_tick = state.ticks;
      in_flight_record = FrameRecord::start(run.session_id, checked->bounds, state.backend);
      services.runtime
          ->spawn(capture_task(services, loop_request(run.session_id, state.ticks, state.capture_area, unchanged_ok),
                               state.area, checked->bounds, in_flight, wake))
          .detach();
      continue;
    }
    // Woken by a capture, a read or the stop; else at the next tick or when the primary is held up.
    std::optional<RunClock::time_point> until = readers.held_up_deadline(state);
    if (!in_flight && !pending) until = until ? std::min(*until, state.next_tick) : state.next_tick;
    if (until) {
      auto woken = wake.notified(runtime::CancellationToken::timeout_after(*until - now));
      (void)co_await std::move(woken);
    } else {
      auto woken = wake.notified();
      co_await std::move(woken);
    }
  }
  // The reads the end drained finish before the run is over.
  co_await settle_reads(readers, wake, run.session_id);
  co_return reason;
}

}  // namespace kavrel::auto_ocr
