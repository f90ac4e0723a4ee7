#include "client/webview_host/plugin_calls.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <expected>
#include <memory>
#include <type_traits>
#include <variant>

#include "client/context/access_policy.h"
#include "core/json/io.h"
#include "platform/shell/opener/opener.h"
#include "platform/shell/process/process_control.h"

namespace kavrel::client {

namespace shell = platform::shell;

namespace {

using Value = json::Value;
// The answer as JSON text, or the error text.
using Outcome = std::expected<std::string, std::string>;

constexpr std::string_view kPrefix = "plugin:";

// One call as a command body sees it: its arguments and the services.
struct Call {
  std::string_view command;  // the name after "|": "show"
  const Value& args;
  shell::Host& host;
  const PluginServices& services;
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

const Value* find(const Call& c, std::string_view key) {
  if (!c.args.is_object()) return nullptr;
  auto it = c.args.find(key);
  return it == c.args.end() || it->is_null() ? nullptr : &*it;
}

std::expected<std::string, std::string> string_arg(const Call& c, std::string_view key) {
  const Value* v = find(c, key);
  if (!v)
    return std::unexpected(
        invalid_args(key, c.command, "command " + std::string(c.command) + " missing required key " + std::string(key)));
  if (!v->is_string())
    return std::unexpected(invalid_args(key, c.command, "invalid type: " + std::string(v->type_name()) +
                                                            ", expected a string"));
  return v->get<std::string>();
}

std::expected<int, std::string> int_arg(const Call& c, std::string_view key) {
  const Value* v = find(c, key);
  if (!v)
    return std::unexpected(
        invalid_args(key, c.command, "command " + std::string(c.command) + " missing required key " + std::string(key)));
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX))
    return static_cast<int>(v->get<std::uint64_t>());
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= INT_MIN &&
      v->get<std::int64_t>() <= INT_MAX)
    return static_cast<int>(v->get<std::int64_t>());
  if (v->is_number_integer()) return std::unexpected(invalid_args(key, c.command, "integer out of range"));
  return std::unexpected(
      invalid_args(key, c.command, "invalid type: " + std::string(v->type_name()) + ", expected an integer"));
}

std::string host_error_text(const shell::HostError& e, std::string_view label) {
  if (e.kind == shell::HostError::Kind::WindowNotFound) return "window not found: " + std::string(label);
  return e.message;
}

Outcome answer(const Value& v) {
  auto text = json::dump(v);
  if (!text) return std::unexpected(std::string("the answer is not valid JSON text"));
  return std::move(*text);
}

// A window operation on the window named by "label".
template <class Op>
Outcome on_window(const Call& c, Op op) {
  auto label = string_arg(c, "label");
  if (!label) return std::unexpected(label.error());
  auto done = op(c.host, *label);
  if (!done) return std::unexpected(host_error_text(done.error(), *label));
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    return std::string("null");
  } else if constexpr (std::is_same_v<typename decltype(done)::value_type, bool>) {
    return std::string(*done ? "true" : "false");
  } else if constexpr (std::is_same_v<typename decltype(done)::value_type, shell::Position>) {
    return answer(Value{{"x", done->x}, {"y", done->y}});
  } else {
    return answer(Value{{"width", done->width}, {"height", done->height}});
  }
}

Outcome set_position(const Call& c) {
  auto label = string_arg(c, "label");
  if (!label) return std::unexpected(label.error());
  auto x = int_arg(c, "x");
  if (!x) return std::unexpected(x.error());
  auto y = int_arg(c, "y");
  if (!y) return std::unexpected(y.error());
  auto done = c.host.set_position(*label, {*x, *y});
  if (!done) return std::unexpected(host_error_text(done.error(), *label));
  return std::string("null");
}

Outcome set_size(const Call& c) {
  auto label = string_arg(c, "label");
  if (!label) return std::unexpected(label.error());
  auto width = int_arg(c, "width");
  if (!width) return std::unexpected(width.error());
  auto height = int_arg(c, "height");
  if (!height) return std::unexpected(height.error());
  auto done = c.host.set_size(*label, {*width, *height});
  if (!done) return std::unexpected(host_error_text(done.error(), *label));
  return std::string("null");
}

Outcome all_windows(const Call& c) {
  Value labels = Value::array();
  for (const std::string& label : c.host.window_labels()) labels.push_back(label);
  return answer(labels);
}

Outcome monitors(const Call& c) {
  auto found = c.host.monitors();
  if (!found) return std::unexpected(found.error().message);
  Value out = Value::array();
  for (const shell::Monitor& m : *found) {
    out.push_back(Value{{"name", m.name},
                        {"position", {{"x", m.position.x}, {"y", m.position.y}}},
                        {"size", {{"width", m.size.width}, {"height", m.size.height}}},
                        {"scaleFactor", m.scale_factor}});
  }
  return answer(out);
}

// The event name, checked; and the payload as JSON text ("null" when none).
std::expected<std::pair<std::string, std::string>, std::string> event_args(const Call& c) {
  auto name = string_arg(c, "event");
  if (!name) return std::unexpected(name.error());
  if (!shell::valid_event_name(*name))
    return std::unexpected(invalid_args(
        "event", c.command, "event names may hold only letters, digits and the characters -, /, : and _"));
  const Value* payload = find(c, "payload");
  if (!payload) return std::pair{std::move(*name), std::string("null")};
  auto text = json::dump(*payload);
  if (!text) return std::unexpected(invalid_args("payload", c.command, "not valid JSON text"));
  return std::pair{std::move(*name), std::move(*text)};
}

