#pragma once
// Page calls to the shell's own facilities: names that begin "plugin:"
// ("plugin:window|show", "plugin:event|emit", "plugin:process|exit", ...).
//
// Each call is screened with the access policy for the calling window's label
// (pages of the application are local); a refused call is rejected with the
// policy's text. An admitted call runs on the host's main thread, after the
// jobs queued before it, and answers with JSON: null, a boolean, a position
// {x, y}, a size {width, height}, a list of window labels or of displays
// [{name, position, size, scaleFactor}], or the version text. Errors are
// texts: "window not found: <label>", "invalid args `<key>` for command
// `<command>`: <reason>", or the host's own message.

#include <functional>
#include <string>
#include <string_view>

#include "platform/shell/host.h"

namespace kavrel::context {
class AccessPolicy;
}
namespace kavrel::platform::shell {
class Opener;
class ProcessControl;
}  // namespace kavrel::platform::shell

namespace kavrel::client {

// True for the names PluginCalls takes.
bool is_plugin_call(std::string_view name) noexcept;

struct PluginServices {
  const context::AccessPolicy* policy = nullptr;       // required; not owned
  std::string version;                                  // answer of "plugin:app|version"
  platform::shell::Opener* opener = nullptr;            // "plugin:shell|open"; not owned
  platform::shell::ProcessControl* process = nullptr;   // "plugin:process|exit" and "|restart"; not owned
  // Told, on the main thread, of a window a page let the user drag ("plugin:window|start_dragging"
  // that the host took), by its label; may be empty.
  std::function<void(const std::string& label)> dragged;
};

class PluginCalls {
 public:
  // `host` and the services must outlive every call handed to `dispatch`.
  PluginCalls(platform::shell::Host& host, PluginServices services);

  // Any thread. Answers through the call's reply, exactly once.
  void dispatch(platform::shell::Invocation call) const;

 private:
  platform::shell::Host& host_;
  PluginServices services_;
};

}  // namespace kavrel::client
