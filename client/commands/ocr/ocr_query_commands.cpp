#include "client/commands/ocr/ocr_query_commands.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/ocr/auto_ocr_commands.h"
#include "client/commands/ocr/auto_ocr_selection.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/registry.h"
#include "client/engine_client/engine_client.h"
#include "client/engine_client/op_errors.h"
#include "client/screen_capture/geometry.h"
#include "client/screen_capture/registry.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace kavrel::commands::auto_ocr {
namespace {

using json::Value;
namespace sc = client::screen_capture;

constexpr std::string_view kSelectionTextOp = "ocr.auto.selection_text";
constexpr std::string_view kNotAScreenSelector = "Not a screen selector";
constexpr std::string_view kSnapshotUnavailable = "Selection snapshot is unavailable";
constexpr std::string_view kNoConfirmedArea = "no area was just confirmed";
constexpr std::string_view kRecognizeAreaOp = "ocr.recognize_area";

struct QuerySlot {
  std::mutex m;
  std::shared_ptr<const QueryServices> services;
};
QuerySlot& query_slot() {
  static QuerySlot slot;
  return slot;
}
std::shared_ptr<const QueryServices> query_services() {
  std::lock_guard lock(query_slot().m);
  return query_slot().services;
}

sc::ScreenCapture& registry_of(const QueryServices* services) {
  return services && services->registry ? *services->registry : sc::ScreenCapture::global();
}

// The screen-translation services' engine and frame choice, taken once per call.
struct Engine {
  std::shared_ptr<const AutoOcrServices> services;
  client::engine_client::EngineOps* ops = nullptr;
  bool host_frames = false;
};

std::expected<Engine, std::string> engine_for(const Call& call) {
  Engine out;
  out.services = auto_ocr_services();
  if (out.services) {
    out.ops = engine_of(*out.services);
    out.host_frames = host_frames_of(*out.services);
  }
  if (!out.ops) return std::unexpected(not_available_text(call.command(), service_name(Service::ScreenOcr)));
  return out;
}

Outcome written(const Value& value) {
  auto text = json::dump(value);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

template <class T>
boost::asio::awaitable<std::expected<T, std::string>> ask(const Engine& engine, std::string_view op) {
  auto calling = ops::call_op<T>(*engine.ops, std::string(op), Value::object());
  co_return co_await std::move(calling);
}

// The engine's reply to `op` with {}, passed on as it came.
boost::asio::awaitable<Outcome> pass_on(const Call& call, std::string_view op) {
  auto engine = engine_for(call);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto reply = co_await ask<Value>(*engine, op);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return written(*reply);
}

std::vector<ops::OcrMonitor> physical_of(const Engine& engine) {
  return engine.services->physical_displays ? engine.services->physical_displays() : std::vector<ops::OcrMonitor>{};
}

std::expected<std::vector<std::string>, std::string> lines_of(const Value& lines) {
  if (!lines.is_array()) return std::unexpected(ops::detail::wrong_kind(lines, "a sequence"));
  std::vector<std::string> out;
  for (const Value& line : lines) {
    if (!line.is_string()) return std::unexpected(ops::detail::wrong_kind(line, "a string"));
    out.push_back(line.get<std::string>());
  }
  return out;
}

// {"available", "lineCount" (or "line_count"; default 0), "lines" (default none)} or the three values as an
// array in this order; none for any other shape.
std::optional<AreaTextCheck> read_area_text(const Value& reply) {
  // Any integer from 0 to the 32-bit limit (a value built in code may hold a signed one).
  const auto count_of = [](const Value& v) -> std::optional<std::uint32_t> {
    const bool ok = v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) &&
                    v.get<std::uint64_t>() <= UINT32_MAX;
    if (!ok) return std::nullopt;
    return v.get<std::uint32_t>();
  };
  AreaTextCheck check;
  const Value* available = nullptr;
  const Value* count = nullptr;
  const Value* lines = nullptr;
  if (reply.is_array()) {
    if (reply.empty() || reply.size() > 3) return std::nullopt;
    available = &reply[0];
    if (reply.size() > 1) count = &reply[1];
    if (reply.size() > 2) lines = &reply[2];
  } else if (reply.is_object()) {
    const auto a = reply.find("available");
    if (a == reply.end()) return std::nullopt;
    available = &*a;
    const auto camel = reply.find("lineCount");
    const auto snake = reply.find("line_count");
    if (camel != reply.end() && snake != reply.end()) return std::nullopt;  // the same field twice
    if (camel != reply.end()) count = &*camel;
    if (snake != reply.end()) count = &*snake;
    if (const auto l = reply.find("lines"); l != reply.end()) lines = &*l;
  } else {
    return std::nullopt;
  }
  if (!available->is_boolean()) return std::nullopt;
  check.available = available->get<bool>();
  if (count) {
    auto n = count_of(*count);
    if (!n) return std::nullopt;
    check.line_count = *n;
  }
  if (lines) {
    auto read = lines_of(*lines);
    if (!read) return std::nullopt;
    check.lines = std::move(*read);
  }
  return check;
}

}  // namespace

void install_query_services(QueryServices services) {
  auto shared = std::make_shared<const QueryServices>(std::move(services));
  std::lock_guard lock(query_slot().m);
  query_slot().services = std::move(shared);
}

void uninstall_query_services() {
  std::lock_guard lock(query_slot().m);
  query_slot().services.reset();
}

std::expected<AreaTextCheck, std::string> area_text_check(std::expected<Value, std::string> outcome) {
  if (!outcome) {
    KLOG_DEBUG("[Auto OCR] area text check unavailable: {}", outcome.error());
    return AreaTextCheck{};
  }
  auto read = read_area_text(*outcome);
  // An answer of another shape says nothing about the area: no text.
  return read.value_or(AreaTextCheck{});
}

