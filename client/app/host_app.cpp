/*
 * Adapts the webview host and the runtime to the AppHandle interface. Events and the window lookup
 * go straight to the host on the caller's thread, window changes pass through on_main_thread, and
 * window queries are answered on the main thread only. Background jobs go to the runtime, at once
 * or after a timer.
 */
#include "client/app/host_app.h"

#include <boost/asio/steady_timer.hpp>

#include "core/runtime/runtime.h"
#include "platform/shell/host.h"

namespace kavrel::client {

namespace {

std::expected<void, std::string> text_error(const platform::shell::Result<>& r) {
  if (r) return {};
  return std::unexpected(r.error().message);
}

}  // namespace

// The constructing thread is remembered as the main one, so this must be constructed on the thread
// that runs the host's loop.
HostApp::HostApp(platform::shell::Host& host, runtime::Runtime& runtime)
    : host_(host), runtime_(runtime), main_(std::this_thread::get_id()) {}

// On the main thread the operation runs at once and its real result is returned. Elsewhere it is
// queued and success is returned before it has run, so a later failure is not reported. Queued
// operations use this object, which must outlive them; callers pass lambdas that own a copy of the
// label, since the caller's view may be gone by then.
template <class F>
std::expected<void, std::string> HostApp::on_main_thread(F op) {
  if (on_main()) return text_error(op());
  host_.post([op = std::move(op)]() mutable { (void)op(); });
  return {};
}

std::expected<void, std::string> HostApp::emit_all(std::string_view name, std::string_view payload_json) {
  return text_error(host_.emit(name, payload_json));
}

std::expected<void, std::string> HostApp::emit_to(std::string_view label, std::string_view name,
                                                  std::string_view payload_json) {
  return text_error(host_.emit_to(label, name, payload_json));
}

bool HostApp::has_window(std::string_view label) { return host_.window_spec(label).has_value(); }

std::expected<void, std::string> HostApp::show_window(std::string_view label) {
  return on_main_thread([this, l = std::string(label)] { return host_.show(l); });
}

std::expected<void, std::string> HostApp::hide_window(std::string_view label) {
  return on_main_thread([this, l = std::string(label)] { return host_.hide(l); });
}

std::expected<void, std::string> HostApp::unminimize_window(std::string_view label) {
  return on_main_thread([this, l = std::string(label)] { return host_.unminimize(l); });
}

std::expected<void, std::string> HostApp::focus_window(std::string_view label) {
  return on_main_thread([this, l = std::string(label)] { return host_.focus(l); });
}

// A query needs its answer now and cannot be queued like a change, so a call from another thread
// gets an error.
std::expected<bool, std::string> HostApp::is_visible(std::string_view label) {
  if (!on_main()) return std::unexpected("window queries belong to the main thread");
  auto r = host_.is_visible(label);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

std::expected<bool, std::string> HostApp::is_minimized(std::string_view label) {
  if (!on_main()) return std::unexpected("window queries belong to the main thread");
  auto r = host_.is_minimized(label);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

std::expected<void, std::string> HostApp::set_webview_rendering(std::string_view label, bool on) {
  return on_main_thread([this, l = std::string(label), on] { return host_.set_webview_visible(l, on); });
}

void HostApp::spawn_after(std::chrono::milliseconds delay, std::function<void()> job) {
  // Tasks of the runtime keep an exception to themselves; the handle is
  // dropped, so the job runs detached.
  if (delay.count() <= 0) {
    (void)runtime_.spawn(std::move(job));
    return;
  }
  // The handler holds the timer as well as the job. Without that reference the timer would be
  // destroyed when this function returns, which cancels the wait, and the job would never run.
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.executor(), delay);
  timer->async_wait([this, timer, job = std::move(job)](const boost::system::error_code& ec) mutable {
    // Expiry only hands the job to the runtime; a cancelled wait drops it.
    if (!ec) (void)runtime_.spawn(std::move(job));
  });
}

}  // namespace kavrel::client
