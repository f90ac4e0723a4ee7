#include "client/commands/windows/hotkey_commands.h"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/hotkeys/hotkey_manager.h"
#include "core/json/record.h"

namespace kavrel::commands::hotkeys {

namespace detail {

// The argument of "apply_hotkeys", read through the record layer so that a
// malformed list answers with its texts.
struct ApplyArgs {
  std::vector<client::hotkeys::HotkeyBinding> bindings;
};

}  // namespace detail

}  // namespace kavrel::commands::hotkeys

KAVREL_JSON_DECLARE(kavrel::commands::hotkeys::detail::ApplyArgs);

template <>
struct kavrel::json::Describe<kavrel::commands::hotkeys::detail::ApplyArgs> {
  using T = kavrel::commands::hotkeys::detail::ApplyArgs;
  static constexpr std::string_view name = "ApplyHotkeysArgs";
  static constexpr auto fields = std::tuple{field("bindings", &T::bindings)};
};
KAVREL_JSON_DEFINE(kavrel::commands::hotkeys::detail::ApplyArgs);

namespace kavrel::commands::hotkeys {

namespace {

using client::hotkeys::HotkeyAction;
using detail::ApplyArgs;

constexpr std::string_view kNotInitialized = "Hotkey manager not initialized";

std::mutex g_lock;
std::shared_ptr<const HotkeyCommandContext> g_context;

std::shared_ptr<const HotkeyCommandContext> context() {
  std::lock_guard held(g_lock);
  return g_context;
}

std::string unknown_action(std::string_view name) { return "Unknown action: " + std::string(name); }

void push_lock(const HotkeyCommandContext* ctx, std::optional<std::string> accelerator) {
  if (ctx && ctx->push_lock_accelerator) ctx->push_lock_accelerator(std::move(accelerator));
}

}  // namespace

void install_hotkey_commands(HotkeyCommandContext context) {
  auto installed = std::make_shared<const HotkeyCommandContext>(std::move(context));
  std::lock_guard held(g_lock);
  g_context = std::move(installed);
}

void uninstall_hotkey_commands() {
  std::shared_ptr<const HotkeyCommandContext> gone;
  std::lock_guard held(g_lock);
  gone = std::exchange(g_context, nullptr);
}

boost::asio::awaitable<Outcome> apply_hotkeys(Call& call) {
  auto list = call.arg<json::Value>("bindings");
  if (!list) co_return std::unexpected(std::move(list.error()));
  json::Value wrapped = json::Value::object();
  wrapped["bindings"] = std::move(*list);
  auto args = json::from_value<ApplyArgs>(wrapped);
  if (!args) co_return std::unexpected(invalid_args_text("bindings", call.command(), args.error().message));

  std::vector<std::pair<HotkeyAction, std::string>> pairs;
  pairs.reserve(args->bindings.size());
  for (auto& b : args->bindings) {
    auto action = HotkeyAction::from_command_name(b.action);
    if (!action) co_return std::unexpected(unknown_action(b.action));
    pairs.emplace_back(*action, std::move(b.hotkey));
  }

  const auto ctx = context();
  std::vector<client::hotkeys::HotkeyFailure> failures;
  {
    if (!ctx || !ctx->slot) co_return std::unexpected(std::string(kNotInitialized));
    std::lock_guard held(ctx->slot->lock);
    if (!ctx->slot->manager) co_return std::unexpected(std::string(kNotInitialized));
    failures = ctx->slot->manager->apply_all(pairs);
  }

  std::optional<std::string> lock_accelerator;
  for (const auto& [action, text] : pairs) {
    if (action == HotkeyAction::ToggleLock) {
      lock_accelerator = text;
      break;
    }
  }
  for (const auto& f : failures)
    if (f.action == HotkeyAction(HotkeyAction::ToggleLock).command_name()) lock_accelerator.reset();
  push_lock(ctx.get(), std::move(lock_accelerator));

  std::string out = "[";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    auto text = json::to_text(failures[i]);
    if (!text) co_return std::unexpected("the failure list could not be written: " + text.error().message);
    if (i) out += ',';
    out += *text;
  }
  out += ']';
  co_return out;
}

boost::asio::awaitable<Outcome> register_hotkey(Call& call) {
  auto hotkey = call.arg<std::string>("hotkey");
  if (!hotkey) co_return std::unexpected(std::move(hotkey.error()));
  auto name = call.arg<std::string>("action");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto action = HotkeyAction::from_command_name(*name);
  if (!action) co_return std::unexpected(unknown_action(*name));

  const auto ctx = context();
  {
    if (!ctx || !ctx->slot) co_return std::unexpected(std::string(kNotInitialized));
    std::lock_guard held(ctx->slot->lock);
    if (!ctx->slot->manager) co_return std::unexpected(std::string(kNotInitialized));
    if (auto done = ctx->slot->manager->register_hotkey(*hotkey, *action); !done)
      co_return std::unexpected(done.error().text());
  }
  if (*action == HotkeyAction::ToggleLock) push_lock(ctx.get(), *hotkey);
  co_return reply_null();
}

boost::asio::awaitable<Outcome> unregister_hotkey(Call& call) {
  auto hotkey = call.arg<std::string>("hotkey");
  if (!hotkey) co_return std::unexpected(std::move(hotkey.error()));
  auto name = call.optional_arg<std::string>("action");
  if (!name) co_return std::unexpected(std::move(name.error()));
  std::optional<HotkeyAction> action;
  if (*name) {
    action = HotkeyAction::from_command_name(**name);
    if (!action) co_return std::unexpected(unknown_action(**name));
  }

  const auto ctx = context();
  {
    if (!ctx || !ctx->slot) co_return std::unexpected(std::string(kNotInitialized));
    std::lock_guard held(ctx->slot->lock);
    if (!ctx->slot->manager) co_return std::unexpected(std::string(kNotInitialized));
    ctx->slot->manager->unregister(*hotkey, action);
  }
  if (action && *action == HotkeyAction::ToggleLock) push_lock(ctx.get(), std::nullopt);
  co_return reply_null();
}

boost::asio::awaitable<Outcome> get_registered_hotkeys(Call&) {
  std::vector<std::string> texts;
  if (const auto ctx = context(); ctx && ctx->slot) {
    std::lock_guard held(ctx->slot->lock);
    if (ctx->slot->manager) texts = ctx->slot->manager->get_registered();
  }
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += json_string(texts[i]);
  }
  out += ']';
  co_return out;
}

}  // namespace kavrel::commands::hotkeys
