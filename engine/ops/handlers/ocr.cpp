/*
 * Serves the screen-recognition operations: a name is matched to one coroutine, which parses its
 * arguments, asks the engine for models, frames or presets, and turns the outcome into a JSON
 * reply or an OpError. Runtime loading, capture and the display listing are handed to blocking
 * workers and awaited, so a failure can come from the worker itself or from the work it ran.
 * Absence is often an answer and not an error: missing models, an empty capture or an unknown
 * preset give false, an empty preview or null.
 */
#include "engine/ops/handlers/ocr.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/ocr/sender_prefix.h"
#include "core/runtime/blocking.h"
#include "core/text/white_space.h"
#include "engine/engine.h"
#include "engine/ocr/frame/screen_preset.h"
#include "engine/ocr/service/service.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/handler.h"
#include "engine/resources/resource_acquire.h"
#include "engine/host/ocr_host.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/resource_manager_core.h"
#include "platform/paths/paths.h"

namespace kavrel::ops::ocr {

namespace {

namespace ko = kavrel::ocr;
using boost::asio::awaitable;

constexpr Domain kDomain{"ocr.", "ocr.auto.", "screen OCR"};
// Counted in bytes after trimming: a name of 260 bytes passes and one of 261 is refused, so a
// non-ASCII name reaches the limit with fewer characters.
constexpr std::size_t kMaxGameBytes = 260;

// Answers both a missing engine and an engine without an OCR service, so the caller gets the same
// error for either.
OpResult not_built(std::string_view name) { return std::unexpected(service_not_installed(name, kDomain.service)); }

// ---- "ocr.catalog" ----

awaitable<OpResult> catalog(const json::Value& args, std::shared_ptr<engine::Engine> engine) {
  auto read = read_args<screen::CatalogArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A failed download is no error here: ensure_models gives none, and the reply says available
  // false with a null base_dir.
  const auto models = co_await ensure_models(*engine, read->download);
  json::Value out = json::Value::object();
  out["available"] = models.has_value();
  out["base_dir"] = models ? json::Value(models->model_dir.string()) : json::Value();
  const auto& service = engine->ocr_service();
  // Independent of "available": models can be installed but not yet in memory, and an engine
  // without an OCR service reports false.
  out["loaded"] = service && service->is_loaded();
  co_return reply(std::move(out));
}

// ---- "ocr.preload" ----

awaitable<OpResult> preload(std::shared_ptr<engine::Engine> engine, std::string_view name) {
  auto service = engine->ocr_service();
  if (!service) co_return not_built(name);
  // Comes before the early returns below, so it also runs when the models are already loaded or
  // are not installed.
  ko::OcrService::ensure_idle_eviction(service);
  if (service->is_loaded()) co_return reply(json::Value(true));
  // Preloading never downloads: with false passed, a machine without the models gets the reply
  // false.
  auto models = co_await ensure_models(*engine, false);
  if (!models) co_return reply(json::Value(false));
  // Runs on another thread, so it holds its own copies of the service pointer and the folder. The
  // ONNX Runtime must be ready before the service loads a model; its error text is returned
  // unchanged.
  auto work = [service, dir = models->model_dir]() -> std::expected<void, std::string> {
    if (auto ready = prepare_runtime(); !ready) return ready;
    return service->preload(dir);
  };
  auto loaded = co_await runtime::run_blocking(engine->runtime(), std::move(work));
  // The outer result tells whether the worker ran, the inner one whether the runtime and the
  // models loaded; both must be checked before answering true.
  if (!loaded) co_return std::unexpected(OpError::engine("OCR preload task failed: " + loaded.error().message));
  if (!*loaded) co_return std::unexpected(OpError::engine(std::move(loaded->error())));
  co_return reply(json::Value(true));
}

// ---- "ocr.recognize_area" ----

awaitable<OpResult> recognize_area(const json::Value& args, std::shared_ptr<engine::Engine> engine) {
  auto read = read_args<screen::RecognizeAreaArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Trimming serves the check only: the id goes on to the capture as given, outer spaces included.
  if (text::trim_white_space(read->selection_id).empty())
    co_return std::unexpected(OpError::invalid_args("selection_id must not be empty"));
  if (auto refused = read->area.validate()) co_return std::unexpected(OpError::invalid_args(std::move(*refused)));
  auto source = engine->frame_source();
  if (!source)
    co_return std::unexpected(OpError::engine(
        "ocr.recognize_area reads the host's frames: create the engine with frame_source \"host\""));
  auto work = [source, id = read->selection_id, area = read->area] {
    return ko::host_frames::capture_area_once(*source, id, area);
  };
  auto captured = co_await runtime::run_blocking(engine->runtime(), std::move(work));
  if (!captured) co_return std::unexpected(OpError::engine("OCR capture task failed: " + captured.error().message));
  // The capture may yield no image, which is answered with an empty preview and not an error.
  if (!*captured) co_return reply(screen::SelectionTextReply{});
  auto preview = co_await ocr_auto::recognize_task(std::move(**captured), engine);
  if (!preview) co_return std::unexpected(std::move(preview.error()));
  co_return reply(*preview);
}

// ---- "ocr.preset_for" ----

// The handling table as JSON: each key once, in the file's order of first appearance.
json::Value handling_json(const std::vector<std::pair<std::string, resources::packs::HandlingValue>>& handling) {
  const auto scalar = [](const resources::packs::HandlingScalar& s) {
    return std::visit([](const auto& v) { return json::Value(v); }, s);
  };
  json::Value out = json::Value::object();
  for (const auto& [key, value] : handling) {
    // A value is one scalar or a list, and the shape is kept: a list holding one item stays an
    // array.
    if (const auto* one = std::get_if<resources::packs::HandlingScalar>(&value)) {
      out[key] = scalar(*one);
    } else {
      json::Value list = json::Value::array();
      for (const auto& s : std::get<std::vector<resources::packs::HandlingScalar>>(value)) list.push_back(scalar(s));
      out[key] = std::move(list);
    }
  }
  return out;
}

// Translates the host's enum into the numbers pick_region compares. A value outside the three
// cases leaves the switch and counts as unknown.
std::uint8_t window_mode_of(HostWindowMode mode) {
  switch (mode) {
    case HostWindowMode::Windowed: return ko::screen_preset::kWindowed;
    case HostWindowMode::Borderless: return ko::screen_preset::kBorderless;
    case HostWindowMode::Fullscreen: return ko::screen_preset::kFullscreen;
  }
  return ko::screen_preset::kUnknownWindowMode;
}

// The packs folder of the engine's resource manager; before "resource.initialize", the one the
// manager will use (the process's data folder); none without a home folder.
awaitable<std::optional<std::filesystem::path>> packs_folder(const engine::Engine& engine) {
  {
    // The inner block releases the slot's lock before the fallback folders are worked out. Both
    // the manager and its core must exist for its folder to be used.
    auto slot = co_await engine.resource_slot()->lock();
    if (*slot && (*slot)->core) co_return (*slot)->core->data_dir();
  }
  const auto folders = resources::manager_folders(platform::PathEnv::from_process());
  if (!folders.kavrel_dir) co_return std::nullopt;
  co_return resources::packs::packs_folder(folders.kavrel_dir->parent_path());
}

// The bounds of the window's display: as given, else the host's display of that index (asked on
// a blocking worker), else the window itself.
awaitable<ScreenRect> display_of(const engine::Engine& engine, const PresetWindow& window) {
  if (window.monitor_bounds) co_return *window.monitor_bounds;
  auto ask = [] { return host::ocr_host::current().monitors(); };
  auto displays = co_await runtime::run_blocking(engine.runtime(), std::move(ask));
  // A failed listing is not reported: like an index the host does not list, it ends in the
  // fallback to the window's own rectangle.
  if (displays) {
    for (const auto& d : *displays) {
      if (d.index == window.monitor_index) co_return d.bounds;
    }
  }
  co_return window.rect;
}

awaitable<OpResult> preset_for(const json::Value& args, std::shared_ptr<engine::Engine> engine) {
  auto read = read_args<screen::PresetForArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // A view into read->game; it stays valid across the awaits because read lives in the coroutine
  // frame.
  const std::string_view game = text::trim_white_space(read->game);
  if (game.empty() || game.size() > kMaxGameBytes)
    co_return std::unexpected(OpError::invalid_args("game must name the game in front"));
  const PresetWindow& window = read->window;
  if (auto refused = window.rect.validate()) co_return std::unexpected(OpError::invalid_args(std::move(*refused)));

  // Built for each request, so a data folder that changes with "resource.initialize" is picked up
  // by the next call.
  ko::ScreenPresets presets(co_await packs_folder(*engine));
  const ko::SharedScreenPreset preset = presets.load(game);
  if (!preset) co_return reply(json::Value());
  // Asked only once a preset is found, which spares the worker trip for games without one.
  const ScreenRect display = co_await display_of(*engine, window);
  co_return reply(preset_reply(*preset, window.rect, window_mode_of(window.mode), window.monitor_index, display));
}

}  // namespace

// Also used by the automatic OCR handler, which may have no display to give: both areas are then
// empty while the remaining fields are still filled.
screen::OcrPresetReply preset_reply(const kavrel::ocr::ScreenPreset& preset, const ScreenRect& window,
                                    std::uint8_t window_mode, std::size_t monitor_index,
                                    const std::optional<ScreenRect>& display) {
  const auto area = [&](std::uint8_t mode) -> std::optional<screen::PresetArea> {
    if (!display) return std::nullopt;
    auto rect = ko::screen_preset::pick_region(preset.regions, mode, window, window_mode, *display);
    if (!rect) return std::nullopt;
    return screen::PresetArea{monitor_index, *rect};
  };
  screen::OcrPresetReply out;
  out.game = preset.game;
  out.chat_area = area(ko::screen_preset::kChatArea);
  out.screen_area = area(ko::screen_preset::kScreenArea);
  out.upscale = preset.upscale;
  out.invert = preset.invert;
  out.has_chat_grammar = preset.grammar != nullptr;
  out.handling = handling_json(preset.handling);
  return out;
}

namespace {

// ---- "ocr.redaction_prefix" ----

OpResult redaction_prefix(const json::Value& args) {
  auto read = read_args<screen::RedactionPrefixArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // Text without such a prefix is a normal case and gives null; only unreadable arguments are an
  // error.
  const auto prefix = ko::sender_prefix::redaction_prefix(read->text);
  if (!prefix) return reply(json::Value());
  json::Value out = json::Value::object();
  out["end"] = prefix->end;
  out["names"] = prefix->names;
  return reply(std::move(out));
}

}  // namespace

// The order of checks matters: "ocr.redaction_prefix" needs nothing but its text, so it is
// answered before the engine is required. args and name are not copied and must outlive the
// awaited call.
awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine, std::string_view name) {
  if (!serves(kDomain, name)) co_return std::unexpected(OpError::unknown_op(name));
  if (name == "ocr.redaction_prefix") co_return redaction_prefix(args);
  if (!engine) co_return not_built(name);
  // Remains the answer for a name that has the right prefix but matches no branch below.
  OpResult result = std::unexpected(OpError::unknown_op(name));
  if (name == "ocr.recognize_translate") {
    result = co_await recognize_translate(args, std::move(engine));
  } else if (name == "ocr.preset_for") {
    result = co_await preset_for(args, std::move(engine));
  } else if (name == "ocr.recognize_area") {
    result = co_await recognize_area(args, std::move(engine));
  } else if (name == "ocr.catalog") {
    result = co_await catalog(args, std::move(engine));
  } else if (name == "ocr.preload") {
    result = co_await preload(std::move(engine), name);
  }
  co_return result;
}

}  // namespace kavrel::ops::ocr
