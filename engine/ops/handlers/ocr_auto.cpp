/*
 * Serves the automatic screen OCR: starting, stopping, pausing and resuming the session, and
 * reading its status, displays and the game in front. The session's state lives in the engine's
 * auto_ocr() object, which the run loop shares, and the handlers here work on it. Start, plain
 * stop, pause and resume hold the state's operation lock while they change it; status reads,
 * closing the popup and app exit do not take it here. Start and resume first bundle the engine's
 * parts into SessionServices, whose loop callback carries all that a run needs, translation
 * included.
 */
#include "engine/ops/handlers/ocr_auto.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/auto_ocr.h"
#include "core/contract/auto_ocr_args.h"
#include "core/contract/screen_records.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/engine.h"
#include "engine/mt/local/local_mt.h"
#include "engine/mt/router/router.h"
#include "engine/host/ocr_host.h"
#include "engine/ocr/auto/capture_completion.h"
#include "engine/ocr/auto/config.h"
#include "engine/ocr/auto/display.h"
#include "engine/ocr/auto/notices.h"
#include "engine/ocr/auto/pause.h"
#include "engine/ocr/auto/publishing.h"
#include "engine/ocr/auto/readers.h"
#include "engine/ocr/auto/run_loop.h"
#include "engine/ocr/auto/session.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "engine/ocr/frame/frame_chat.h"
#include "engine/ocr/frame/screen_preset.h"
#include "engine/ocr/service/service.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/ocr_game.h"
#include "engine/ops/handlers/handler.h"
#include "engine/ops/handlers/mt_services.h"
#include "engine/ops/handlers/ocr.h"

namespace kavrel::ops::ocr_auto {
namespace {

using boost::asio::awaitable;
using json::Value;
namespace ao = kavrel::auto_ocr;

// The second field is empty because no longer prefix under this one is set aside for another
// handler.
constexpr Domain kDomain{"ocr.auto.", {}, "automatic screen OCR"};

// This platform offers no engine-side area selection: no selection is ever open.
constexpr std::string_view kNoSelection = "Screen selection is currently available on Windows";
constexpr std::string_view kNoSelectionSnapshot = "Selection snapshot is unavailable";

// The operations that take no arguments (null or {}).
constexpr std::array<std::string_view, 7> kNoArgs = {"ocr.auto.snapshot",        "ocr.auto.status",
                                                     "ocr.auto.monitors",        "ocr.auto.screen_previews",
                                                     "ocr.auto.foreground_game", "ocr.auto.preset",
                                                     "ocr.auto.selection_text"};

constexpr std::chrono::milliseconds kExitWait{1000};
constexpr std::chrono::milliseconds kLongestExitWait{10000};
// Ten minutes: the age limit for taking a remembered game as the one in front.
constexpr std::chrono::seconds kForegroundAge{600};

// Needs an engine whose auto_ocr() and state are set. The reference is not owning, so a caller
// keeps its engine pointer for as long as it uses the state, across awaits too.
ao::AutoOcrState& state_of(const engine::Engine& engine) { return *engine.auto_ocr()->state; }

OpResult status_reply(const ao::Status& status) { return reply(ao::AutoOcrState::update_payload(status)); }

// A run's translation through a router of its own, as the session's speech is translated: the
// service behind its breaker, and this computer's translator where the service fails.
class RoutedTranslator final : public kavrel::mt::CloudTranslator {
 public:
  explicit RoutedTranslator(std::shared_ptr<kavrel::mt::MtRouter> router) : router_(std::move(router)) {}

  // Fits the router to the CloudTranslator interface that the run expects: the arguments are moved
  // into a request, and the router's answer or error is mapped back. The run therefore need not
  // know whether the service or the on-device translator did the work.
  awaitable<std::expected<kavrel::mt::CloudTranslation, kavrel::mt::CloudMtError>> translate(
      kavrel::mt::CloudArgs args) override {
    using Error = kavrel::mt::CloudMtError;
    // Filled by position, so the order must follow the fields of TranslationRequest.
    kavrel::mt::TranslationRequest request{std::move(args.text), std::move(args.source_hint), std::move(args.target),
                                           std::move(args.domain), std::move(args.hotwords), args.kind,
                                           args.modality};
    // A chat line on the screen is read as it comes, like a spoken one.
    request.live = true;
    auto done = co_await router_->translate(std::move(request));
    if (!done) {
      // A used-up quota keeps its own error, so the caller can tell it from other failures; the
      // rest become request_failed with the router's text.
      if (done.error().kind == kavrel::mt::MtError::Kind::QuotaExhausted) co_return std::unexpected(Error::quota_exceeded());
      co_return std::unexpected(Error::request_failed(done.error().text()));
    }
    // The optional fourth field gets no value from the router's result here and is left empty.
    co_return kavrel::mt::CloudTranslation{std::move(done->text), std::move(done->processing_mode),
                                           std::move(done->domain_used), std::nullopt,
                                           std::move(done->detected_source)};
  }
  std::uint32_t estimate_tokens(std::string_view text) const override {
    // The estimate comes from the cloud translator alone; a router that has only the on-device one
    // answers 0.
    const auto cloud = router_->cloud();
    return cloud ? cloud->estimate_tokens(text) : 0;
  }