Value to_json(const AreaTextCheck& check) {
  return Value{{"available", check.available}, {"lines", check.lines}, {"lineCount", check.line_count}};
}

boost::asio::awaitable<Outcome> auto_ocr_monitors(Call& call) {
  auto engine = engine_for(call);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  if (!engine->host_frames) co_return co_await pass_on(call, "ocr.auto.monitors");
  auto displays = physical_of(*engine);
  sc::geometry::append_all_displays(displays);
  Value out = Value::array();
  for (const auto& display : displays) out.push_back(json::to_value(display));
  co_return written(out);
}

boost::asio::awaitable<Outcome> auto_ocr_screen_previews(Call& call) {
  auto engine = engine_for(call);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  if (!engine->host_frames) co_return co_await pass_on(call, "ocr.auto.screen_previews");
  const auto query = query_services();
  if (!query || !query->screen_previews)
    co_return std::unexpected(not_available_text(call.command(), service_name(Service::ScreenOcr)));
  // Reading and scaling every display is slow: it never runs on the command's own thread.
  runtime::Runtime& rt = call.services().runtime ? *call.services().runtime : app_runtime();
  auto building = rt.spawn_blocking([query, engine = *engine] {
    Value out = Value::array();
    for (const auto& preview : query->screen_previews(physical_of(engine))) out.push_back(json::to_value(preview));
    return out;
  });
  auto joined = co_await building.async_join();
  if (!joined)
    co_return std::unexpected(joined.error().message.empty() ? std::string(runtime::message(joined.error().kind))
                                                             : std::move(joined.error().message));
  co_return written(*joined);
}

boost::asio::awaitable<Outcome> auto_ocr_snapshot(Call& call) { co_return co_await pass_on(call, "ocr.auto.snapshot"); }

boost::asio::awaitable<Outcome> auto_ocr_area_text(Call& call) {
  auto engine = engine_for(call);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  std::expected<Value, std::string> outcome;
  if (engine->host_frames) {
    // The engine reads the area just confirmed from its frozen cut, which the capture answer serves.
    const auto query = query_services();
    auto& registry = registry_of(query.get());
    const auto confirmed = registry.take_confirmed_area();
    if (!confirmed) {
      outcome = std::unexpected(std::string(kNoConfirmedArea));
    } else {
      const Value args{{"selection_id", confirmed->selection_id},
                       {"monitor_index", confirmed->monitor_index},
                       {"area", json::to_value(confirmed->area)}};
      auto result = co_await engine->ops->call(std::string(kRecognizeAreaOp), args);
      if (result) {
        outcome = std::move(*result);
      } else {
        outcome = std::unexpected(ops::to_cmd_error(result.error()));
      }
      registry.release_confirmed(confirmed->selection_id);
    }
  } else {
    // The engine's own error reaches the check, not a command error.
    auto result = co_await engine->ops->call(std::string(kSelectionTextOp), Value::object());
    if (result) {
      outcome = std::move(*result);
    } else {
      outcome = std::unexpected(ops::to_cmd_error(result.error()));
    }
  }
  auto check = area_text_check(std::move(outcome));
  if (!check) co_return std::unexpected(std::move(check.error()));
  co_return written(to_json(*check));
}

boost::asio::awaitable<Outcome> auto_ocr_region_background(Call& call) {
  // The sender is checked before anything else; only the area-selection window gets its frozen picture.
  if (call.window_label() != kRegionWindow) co_return std::unexpected(std::string(kNotAScreenSelector));
  auto selection = call.arg<std::string>("selectionId");
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  auto engine = engine_for(call);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  if (!engine->host_frames) {
    // The engine's own selection: its picture, as it answers.
    auto calling = ops::call_op<Value>(*engine->ops, "ocr.auto.selection", Value{{"selection_id", *selection}});
    auto reply = co_await std::move(calling);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return written(*reply);
  }
  auto background = region_background_for(*selection);
  if (!background) co_return std::unexpected(std::move(background.error()));
  co_return written(*background);
}

boost::asio::awaitable<Outcome> auto_ocr_show_region(Call& call) {
  auto selection = call.arg<std::string>("selectionId");
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  auto engine = engine_for(call);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  bool current = false;
  if (engine->host_frames) {
    const auto query = query_services();
    const auto frame = registry_of(query.get()).open_frame();
    current = frame && frame->selection_id == *selection;
  } else {
    auto status = co_await engine_status(*engine->services);
    if (!status) co_return std::unexpected(std::move(status.error()));
    current = status->selection && status->selection->selection_id == *selection;
  }
  if (!current || call.window_label() != kRegionWindow) co_return std::unexpected(std::string(kSnapshotUnavailable));
  if (auto shown = show_selector_window(); !shown) co_return std::unexpected(std::move(shown.error()));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> auto_ocr_foreground_game(Call& call) {
  auto engine = engine_for(call);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto game = co_await ask<std::optional<std::string>>(*engine, "ocr.auto.foreground_game");
  if (!game) co_return std::unexpected(std::move(game.error()));
  co_return written(*game ? Value(**game) : Value(nullptr));
}

}  // namespace kavrel::commands::auto_ocr

namespace kavrel::commands::ocr {

boost::asio::awaitable<Outcome> ocr_preload(Call& call) {
  auto engine = auto_ocr::engine_for(call);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto loaded = co_await auto_ocr::ask<bool>(*engine, "ocr.preload");
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return reply_bool(*loaded);
}

}  // namespace kavrel::commands::ocr
