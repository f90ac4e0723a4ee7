#pragma once
// Links of the application's own scheme ("kavrel:..."). The desktop entry that
// scripts/install-desktop-entry installs makes the desktop start the
// application with such a link as its argument; the first launch keeps its
// links for the set-up step, and links that reach the running instance
// through a later launch's hand-off are sent on as one event.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform::shell {

inline constexpr std::string_view kDeepLinkScheme = "kavrel";
// The event that carries newly arrived links; its payload is a JSON list of the link texts.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The arguments that are links of the scheme (case-insensitive scheme, at most
// 8 KiB, no control characters), in their order.
std::vector<std::string> scheme_urls(const std::vector<std::string>& args);

// A JSON list of texts, e.g. ["kavrel://auth/callback#x"].
std::string url_list_json(const std::vector<std::string>& urls);

// Sends a named event with a JSON payload to the front end (the window host's emitter).
using EventEmitter = std::function<void(std::string_view event, const std::string& payload_json)>;

class DeepLinks {
 public:
  // `launch_args`: this process's arguments without the program name.
  DeepLinks(const std::vector<std::string>& launch_args, EventEmitter emit);

  // The links this process was started with.
  std::vector<std::string> launch_urls() const;

  // A later launch's arguments (from the single-instance hand-off): when they
  // hold links, emits kDeepLinkEvent with them and returns true.
  bool deliver(const std::vector<std::string>& args);

 private:
  std::vector<std::string> launch_urls_;
  EventEmitter emit_;
  std::mutex emit_mutex_;  // events leave in the order the hand-offs arrived
};

}  // namespace kavrel::platform::shell
