#pragma once
// The command handler: the one function the shell calls for every command a
// page invokes that none of the shell's own plug-ins serves.
//
//   commands::Handler handler(services);
//   bool handled = handler.invoke_handler(std::move(invocation));
//
// A known name is always handled (true): the command answers the invocation
// itself, later for an asynchronous command, before the call returns for a
// synchronous one; argument faults and failures travel as rejections. The
// page's pushes to the tray ("tray_sync_state", "tray_set_labels") run one
// after another in the order they came, so the tray ends on the page's last
// state. An
// unknown name returns false with the invocation released unanswered: the shell
// then rejects the call with not_found_text(name).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/commands/dispatch/invocation.h"
#include "client/tray/tray_sink.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::commands {

namespace detail {
struct InOrderCalls;
}

// Completion of the start-up resource sync: nothing, or the error text.
using StartupSyncDone = std::move_only_function<void(std::expected<void, std::string>)>;
// Starts the start-up sync of the engine's models and resources (already bound
// to the application's state) and calls `done` once when it ends, on any thread.
using StartupResourceSync = std::function<void(StartupSyncDone done)>;

// What the command bodies reach. Every member may be left empty: the commands
// that need it then answer that their service is not available.
struct Services {
  // Runtime of the asynchronous commands; null: the application's runtime (app_runtime()).
  runtime::Runtime* runtime = nullptr;
  // The tray; null: an AbsentTray (absent_tray.h).
  std::shared_ptr<client::tray::TraySink> tray;
  // The engine's start-up resource sync.
  StartupResourceSync sync_resources_on_startup;
};

class Handler {
 public:
  explicit Handler(Services services);

  // Takes the call; true when a command took it, false when the name is unknown.
  bool invoke_handler(Invocation invocation) const;

 private:
  std::shared_ptr<const Services> services_;
  // The calls that must run one after another, in the order they came.
  std::shared_ptr<detail::InOrderCalls> in_order_;
};

// "Command {name} not found": the shell's rejection of a call the handler did not take.
std::string not_found_text(std::string_view command);

// The application's task runtime for asynchronous commands: created on first
// use (multi-threaded) unless one was installed before; lives until the process
// ends. A runtime that cannot be created ends the process.
runtime::Runtime& app_runtime();
// Makes `rt` the application's runtime. False when the runtime was already set
// or created (the first one stays).
bool install_app_runtime(std::shared_ptr<runtime::Runtime> rt);

}  // namespace kavrel::commands
