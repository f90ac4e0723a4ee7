/*
 * Holds the helper that raises the main window and the default bodies of the AppHandle calls a
 * shell may leave out. Each default does nothing but return an error text from not_available, so a
 * shell overrides just what it can do and callers must be ready for the error.
 */
#include "client/app_handle/app_handle.h"

namespace kavrel::client {

// The results are dropped on purpose: a failed show does not keep the window from being restored
// or focused. Focus comes last, once the window has been shown and restored.
void bring_main_to_front(AppHandle& app) {
  constexpr std::string_view kMain = "main";
  if (!app.has_window(kMain)) return;
  (void)app.show_window(kMain);
  (void)app.unminimize_window(kMain);
  (void)app.focus_window(kMain);
}

}  // namespace kavrel::client

namespace kavrel::client {

namespace {
// The argument is the subject of the sentence, as in "moving a window is not available in this
// application shell". The returned std::unexpected converts to an expected of whatever value type,
// so one helper serves all the defaults.
std::unexpected<std::string> not_available(std::string_view what) {
  return std::unexpected(std::string(what) + " is not available in this application shell");
}
}  // namespace

std::expected<PhysicalPoint, std::string> AppHandle::outer_position(std::string_view) {
  return not_available("reading a window position");
}
std::expected<PhysicalSize, std::string> AppHandle::outer_size(std::string_view) {
  return not_available("reading a window size");
}
std::expected<void, std::string> AppHandle::set_outer_position(std::string_view, PhysicalPoint) {
  return not_available("moving a window");
}
std::expected<PhysicalPoint, std::string> AppHandle::inner_position(std::string_view) {
  return not_available("reading a window's content position");
}
std::expected<PhysicalSize, std::string> AppHandle::inner_size(std::string_view) {
  return not_available("reading a window's content size");
}
std::expected<std::string, std::string> AppHandle::page_path(std::string_view) {
  return not_available("reading a window's page");
}
std::expected<void, std::string> AppHandle::create_window(const NewWindow&) {
  return not_available("creating a window");
}
std::expected<void, std::string> AppHandle::set_content_size(std::string_view, PhysicalSize) {
  return not_available("resizing a window");
}
// An error, not an empty list, so a caller can tell an unknown set of displays from none.
std::expected<std::vector<MonitorArea>, std::string> AppHandle::monitors() {
  return not_available("the display list");
}
// Likewise an error and not false, which would claim that no compositor runs.
std::expected<bool, std::string> AppHandle::composited() { return not_available("the compositor state"); }
std::expected<void, std::string> AppHandle::set_always_on_top(std::string_view, bool) {
  return not_available("keeping a window on top");
}
std::expected<void, std::string> AppHandle::set_ignore_cursor_events(std::string_view, bool) {
  return not_available("click-through");
}
std::expected<void, std::string> AppHandle::set_skip_taskbar(std::string_view, bool) {
  return not_available("hiding a window from the task bar");
}
// The exit code is ignored and the application keeps running.
std::expected<void, std::string> AppHandle::exit_app(int) { return not_available("ending the application"); }

}  // namespace kavrel::client
