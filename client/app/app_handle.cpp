/*
 * Raises the main window through the AppHandle interface, going on to the next step whatever a
 * step returns.
 */
#include "client/app/app_handle.h"

namespace kavrel::client {

void bring_main_to_front(AppHandle& app) {
  constexpr std::string_view kMain = "main";
  if (!app.has_window(kMain)) return;
  (void)app.show_window(kMain);
  (void)app.unminimize_window(kMain);
  (void)app.focus_window(kMain);
}

}  // namespace kavrel::client
