#include "client/commands/dispatch/handler.h"

#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "client/commands/dispatch/command_call.h"
#include "client/commands/dispatch/registry.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace kavrel::commands {

namespace {

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void send(Invocation& invocation, Outcome outcome) {
  if (outcome)
    invocation.resolve(std::move(*outcome));
  else
    invocation.reject(json_string(outcome.error()));
}

// The task of one asynchronous command: it owns the call (and keeps the services
// alive) until it has answered.
boost::asio::awaitable<void> run_async(const CommandRow* row, std::shared_ptr<const Services> services,
                                       Invocation invocation) {
  Outcome outcome;
  if (!row->async_body) {
    outcome = std::unexpected(not_available_text(row->name, service_name(row->service)));
  } else {
    try {
      Call call(*services, invocation);
      auto body = row->async_body(call);
      outcome = co_await std::move(body);
    } catch (...) {
      std::string what = describe(std::current_exception());
      log::error("[COMMANDS] {} failed: {}", row->name, what);
      outcome = std::unexpected(std::move(what));
    }
  }
  send(invocation, std::move(outcome));
}

void run_sync(const CommandRow& row, const Services& services, Invocation invocation) {
  Outcome outcome;
  if (!row.sync_body) {
    outcome = std::unexpected(not_available_text(row.name, service_name(row.service)));
  } else {
    try {
      Call call(services, invocation);
      outcome = row.sync_body(call);
    } catch (...) {
      std::string what = describe(std::current_exception());
      log::error("[COMMANDS] {} failed: {}", row.name, what);
      outcome = std::unexpected(std::move(what));
    }
  }
  send(invocation, std::move(outcome));
}

// The page sends its state to the tray on every change, and the tray keeps the
// last one it is given: calls that overtook each other on the runtime's workers
// would leave it showing an older state.
bool runs_in_order(std::string_view command) { return command == "tray_sync_state" || command == "tray_set_labels"; }

}  // namespace

struct detail::InOrderCalls {
  std::mutex m;
  std::deque<std::pair<const CommandRow*, Invocation>> waiting;
  bool draining = false;
};

namespace {

// Ends a drain that the runtime dropped (it is shutting down): the calls still
// waiting are answered as dropped, and a later call starts a new drain.
struct DrainEnd {
  std::shared_ptr<detail::InOrderCalls> queue;
  bool finished = false;
  explicit DrainEnd(std::shared_ptr<detail::InOrderCalls> q) : queue(std::move(q)) {}
  DrainEnd(DrainEnd&& o) noexcept : queue(std::move(o.queue)), finished(o.finished) {}
  DrainEnd(const DrainEnd&) = delete;
  ~DrainEnd() {
    if (!queue || finished) return;
    std::deque<std::pair<const CommandRow*, Invocation>> dropped;
    {
      std::lock_guard lock(queue->m);
      dropped.swap(queue->waiting);
      queue->draining = false;
    }
  }
};

// Runs the waiting calls one at a time until none is left.
boost::asio::awaitable<void> drain(DrainEnd end, std::shared_ptr<const Services> services) {
  for (;;) {
    std::optional<std::pair<const CommandRow*, Invocation>> next;
    {
      std::lock_guard lock(end.queue->m);
      if (end.queue->waiting.empty()) {
        end.queue->draining = false;
        end.finished = true;
        co_return;
      }
      next.emplace(std::move(end.queue->waiting.front()));
      end.queue->waiting.pop_front();
    }
    co_await run_async(next->first, services, std::move(next->second));
  }
}

}  // namespace

Handler::Handler(Services services)
    : services_(std::make_shared<const Services>(std::move(services))),
      in_order_(std::make_shared<detail::InOrderCalls>()) {}

bool Handler::invoke_handler(Invocation invocation) const {
  const CommandRow* row = find_command(invocation.command());
  if (!row) {
    std::move(invocation).release_unanswered();
    return false;
  }
  if (row->kind == Kind::Sync) {
    run_sync(*row, *services_, std::move(invocation));
    return true;
  }
  runtime::Runtime& rt = services_->runtime ? *services_->runtime : app_runtime();
  // Nothing waits for the task: it answers the call itself. Should the runtime be
  // shutting down, the task is dropped with the call, and the shell rejects it.
  if (runs_in_order(row->name)) {
    {
      std::lock_guard lock(in_order_->m);
      in_order_->waiting.emplace_back(row, std::move(invocation));
      if (in_order_->draining) return true;
      in_order_->draining = true;
    }
    rt.spawn(drain(DrainEnd(in_order_), services_)).detach();
    return true;
  }
  rt.spawn(run_async(row, services_, std::move(invocation))).detach();
  return true;
}

std::string not_found_text(std::string_view command) {
  std::string out = "Command ";
  out.append(command).append(" not found");
  return out;
}

namespace {

std::mutex g_runtime_m;
std::shared_ptr<runtime::Runtime> g_runtime;

}  // namespace

runtime::Runtime& app_runtime() {
  std::lock_guard lock(g_runtime_m);
  if (!g_runtime) {
    runtime::RuntimeOptions options;
    options.name = "kavrel-app";
    auto created = runtime::Runtime::create(std::move(options));
    if (!created) {
      log::error("[COMMANDS] the application's task runtime cannot be created: {}", runtime::message(created.error()));
      std::abort();
    }
    g_runtime = std::shared_ptr<runtime::Runtime>(std::move(*created));
  }
  return *g_runtime;
}

bool install_app_runtime(std::shared_ptr<runtime::Runtime> rt) {
  std::lock_guard lock(g_runtime_m);
  if (g_runtime || !rt) return false;
  g_runtime = std::move(rt);
  return true;
}

}  // namespace kavrel::commands
