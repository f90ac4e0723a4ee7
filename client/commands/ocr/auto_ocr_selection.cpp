#include "client/commands/ocr/auto_ocr_selection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/commands/ocr/auto_ocr_commands.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/dispatch/registry.h"
#include "client/engine_client/engine_client.h"
#include "client/overlay/main_loop.h"
#include "client/overlay/ocr_output.h"
#include "client/overlay/placement.h"
#include "client/screen_capture/geometry.h"
#include "client/screen_capture/registry.h"
#include "core/contract/events.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"
#include "core/url/url.h"

namespace kavrel::commands::auto_ocr {
namespace {

using json::Value;

constexpr std::string_view kRegionLabel = "ocr-region";
constexpr std::string_view kNotFromSelector = "Screen selection must originate from the selector";
constexpr std::string_view kNoSelectionSnapshot = "Selection snapshot is unavailable";
constexpr std::string_view kSelectDisplayGone = "OCR display is no longer available; select it again";
constexpr std::string_view kAlreadyOpen = "An area selection is already open";
constexpr std::string_view kSelectionOpenOp = "ocr.auto.selection_open";
constexpr std::string_view kRegionSelected = events::kAutoOcrRegionSelected;
constexpr std::string_view kRegionCancelled = events::kAutoOcrRegionCancelled;
constexpr std::size_t kChatOcrMaxBytes = 1 << 20;

struct Slot {
  std::mutex m;
  std::shared_ptr<const SelectionServices> services;
  // Set while a selector opens, so that two openings never race each other.
  std::atomic<bool> opening{false};
  // Whether the selector hid the overlay (it shows it again when the selector is gone).
  bool overlay_hidden = false;
};
Slot& slot() {
  static Slot s;
  return s;
}
std::shared_ptr<const SelectionServices> selection_services() {
  std::lock_guard lock(slot().m);
  return slot().services;
}

std::shared_ptr<sc::AppOcrHost> host_of(const SelectionServices& s) { return s.host ? s.host : sc::auto_ocr::app_ocr_host(); }
sc::ScreenCapture& registry_of(const SelectionServices& s) {
  return s.registry ? *s.registry : sc::ScreenCapture::global();
}

std::string selection_unavailable(const Call& call) { return not_available_text(call.command(), service_name(Service::ScreenOcr)); }

Outcome selection_reply(const Value& value) {
  auto text = json::dump(value);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

bool is_unsigned_integer(const Value& v) {
  return v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0);
}

std::string join_error(const runtime::JoinError& e) {
  return e.message.empty() ? std::string(runtime::message(e.kind)) : e.message;
}

// Window work on the main loop, waited for (bounded).
template <class F>
std::expected<void, std::string> on_main(client::AppHandle& app, F body) {
  return client::overlay::run_on_main_and_wait<std::expected<void, std::string>>(app, std::move(body));
}

// The chat OCR settings saved with the last run, when they can be read.
std::optional<sc::SavedChatOcr> saved_chat_setup(const SelectionServices& s) {
  auto path = host_of(s)->chat_config_path();
  if (!path) return std::nullopt;
  auto text = fs::read_file(*path, kChatOcrMaxBytes);
  if (!text) return std::nullopt;
  auto saved = sc::auto_ocr::read_chat_ocr(*text);
  if (!saved) return std::nullopt;
  return std::move(*saved);
}

void show_overlay_again(const SelectionServices& s) {
  bool hidden = false;
  {
    std::lock_guard lock(slot().m);
    hidden = std::exchange(slot().overlay_hidden, false);
  }
  if (hidden && s.show_overlay) s.show_overlay();
}

// Continues screen translation after a selection (see after_selection).
boost::asio::awaitable<void> resume_after_selection(std::shared_ptr<const AutoOcrServices> services,
                                                    std::optional<sc::SelectorState> state, Selection selection) {
  auto* engine = services ? engine_of(*services) : nullptr;
  if (!engine) co_return;
  const AfterSelection next = after_selection(state, sc::auto_ocr::session_epoch(), selection);
  switch (next.kind) {
    case AfterSelection::Kind::nothing: co_return;
    case AfterSelection::Kind::resume: {
      const Value& config = next.config.get();
      if (services->arm_capture && config.contains("display") && !config["display"].is_null()) {
        auto display = json::from_value<ops::HostDisplay>(config["display"]);
        if (display) services->arm_capture(*display);
      }
      auto resuming = ops::call_op<Value>(*engine, "ocr.auto.resume", next.args.get());
      auto resumed = co_await std::move(resuming);
      if (!resumed) {
        KLOG_WARN("[Auto OCR] Resume after the selection failed: {}", resumed.error());
      } else {
        KLOG_INFO("[Auto OCR] Screen translation resumed after the selection");
      }
      co_return;
    }
    case AfterSelection::Kind::restart: {
      auto reading = ops::call_op<Value>(*engine, "ocr.auto.snapshot", Value::object());
      auto snapshot = co_await std::move(reading);
      if (!snapshot || !restart_allowed(*snapshot, next.version)) {
        KLOG_INFO("[Auto OCR] The paused session changed during the selection; not restarted");
        co_return;
      }
      auto starting = start_screen_translation(*services, next.config.get(), false, true);
      auto started = co_await std::move(starting);
      if (!started) {
        KLOG_WARN("[Auto OCR] Restart after the selection failed: {}", started.error());
      } else {
        KLOG_INFO("[Auto OCR] Screen translation restarted on display {} after the selection",
                  selection.display ? selection.display->index : 0);
      }
      co_return;
    }
  }
}

// Gives up the open selection `id` (nothing when another one is open) and resumes the paused run as it was.
boost::asio::awaitable<void> give_up(std::shared_ptr<const SelectionServices> s, std::string id) {
  auto frame = registry_of(*s).close_selection(id);
  auto state = host_of(*s)->take_selector(id);
  if (!frame && !state) co_return;
  show_overlay_again(*s);
  if (s->app) (void)s->app->emit_all(kRegionCancelled, Value{{"selectionId", id}}.dump());
  KLOG_INFO("[Auto OCR] Area selection cancelled");
  if (frame && frame->snapshot) co_return;
  // Named before the call: g++ 12 destroys temporaries in a coroutine call's arguments twice.
  const Selection given_up{};
  auto resuming = resume_after_selection(auto_ocr_services(), std::move(state), given_up);
  co_await std::move(resuming);
}

struct Opening {
  std::optional<std::uint64_t> monitor_index;  // none: the first display
  bool keep_running = false;
  bool snapshot = false;
};


// The application's own selector: freezes the display, pauses the run, opens "ocr-region".
boost::asio::awaitable<Outcome> open_selector(const Call& call, std::shared_ptr<const AutoOcrServices> services,
                                              Opening opening) {
  auto s = selection_services();
  if (!s || !s->app || !s->freeze) co_return std::unexpected(selection_unavailable(call));
  auto host = host_of(*s);
  auto& registry = registry_of(*s);
  auto* engine = engine_of(*services);

  if (slot().opening.exchange(true)) co_return std::unexpected(std::string(kAlreadyOpen));
  // Cleared when this opening ends, however it ends (the coroutine may resume on another thread).
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> opening_flag(
      &slot().opening, [](std::atomic<bool>* f) { f->store(false); });
  if (host->selector_open()) co_return std::unexpected(std::string(kAlreadyOpen));

  std::vector<ops::OcrMonitor> displays =
      services->physical_displays ? services->physical_displays() : std::vector<ops::OcrMonitor>{};
  sc::geometry::append_all_displays(displays);
  const auto chosen = std::ranges::find_if(displays, [&](const ops::OcrMonitor& m) {
    return opening.monitor_index ? m.index == *opening.monitor_index : !sc::geometry::is_all_displays(m);
  });
  if (chosen == displays.end()) co_return std::unexpected(std::string(kSelectDisplayGone));
  const ops::OcrMonitor display = *chosen;

  auto id = text::random_uuid_v4();
  if (!id) co_return std::unexpected(std::string("no selection id could be made"));
  host->open_selector(sc::SelectorState{*id, std::nullopt, sc::auto_ocr::session_epoch(), opening.keep_running});

  // The game in front names the area saved for it (a snapshot has no use for it).
  std::optional<std::string> game;
  if (!opening.snapshot && engine) {
    auto asking = ops::call_op<std::optional<std::string>>(*engine, "ocr.auto.foreground_game", Value::object());
    auto answer = co_await std::move(asking);
    if (answer) game = std::move(*answer);
  }

  // Reading and encoding a whole display is slow: never on the command's own thread.
  runtime::Runtime& rt = call.services().runtime ? *call.services().runtime : app_runtime();
  auto freezing = rt.spawn_blocking([s, id = *id, display, displays, snapshot = opening.snapshot, game] {
    return s->freeze(id, display, displays, snapshot, game);
  });
  auto joined = co_await freezing.async_join();
  std::expected<sc::FrozenFrame, std::string> frame =
      joined ? std::move(*joined) : std::unexpected(join_error(joined.error()));
  if (!frame) {
    (void)host->take_selector(*id);
    KLOG_WARN("[Auto OCR] The display could not be frozen for the selection: {}", frame.error());
    co_return std::unexpected(std::move(frame.error()));
  }
  registry.open_selection(std::move(*frame));

  // The run stops reading while the user selects; its configuration waits for the selection.
  if (!opening.snapshot && engine) {
    auto pausing = ops::call_op<Value>(*engine, "ocr.auto.pause", Value{{"reason", "selecting"}});
    auto paused = co_await std::move(pausing);
    if (!paused) {
      KLOG_WARN("[Auto OCR] Pause for the selection failed: {}", paused.error());
    } else if (paused->is_object() && paused->value("phase", "") == "selecting") {
      // Only a run that was running is kept: a stopped one must not be started by the selection.
      auto reading = ops::call_op<Value>(*engine, "ocr.auto.snapshot", Value::object());
      auto snapshot = co_await std::move(reading);
      if (snapshot) host->set_paused(*id, sc::Paused::from_snapshot(*snapshot));
    }
  }

  const bool hid_overlay = s->hide_overlay && s->hide_overlay();
  {
    std::lock_guard lock(slot().m);
    slot().overlay_hidden = slot().overlay_hidden || hid_overlay;
  }

  client::NewWindow window;
  window.label = std::string(kRegionLabel);
  window.url = region_page(display.index, *id);
  window.title = "Kavrel area selection";
  window.width = static_cast<int>(std::max<std::uint32_t>(display.bounds.width, 1));
  window.height = static_cast<int>(std::max<std::uint32_t>(display.bounds.height, 1));
  window.decorations = false;
  window.always_on_top = true;
  window.visible = false;  // shown once the page drew the frozen picture ("auto_ocr_show_region")
  window.content_protected = true;
  auto opened = on_main(*s->app, [&]() -> std::expected<void, std::string> {
    if (auto made = s->app->create_window(window); !made) return std::unexpected("Area selector: " + made.error());
    client::auto_ocr::WindowSurface surface(*s->app, std::string(kRegionLabel));
    if (auto placed = surface.place(display.bounds); !placed) return placed;
    // A window manager may keep a window off some edges; the page works on the display's own pixels anyway.
    if (auto at = surface.placed(); at && *at != display.bounds)
      KLOG_DEBUG("[Auto OCR] the area selector stands at {},{} {}x{} over display {}", at->x, at->y, at->width,
                 at->height, display.index);
    return {};
  });
  if (!opened) {
    KLOG_WARN("[Auto OCR] The area selector did not open: {}", opened.error());
    auto giving_up = give_up(s, *id);
    co_await std::move(giving_up);
    co_return std::unexpected(std::move(opened.error()));
  }
  KLOG_INFO("[Auto OCR] Area selection opened on display {}{}", display.index, opening.snapshot ? " (snapshot)" : "");
  co_return json_string(*id);
}

}  // namespace

void install_selection_services(SelectionServices services) {
  auto shared = std::make_shared<const SelectionServices>(std::move(services));
  // The chat area saved in an earlier session is the one screen translation reads when it starts
  // with the saved settings: the overlay's first place keeps off it too.
  if (auto saved = saved_chat_setup(*shared); saved && saved->config.region)
    client::overlay::set_area_read(client::overlay::AreaRead{*saved->config.region, saved->monitor.bounds});
  std::lock_guard lock(slot().m);
  slot().services = std::move(shared);
  slot().overlay_hidden = false;
}

void uninstall_selection_services() {
  std::lock_guard lock(slot().m);
  slot().services.reset();
  slot().overlay_hidden = false;
}

AfterSelection after_selection(const std::optional<sc::SelectorState>& state, std::uint64_t epoch,
                               const Selection& selection) {
  AfterSelection out;
  if (!state || !state->paused || !state->paused->config || state->session_epoch != epoch) return out;
  const Value& paused = *state->paused->config;
  if (!selection.display || state->keep_running) {
    out.kind = AfterSelection::Kind::resume;
    out.args = Value::object();
    out.config = paused;
    return out;
  }
  const auto& display = *selection.display;
  const auto index = paused.find("monitorIndex");
  if (index != paused.end() && is_unsigned_integer(*index) && index->get<std::uint64_t>() == display.index) {
    out.kind = AfterSelection::Kind::resume;
    out.args = Value{{"area", json::to_value(selection.area)}, {"monitor_index", display.index}};
    out.config = paused;
    return out;
  }
  Value config = paused;
  config["monitorIndex"] = display.index;
  config["region"] = json::to_value(selection.area);
  // The display and its capture are worked out again for the new display at the start.
  config.erase("display");
  out.kind = AfterSelection::Kind::restart;
  out.config = std::move(config);
  out.version = state->paused->version;
  return out;
}

bool restart_allowed(const Value& snapshot, std::uint64_t version) {
  if (!snapshot.is_object()) return false;
  const auto v = snapshot.find("version");
  if (v == snapshot.end() || !is_unsigned_integer(*v) || v->get<std::uint64_t>() != version) return false;
  const auto running = snapshot.find("running");
  return running == snapshot.end() || !(running->is_boolean() && running->get<bool>());
}

std::optional<std::string> selection_of_page(std::string_view page_path) {
  static const auto base = url::parse("kavrel-app://localhost/");
  if (!base) return std::nullopt;
  auto parsed = url::parse(page_path, &*base);
  if (!parsed || !parsed->query()) return std::nullopt;
  std::string_view query = *parsed->query();
  const auto decode = [](std::string_view part) {
    std::string plus(part);
    std::ranges::replace(plus, '+', ' ');
    return text::lossy_utf8(url::percent_decode(plus));
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string name = decode(piece.substr(0, eq));
    if (name != "selection") continue;
    return eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> window_selection_id(client::AppHandle& app, std::string_view label) {
  auto page = client::overlay::run_on_main_and_wait<std::expected<std::string, std::string>>(
      app, [&app, label = std::string(label)] { return app.page_path(label); });
  if (!page) return std::nullopt;
  return selection_of_page(*page);
}

std::string region_page(std::uint64_t monitor_index, std::string_view selection_id) {
  return "ocr-region?monitor=" + std::to_string(monitor_index) + "&selection=" + url::percent_encode(selection_id);
}

boost::asio::awaitable<Outcome> auto_ocr_select_region(Call& call) {
  auto index = call.arg<std::uint64_t>("monitorIndex");
  if (!index) co_return std::unexpected(std::move(index.error()));
  auto keep = call.optional_arg<bool>("keepRunningArea");
  if (!keep) co_return std::unexpected(std::move(keep.error()));
  const auto services = auto_ocr_services();
  if (!services || !engine_of(*services)) co_return std::unexpected(selection_unavailable(call));
  auto reading = engine_status(*services);
  auto status = co_await std::move(reading);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (host_frames_of(*services)) {
    const Opening opening{*index, keep->value_or(false), false};
    auto selecting = open_selector(call, services, opening);
    co_return co_await std::move(selecting);
  }
  Value args{{"purpose", "region"}, {"monitor_index", *index}, {"keep_running_area", keep->value_or(false)}};
  auto opening = ops::call_op<Value>(*engine_of(*services), std::string(kSelectionOpenOp), std::move(args));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return selection_reply(*opened);
}

boost::asio::awaitable<Outcome> ocr_snapshot_select(Call& call) {
  const auto services = auto_ocr_services();
  if (!services || !engine_of(*services)) co_return std::unexpected(selection_unavailable(call));
  if (host_frames_of(*services)) {
    const Opening opening{std::nullopt, false, true};
    auto selecting = open_selector(call, services, opening);
    co_return co_await std::move(selecting);
  }
  auto opening = ops::call_op<Value>(*engine_of(*services), std::string(kSelectionOpenOp), Value{{"purpose", "snapshot"}});
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return selection_reply(*opened);
}

boost::asio::awaitable<Outcome> auto_ocr_commit_region(Call& call) {
  auto index = call.arg<std::uint64_t>("monitorIndex");
  if (!index) co_return std::unexpected(std::move(index.error()));
  auto area = call.arg<ops::ScreenRect>("region");
  if (!area) co_return std::unexpected(std::move(area.error()));
  if (call.window_label() != kRegionLabel) co_return std::unexpected(std::string(kNotFromSelector));
  const auto services = auto_ocr_services();
  auto s = selection_services();
  if (!services || !engine_of(*services) || !s || !s->app) co_return std::unexpected(selection_unavailable(call));

  const auto id = window_selection_id(*s->app, kRegionLabel);
  KLOG_DEBUG("[Auto OCR] commit of selection {} on display {}", id.value_or("(none)"), *index);
  auto& registry = registry_of(*s);
  const auto frame = registry.open_frame();
  if (!id || !frame || frame->selection_id != *id) co_return std::unexpected(std::string(kNoSelectionSnapshot));
  if (auto checked = sc::frozen::check_selected_region(frame->display, *index, *area); !checked)
    co_return std::unexpected(std::move(checked.error()));

  (void)registry.close_selection(*id);
  auto state = host_of(*s)->take_selector(*id);
  registry.confirm(*frame, *index, *area);
  // The chat area is what screen translation reads from now on: the overlay, back once the selector
  // is gone, does not stand over it.
  if (!frame->snapshot) client::overlay::set_area_read(client::overlay::AreaRead{*area, frame->display.bounds});
  s->app->spawn_after(s->confirmed_for, [s, id = *id] { registry_of(*s).release_confirmed(id); });
  if (s->close_window)
    if (auto closed = on_main(*s->app, [&] { return s->close_window(kRegionLabel); }); !closed)
      KLOG_WARN("[Auto OCR] The area selector did not close: {}", closed.error());
  // The overlay comes back once the selector window is gone (on_selector_closed).
  const Value selected{{"selectionId", *id},
                       {"monitorIndex", *index},
                       {"region", json::to_value(*area)},
                       {"purpose", frame->snapshot ? "snapshot" : "region"}};
  (void)s->app->emit_all(kRegionSelected, selected.dump());
  KLOG_INFO("[Auto OCR] Area selected on display {}: {}x{}", *index, area->width, area->height);
  if (!frame->snapshot) {
    const Selection chosen{frame->display, *area};
    auto resuming = resume_after_selection(services, std::move(state), chosen);
    co_await std::move(resuming);
  }
  co_return reply_null();
}

std::expected<Value, std::string> region_background_for(std::string_view selection_id) {
  auto s = selection_services();
  if (!s) return std::unexpected(std::string(kNoSelectionSnapshot));
  const auto frame = registry_of(*s).open_frame();
  if (!frame || frame->selection_id != selection_id) return std::unexpected(std::string(kNoSelectionSnapshot));
  Value displays = Value::array();
  for (const auto& m : frame->monitors) displays.push_back(json::to_value(m));
  Value out{{"selectionId", frame->selection_id},
            {"imageDataUrl", frame->data_url},
            {"display", json::to_value(frame->display)},
            {"displays", std::move(displays)},
            {"gameKey", frame->foreground_game ? Value(*frame->foreground_game) : Value(nullptr)},
            {"purpose", frame->snapshot ? "snapshot" : "region"},
            {"savedRegion", nullptr}};
  // The area saved with the chat OCR settings is offered again when it was chosen on this display.
  if (!frame->snapshot) {
    if (auto saved = saved_chat_setup(*s);
        saved && saved->config.region && saved->config.monitor_index == frame->display.index)
      out["savedRegion"] = json::to_value(*saved->config.region);
  }
  return out;
}

std::expected<void, std::string> show_selector_window() {
  auto s = selection_services();
  if (!s || !s->app) return std::unexpected(std::string(kNoSelectionSnapshot));
  return on_main(*s->app, [&]() -> std::expected<void, std::string> {
    if (auto shown = s->app->show_window(kRegionLabel); !shown) return shown;
    return s->app->focus_window(kRegionLabel);
  });
}

void on_selector_closed() {
  auto s = selection_services();
  if (!s) return;
  const auto frame = registry_of(*s).open_frame();
  if (!frame) {
    show_overlay_again(*s);
    return;
  }
  runtime::Runtime& rt = app_runtime();
  rt.spawn(give_up(s, frame->selection_id)).detach();
}

}  // namespace kavrel::commands::auto_ocr
