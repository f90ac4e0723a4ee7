#pragma once
// Bodies of the commands whose work lives in the application shell itself:
// the platform capability record, the system font list and the page's answer
// to a window close request.

#include "client/commands/dispatch/command_call.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::commands::app {

// Asks the keychain again on `rt`'s blocking pool whether a sign-in could be
// kept (support::check_keychain), unless a check is running already.
void refresh_keychain_answer(runtime::Runtime& rt);

// "get_platform_capabilities": the capability record, its keychain members from
// the keychain's last answer; also starts refresh_keychain_answer.
Outcome get_platform_capabilities(Call& call);
// "list_system_fonts": the font families, sorted.
Outcome list_system_fonts(Call& call);
// "window_close_handled" {id}: closes the page's close request; answers null.
Outcome window_close_handled(Call& call);

}  // namespace kavrel::commands::app
