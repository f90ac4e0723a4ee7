#include "client/app/app_handle.h"

namespace kavrel::client {

bool valid_event_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void bring_main_to_front(AppHandle& app) {
  constexpr std::string_view kMain = "main";
  if (!app.has_window(kMain)) return;
  (void)app.show_window(kMain);
  (void)app.unminimize_window(kMain);
  (void)app.focus_window(kMain);
}

}  // namespace kavrel::client