 private:
  std::shared_ptr<kavrel::mt::MtRouter> router_;
};

// The run's translation: the engine's cloud service while it is configured, and this computer's
// translator where the service fails or, for a pair it translates, cannot be asked.
ao::ocr_translate::TranslationClient translation_client(const engine::Engine& engine) {
  // Null when the engine has no translation services at all, which leaves the on-device translator
  // as the one possible source.
  const auto cloud = engine.mt() ? engine.mt()->cloud : nullptr;
  const auto local = engine.local_mt();
  // With neither translator the client is returned empty: no translator and no callbacks are set.
  if (!cloud && !local) return {};
  // The engine's own cloud client, behind the breaker and the memory of the service that the
  // session's and the typed lines' routers share, with the engine's on-device service as its
  // fallback (as a session's router holds them).
  kavrel::mt::RouterDeps deps;
  // The shared client is used only together with its health record, so failures seen by one router
  // count for the others. service_health is itself a callback and must be set before it is called.
  if (engine.mt() && engine.mt()->cloud_client && engine.mt()->service_health) {
    deps.cloud = engine.mt()->cloud_client;
    deps.health = engine.mt()->service_health();
  } else {
    // The service is wrapped for this router alone, with no shared health record. When only the
    // on-device translator exists, cloud is null and so is the wrapped translator.
    deps.cloud = ocr::cloud_translator(cloud);
  }
  auto router = std::make_shared<kavrel::mt::MtRouter>(kavrel::mt::HybridConfig{}, std::move(deps));
  router->set_network_monitor(engine.network_monitor());
  // The mode is changed only along with a local translator to fall back on; without one the router
  // keeps the mode of a default HybridConfig.
  if (local) {
    router->set_local(local);
    router->set_mode(kavrel::mt::MtMode::CloudFirst);
  }
  ao::ocr_translate::TranslationClient client;
  client.cloud = std::make_shared<RoutedTranslator>(std::move(router));
  // Asks the service at the time of the call and not now, so credentials added or removed during a
  // run are noticed. The callback stays unset when there is no cloud service.
  if (cloud) client.credentials = [cloud] { return cloud->configured(); };
  if (local) {
    // True when the on-device translator has some route for this pair of languages. The lambda
    // holds its own shared pointer, so the translator lives as long as the client.
    client.on_device = [local](std::string_view source, std::string_view target) {
      return local->route(source, target) != kavrel::mt::LocalMt::Route::none;
    };
  }
  return client;
}

// Gathers what a session needs from the engine, anew for each start and resume, so a run gets the
// translators the engine has at that time. RunServices is filled by position and its order must
// match. The runtime and the host are passed as plain pointers: the run does not own them, and
// they must outlive it.
ao::SessionServices services_of(const std::shared_ptr<engine::Engine>& engine) {
  ao::RunServices run{engine->auto_ocr(),
                      engine->frame_source(),
                      &host::ocr_host::current(),
                      &engine->runtime(),
                      engine->ocr_service(),
                      engine->resources(),
                      [] { return kavrel::ocr::catalog::paddle_model_dir(); },
                      ao::reading_completion(engine->auto_ocr(), host::ocr_host::current()),
                      [] { return kavrel::ocr::OcrService::with_cpu_threads(); },
                      [shared = engine->auto_ocr(), rt = &engine->runtime(), resources = engine->resources(),
                       translation = ao::RunTranslation{translation_client(*engine), engine->network_monitor(),
                                                        &host::ocr_host::current(),
                                                        ocr_game::translation_domain(engine)}](
                          const ao::SessionRun& session,
                                                                                     const ao::RunState& state) {
                        // The area's share of the display is worked out when a run asks for its
                        // publishing, from the area and display that run has by then. The
                        // translation client is older: it was built once, when this lambda was
                        // created.
                        return ao::frame_publishing(shared, session, ao::area_share(state.area, state.display.bounds),
                                                    rt, resources, translation);
                      },
                      [] { return ocr::prepare_runtime(); }};
  // The loop callback takes over the run services, so they live as long as the callback does. The
  // session is passed by reference and stays with the caller.
  auto loop = [run = std::move(run)](ao::SessionRun& session) { return ao::auto_ocr_loop(run, session); };
  return ao::SessionServices{engine->auto_ocr(), engine->frame_source(), &host::ocr_host::current(),
                             &engine->runtime(), std::move(loop)};
}

awaitable<OpResult> start(const Value& args, std::shared_ptr<engine::Engine> engine) {
  auto read = read_args<AutoOcrStartArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // These limits apply only when the engine reads the host's frames. A refused configuration
  // returns before the lock is awaited and leaves the state untouched.
  if (engine->frame_source()) {
    if (auto checked = ao::check_host_config(read->config); !checked)
      co_return std::unexpected(OpError::invalid_args(std::move(checked.error())));
  }
  ao::AutoOcrState& state = state_of(*engine);
  auto locking = state.operation_lock().lock();
  // The guard stays in the coroutine frame to the end, across the await below, so no other start,
  // plain stop, pause or resume can cut in while the session is being set up.
  auto guard = co_await std::move(locking);
  // Read under the lock, or a stop could end the run between this check and the start. Asking to
  // continue while nothing runs gives a fresh start, and an absent flag counts as false.
  const bool continue_run = read->continue_run.value_or(false) && state.snapshot().running;
  ao::StartRequest request{std::move(read->config), continue_run, read->suppress_overlay.value_or(false)};
  const ao::SessionServices services = services_of(engine);
  auto starting = ao::start(services, std::move(request));
  auto started = co_await std::move(starting);
  if (!started) {
    // The failure goes into the session's status as well as into the reply. This must come first,
    // because the next line moves the text away.
    ao::set_status_error(state, started.error());
    co_return std::unexpected(OpError::engine(std::move(started.error())));
  }
  co_return status_reply(*started);
}

awaitable<OpResult> stop(const Value& args, std::shared_ptr<engine::Engine> engine) {
  auto read = read_args<AutoOcrStopArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Tests for presence and not for value: even a wait_ms of 0 is refused with any other reason,
  // instead of being ignored.
  if (read->wait_ms && read->reason != AutoOcrStopReason::AppExit)
    co_return std::unexpected(OpError::invalid_args("wait_ms applies to app_exit only"));
  ao::AutoOcrState& state = state_of(*engine);
  switch (read->reason) {
    case AutoOcrStopReason::Stopped: {
      // A plain stop waits its turn, so it ends the session a start in progress has set up and
      // does not run into the middle of it.
      auto locking = state.operation_lock().lock();
      auto guard = co_await std::move(locking);
      const ao::Status stopped = ao::clear_cached_entry(state, "stopped");
      // Listeners and the caller get the same status value, so their views of the stop agree.
      state.emit_update(stopped);
      co_return status_reply(stopped);
    }
    // Takes no operation lock here, so closing the popup does not queue behind a start or resume
    // that is still working.
    case AutoOcrStopReason::PopupClosed: co_return status_reply(ao::close_popup(state));
    case AutoOcrStopReason::AppExit: break;
  }
  // Without wait_ms the wait is 1000 ms; 3000 is used as given, 30000 is cut to 10000, and 0 stays
  // 0 because the test is for presence.
  const auto limit = read->wait_ms ? std::min(std::chrono::milliseconds(*read->wait_ms), kLongestExitWait) : kExitWait;
  // Exit does not queue for the operation lock here; the limit is handed over so that a slow run
  // does not hold up the exit for long.
  auto stopping = ao::stop_session(state, limit);
  const ao::Status stopped = co_await std::move(stopping);
  co_return status_reply(stopped);
}

OpResult status(const engine::Engine& engine) {
  // One snapshot feeds every field, so running, phase and version belong to the same moment even
  // if the run changes meanwhile.
  const ao::Status s = state_of(engine).snapshot();
  // No area selection is ever open on this platform.
  return reply(Value{{"running", s.running},
                     {"phase", s.phase},
                     {"session_id", s.session_id ? Value(*s.session_id) : Value(nullptr)},
                     {"version", s.version},
                     {"selection", nullptr}});
}

awaitable<OpResult> monitors(std::shared_ptr<engine::Engine> engine) {
  // The host is asked on a blocking worker to keep the coroutine threads free. The engine
  // parameter stays in the frame until the join, which keeps the runtime alive for it.
  auto listing = engine->runtime().spawn_blocking([] { return ao::display::list_monitors(host::ocr_host::current()); });
  auto listed = co_await listing.async_join();
  // Covers a worker that failed; a host that lists no displays gives an empty array instead.
  if (!listed) co_return std::unexpected(OpError::engine(listed.error().message));
  Value list = Value::array();
  for (const auto& display : *listed) list.push_back(json::to_value(display));
  co_return reply(std::move(list));
}

awaitable<OpResult> screen_previews(std::shared_ptr<engine::Engine> engine) {
  // Listing and previewing are one blocking job, so the previews are taken of displays listed just
  // before.
  auto previewing = engine->runtime().spawn_blocking([] {
    return ao::preview::screen_previews_task(ao::display::list_monitors(host::ocr_host::current()));
  });
  auto previews = co_await previewing.async_join();
  if (!previews) co_return std::unexpected(OpError::engine(previews.error().message));
  Value list = Value::array();
  for (const auto& preview : *previews) list.push_back(json::to_value(preview));
  co_return reply(std::move(list));
}

awaitable<OpResult> pause(const Value& args, std::shared_ptr<engine::Engine> engine) {
  auto read = read_args<screen::PauseArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  ao::AutoOcrState& state = state_of(*engine);
  auto locking = state.operation_lock().lock();
  // Held while pausing, so a pause cannot land halfway through a start or resume; it acts on the
  // state they leave behind.
  auto guard = co_await std::move(locking);
  co_return status_reply(ao::pause(state));
}

awaitable<OpResult> resume(const Value& args, std::shared_ptr<engine::Engine> engine) {
  auto read = read_args<screen::ResumeArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The area is optional, and a bad rectangle is refused before the wait for the lock.
  if (read->area) {
    if (auto refused = read->area->validate()) co_return std::unexpected(OpError::invalid_args(std::move(*refused)));
  }
  ao::AutoOcrState& state = state_of(*engine);
  auto locking = state.operation_lock().lock();
  auto guard = co_await std::move(locking);
  // Resume gets the same full set of services as start, built under the lock, because the loop may
  // have to run again.
  const ao::SessionServices services = services_of(engine);
  auto resuming = ao::resume(services, ao::ResumeRequest{read->monitor_index, read->area});
  auto resumed = co_await std::move(resuming);
  if (!resumed) {
    auto& refusal = resumed.error();
    // The refusal itself says whether the request was at fault or the engine failed, and that
    // picks the error kind. Unlike start, this handler does not write the failure into the status.
    co_return std::unexpected(refusal.invalid_args ? OpError::invalid_args(std::move(refusal.message))
                                                   : OpError::engine(std::move(refusal.message)));
  }
  co_return status_reply(*resumed);
}

// The operations that would need an open selection: their arguments are read, then they wait
// their turn behind the changes in progress and are refused.
template <class Args>
awaitable<OpResult> refuse_selection(const Value& args, std::shared_ptr<engine::Engine> engine,
                                     std::string_view message) {
  // SelectionOpenArgs is parsed by its own read function and the other types by read_args. The
  // choice is made at compile time, so a type needs only the reader its branch uses.
  auto read = [&] {
    if constexpr (std::is_same_v<Args, screen::SelectionOpenArgs>) return screen::SelectionOpenArgs::read(args);
    else return read_args<Args>(args);
  }();
  // Malformed arguments are reported as such, without waiting for the lock and in place of the
  // platform message.
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto locking = state_of(*engine).operation_lock().lock();
  auto guard = co_await std::move(locking);
  co_return std::unexpected(OpError::engine(std::string(message)));
}

// Cancelling is harmless when nothing is open, so a well-formed id gets cancelled false and not an
// error. No state is touched, hence no engine and no lock.
OpResult selection_cancel(const Value& args) {
  auto read = read_args<screen::SelectionIdArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  return reply(Value{{"cancelled", false}});
}

std::optional<std::pair<std::string, kavrel::records::ScreenRect>> foreground_game(const engine::Engine& engine) {
  ao::FrameShared& shared = *engine.auto_ocr();
  // The foreground memory is shared, so the look-up happens under its mutex. The result is
  // returned by value, and callers work on their copy after the lock is gone.
  std::lock_guard lock(shared.foreground_m);
  return shared.foreground.recent_overlapping(kavrel::ocr::ForegroundMemory::kWholeDesktop, shared.now(), kForegroundAge);
}

// "ocr.auto.preset": the chat preset of the game seen in front lately, placed for its window on
// the host display that the window overlaps most. The preset file and the host's displays are
// read on the blocking pool.
awaitable<OpResult> preset(std::shared_ptr<engine::Engine> engine) {
  const auto game = foreground_game(*engine);
  const auto presets = engine->auto_ocr()->presets;
  // No game seen lately and no preset store are both answered with null, before a worker is used.
  if (!game || !presets) co_return reply(Value(nullptr));
  // The worker gets its own copies of the store pointer and of the game with its rectangle, so it
  // does not depend on this coroutine's locals.
  auto looking = engine->runtime().spawn_blocking([presets, game = *game]() -> std::optional<screen::OcrPresetReply> {
    const kavrel::ocr::SharedScreenPreset found = presets->load(game.first);
    if (!found) return std::nullopt;
    const auto display = ao::display::window_display(host::ocr_host::current().monitors(), game.second);
    // The foreground memory gives a name and a rectangle but no window mode, so the mode is passed
    // as unknown. The index 0 is a mere filler when no display is found: preset_reply then leaves
    // both areas empty and does not use it.
    return ocr::preset_reply(*found, game.second, kavrel::ocr::screen_preset::kUnknownWindowMode,
                             display ? display->index : 0, display ? std::optional(display->bounds) : std::nullopt);
  });
  auto looked = co_await looking.async_join();
  if (!looked) co_return std::unexpected(OpError::engine(looked.error().message));
  // The worker succeeded but found no preset for this game, which is null like the cases above;
  // only a failed worker is an error.
  if (!*looked) co_return reply(Value(nullptr));
  co_return reply(**looked);
}

}  // namespace

// Checks run from general to specific: a foreign name, a missing engine, then unwanted arguments,
// so the branches below can rely on all three. args and name are held by reference and must
// outlive the awaited call.
awaitable<OpResult> handle(const Value& args, std::shared_ptr<engine::Engine> engine, std::string_view name) {
  if (!serves(kDomain, name)) co_return std::unexpected(OpError::unknown_op(name));
  if (!engine) co_return answer_not_installed(kDomain, name);
  // Done once for the listed names, which is why their branches never look at args. A new
  // operation without arguments must be added to kNoArgs to get this check.
  if (std::ranges::find(kNoArgs, name) != kNoArgs.end()) {
    if (auto refused = expect_no_args(args); !refused) co_return std::unexpected(std::move(refused.error()));
  }
  if (name == "ocr.auto.start") {
    OpResult result = co_await start(args, std::move(engine));
    co_return result;
  }
  if (name == "ocr.auto.stop") {
    OpResult result = co_await stop(args, std::move(engine));
    co_return result;
  }
  // Answered from a snapshot without the operation lock, so a client can read the state while a
  // start is still in progress.
  if (name == "ocr.auto.snapshot") co_return status_reply(state_of(*engine).snapshot());
  if (name == "ocr.auto.status") co_return status(*engine);
  if (name == "ocr.auto.monitors") {
    OpResult result = co_await monitors(std::move(engine));
    co_return result;
  }
  if (name == "ocr.auto.screen_previews") {
    OpResult result = co_await screen_previews(std::move(engine));
    co_return result;
  }
  if (name == "ocr.auto.foreground_game") {
    const auto game = foreground_game(*engine);
    co_return reply(game ? Value(game->first) : Value(nullptr));
  }
  if (name == "ocr.auto.preset") {
    OpResult result = co_await preset(std::move(engine));
    co_return result;
  }
  if (name == "ocr.auto.pause") {
    OpResult result = co_await pause(args, std::move(engine));
    co_return result;
  }
  if (name == "ocr.auto.resume") {
    OpResult result = co_await resume(args, std::move(engine));
    co_return result;
  }
  // This and the next two differ only in the argument type they parse and the message they refuse
  // with.
  if (name == "ocr.auto.selection_open") {
    OpResult result = co_await refuse_selection<screen::SelectionOpenArgs>(args, std::move(engine), kNoSelection);
    co_return result;
  }
  if (name == "ocr.auto.selection") {
    OpResult result = co_await refuse_selection<screen::SelectionIdArgs>(args, std::move(engine), kNoSelectionSnapshot);
    co_return result;
  }
  if (name == "ocr.auto.selection_commit") {
    OpResult result =
        co_await refuse_selection<screen::SelectionCommitArgs>(args, std::move(engine), kNoSelectionSnapshot);
    co_return result;
  }
  if (name == "ocr.auto.selection_cancel") co_return selection_cancel(args);
  // The selection capture is always empty here: nothing was read.
  if (name == "ocr.auto.selection_text") co_return reply(screen::SelectionTextReply{});
  // Reached by a name that has the right prefix but matches no branch above.
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::ocr_auto
