#pragma once
// The host's own script, injected at the start of every application page: it
// defines `window.__KAVREL_IPC__` (invoke, listen) over the script message
// handler named `kIpcHandlerName`.
#include <string_view>

namespace kavrel::platform::shell::detail {

inline constexpr const char* kIpcHandlerName = "kavrel_ipc";
extern const std::string_view kIpcScript;
// Body of the function the host calls to hand a batch of events to a page; its
// one argument, `batch`, is a JSON text: [[name, payload-as-JSON-text], ...].
extern const std::string_view kDeliverBody;

}  // namespace kavrel::platform::shell::detail
