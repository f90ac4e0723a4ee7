#include "client/commands/windows/overlay_commands.h"

#include <mutex>
#include <utility>

#include "client/app_handle/app_handle.h"
#include "client/overlay/main_loop.h"
#include "client/overlay/placement.h"
#include "client/overlay/visibility.h"
#include "core/log/log.h"
#include "core/runtime/oneshot.h"

namespace kavrel::commands::overlay {

namespace {

namespace ov = client::overlay;

constexpr std::string_view kService = "overlay, tray, hotkeys and obs bridge";

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const OverlayCommandServices> services;
};

Installed& installed() {
  static Installed i;
  return i;
}

std::shared_ptr<const OverlayCommandServices> services() {
  std::lock_guard lock(installed().mutex);
  return installed().services;
}

std::unexpected<std::string> unavailable(const Call& call) {
  return std::unexpected(not_available_text(call.command(), kService));
}

// Runs `body` (returning an Outcome) on the main loop and waits for it
// without holding a runtime thread.
template <class F>
boost::asio::awaitable<Outcome> on_main(client::AppHandle& app, F body) {
  auto channel = runtime::oneshot<Outcome>();
  auto sender = std::make_shared<decltype(channel.first)>(std::move(channel.first));
  app.run_on_main([sender, body = std::move(body)]() mutable { (void)sender->send(body()); });
  auto wait = channel.second.recv();
  auto answer = co_await std::move(wait);
  if (!answer) co_return std::unexpected(std::string(ov::kMainLoopSilent));
  co_return std::move(*answer);
}

Outcome null_or_error(ov::Done done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return reply_null();
}

}  // namespace

void install_overlay_commands(OverlayCommandServices s) {
  auto shared = std::make_shared<const OverlayCommandServices>(std::move(s));
  std::lock_guard lock(installed().mutex);
  installed().services = std::move(shared);
}

void uninstall_overlay_commands() {
  std::lock_guard lock(installed().mutex);
  installed().services.reset();
}

boost::asio::awaitable<Outcome> show_overlay(Call& call) {
  auto s = services();
  if (!s || !s->app || !s->visible) co_return unavailable(call);
  auto answer = on_main(*s->app, [s] {
    return null_or_error(ov::show_overlay_here(ov::OverlayEnv{*s->app, *s->visible, s->probe}));
  });
  co_return co_await std::move(answer);
}

boost::asio::awaitable<Outcome> hide_overlay(Call& call) {
  auto reason = call.optional_arg<std::string>("reason");
  if (!reason) co_return std::unexpected(std::move(reason.error()));
  auto s = services();
  if (!s || !s->app || !s->visible) co_return unavailable(call);
  auto answer = on_main(*s->app, [s, reason = std::move(*reason)] {
    return null_or_error(ov::hide_overlay_here(ov::OverlayEnv{*s->app, *s->visible, s->probe}, reason));
  });
  co_return co_await std::move(answer);
}

boost::asio::awaitable<Outcome> get_overlay_visible(Call& call) {
  auto s = services();
  if (!s || !s->visible) co_return unavailable(call);
  co_return reply_bool(s->visible->load());
}

boost::asio::awaitable<Outcome> set_overlay_visible(Call& call) {
  auto visible = call.arg<bool>("visible");
  if (!visible) co_return std::unexpected(std::move(visible.error()));
  auto s = services();
  if (!s || !s->visible) co_return unavailable(call);
  s->visible->store(*visible);
  co_return reply_null();
}

boost::asio::awaitable<Outcome> get_overlay_position(Call& call) {
  auto s = services();
  if (!s || !s->app) co_return unavailable(call);
  auto answer = on_main(*s->app, [s]() -> Outcome {
    auto geometry = ov::get_overlay_position_here(*s->app);
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    if (!*geometry) return reply_null();
    const auto& g = **geometry;
    return "[" + std::to_string(g.x) + "," + std::to_string(g.y) + "," + std::to_string(g.width) + "," +
           std::to_string(g.height) + "]";
  });
  co_return co_await std::move(answer);
}

boost::asio::awaitable<Outcome> set_overlay_position(Call& call) {
  auto x = call.arg<std::int32_t>("x");
  if (!x) co_return std::unexpected(std::move(x.error()));
  auto y = call.arg<std::int32_t>("y");
  if (!y) co_return std::unexpected(std::move(y.error()));
  auto s = services();
  if (!s || !s->app) co_return unavailable(call);
  auto answer = on_main(*s->app, [s, x = *x, y = *y] { return null_or_error(ov::set_overlay_position_here(*s->app, x, y)); });
  co_return co_await std::move(answer);
}

boost::asio::awaitable<Outcome> set_overlay_size(Call& call) {
  auto width = call.arg<std::uint32_t>("width");
  if (!width) co_return std::unexpected(std::move(width.error()));
  auto height = call.arg<std::uint32_t>("height");
  if (!height) co_return std::unexpected(std::move(height.error()));
  auto s = services();
  if (!s || !s->app) co_return unavailable(call);
  auto answer = on_main(*s->app, [s, w = *width, h = *height] { return null_or_error(ov::set_overlay_size_here(*s->app, w, h)); });
  co_return co_await std::move(answer);
}

boost::asio::awaitable<Outcome> position_overlay_preset(Call& call) {
  auto position = call.arg<std::string>("position");
  if (!position) co_return std::unexpected(std::move(position.error()));
  auto index = call.optional_arg<std::uint64_t>("monitorIndex");
  if (!index) co_return std::unexpected(std::move(index.error()));
  auto s = services();
  if (!s || !s->app) co_return unavailable(call);
  auto answer = on_main(*s->app, [s, name = std::move(*position), i = *index] {
    return null_or_error(ov::position_overlay_preset_here(*s->app, name, i));
  });
  co_return co_await std::move(answer);
}

boost::asio::awaitable<Outcome> quit_app(Call& call) {
  auto s = services();
  if (!s || !s->app) co_return unavailable(call);
  KLOG_INFO("Quit requested from frontend");
  // The exit work runs after this reply, from the run-event handler.
  if (auto asked = s->app->exit_app(0); !asked) co_return std::unexpected(std::move(asked.error()));
  co_return reply_null();
}

}  // namespace kavrel::commands::overlay