Outcome emit(const Call& c) {
  auto event = event_args(c);
  if (!event) return std::unexpected(event.error());
  auto sent = c.host.emit(event->first, event->second);
  if (!sent) return std::unexpected(sent.error().message);
  return std::string("null");
}

Outcome emit_to(const Call& c) {
  auto label = string_arg(c, "label");
  if (!label) return std::unexpected(label.error());
  auto event = event_args(c);
  if (!event) return std::unexpected(event.error());
  auto sent = c.host.emit_to(*label, event->first, event->second);
  if (!sent) return std::unexpected(sent.error().message);
  return std::string("null");
}

// The user drags the window from here on: whoever follows the windows' places is told.
Outcome start_dragging(const Call& c) {
  return on_window(c, [&c](shell::Host& h, const std::string& label) {
    auto done = h.start_dragging(label);
    if (done && c.services.dragged) c.services.dragged(label);
    return done;
  });
}

Outcome version(const Call& c) { return answer(Value(c.services.version)); }

Outcome process_exit(const Call& c) {
  if (!c.services.process) return std::unexpected(std::string("process control is not available"));
  auto code = int_arg(c, "code");
  if (!code) return std::unexpected(code.error());
  c.services.process->exit(*code);
  return std::string("null");
}

Outcome process_restart(const Call& c) {
  if (!c.services.process) return std::unexpected(std::string("process control is not available"));
  c.services.process->restart();
  return std::string("null");
}

Outcome open(const Call& c) {
  if (!c.services.opener) return std::unexpected(std::string("opening addresses is not available"));
  auto path = string_arg(c, "path");
  if (!path) return std::unexpected(path.error());
  auto opened = c.services.opener->open_url(*path);
  if (!opened) return std::unexpected(opened.error().message);
  return std::string("null");
}

using Body = Outcome (*)(const Call&);

struct Command {
  std::string_view plugin;
  std::string_view name;
  Body body;
};

#define KAVREL_WINDOW_OP(call) \
  [](const Call& c) { return on_window(c, [](shell::Host& h, const std::string& l) { return h.call(l); }); }

const Command kCommands[] = {
    {"window", "show", KAVREL_WINDOW_OP(show)},
    {"window", "hide", KAVREL_WINDOW_OP(hide)},
    {"window", "minimize", KAVREL_WINDOW_OP(minimize)},
    {"window", "unminimize", KAVREL_WINDOW_OP(unminimize)},
    {"window", "maximize", KAVREL_WINDOW_OP(maximize)},
    {"window", "unmaximize", KAVREL_WINDOW_OP(unmaximize)},
    {"window", "set_focus", KAVREL_WINDOW_OP(focus)},
    {"window", "start_dragging", start_dragging},
    {"window", "close", KAVREL_WINDOW_OP(close)},
    {"window", "is_maximized", KAVREL_WINDOW_OP(is_maximized)},
    {"window", "is_visible", KAVREL_WINDOW_OP(is_visible)},
    {"window", "outer_position", KAVREL_WINDOW_OP(outer_position)},
    {"window", "outer_size", KAVREL_WINDOW_OP(outer_size)},
    {"window", "set_position", set_position},
    {"window", "set_size", set_size},
    {"window", "get_all_windows", all_windows},
    {"window", "available_monitors", monitors},
    {"event", "emit", emit},
    {"event", "emit_to", emit_to},
    {"app", "version", version},
    {"process", "exit", process_exit},
    {"process", "restart", process_restart},
    {"shell", "open", open},
};

#undef KAVREL_WINDOW_OP

}  // namespace

bool is_plugin_call(std::string_view name) noexcept { return name.starts_with(kPrefix); }

PluginCalls::PluginCalls(shell::Host& host, PluginServices services) : host_(host), services_(std::move(services)) {}

void PluginCalls::dispatch(shell::Invocation call) const {
  const context::Origin local{true, {}};
  auto screened = services_.policy->screen(call.name, call.window, call.window, local);
  if (const auto* refused = std::get_if<context::RejectedCall>(&screened)) {
    call.reply.reject_message(refused->message);
    return;
  }
  const auto* admitted = std::get_if<context::PluginCall>(&screened);
  if (!admitted) {
    call.reply.reject_message("Command " + call.name + " not found");
    return;
  }
  const Command* command = nullptr;
  bool plugin_known = false;
  for (const Command& c : kCommands) {
    if (c.plugin != admitted->plugin) continue;
    plugin_known = true;
    if (c.name == admitted->command) command = &c;
  }
  if (!command) {
    call.reply.reject_message(plugin_known ? "Command " + admitted->command + " not found"
                                           : "plugin " + admitted->plugin + " not found");
    return;
  }
  auto args = json::parse(call.payload.empty() ? std::string_view("{}") : std::string_view(call.payload));
  if (!args) {
    call.reply.reject_message("invalid args for command `" + admitted->command + "`: the arguments are not JSON");
    return;
  }
  // Window operations belong to the main thread.
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  host_.post([this, body = command->body, name = command->name, args = std::move(*args), reply] {
    const Outcome out = body(Call{name, args, host_, services_});
    if (out) {
      reply->resolve(*out);
    } else {
      reply->reject_message(out.error());
    }
  });
}

}  // namespace kavrel::client
