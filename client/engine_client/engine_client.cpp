#include "client/engine_client/engine_client.h"

#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/engine_client/host_calls.h"
#include "client/engine_client/op_errors.h"
#include "client/engine_client/router.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

namespace kavrel::client::engine_client {

namespace eb = engine_binding;

std::string HostSettings::text() const {
  return fmt::format("HostSettings {{ frame_source: {}, voice_output: {} }}", frame_source, voice_output);
}

std::optional<HostSettings> reduce_after_refusal(std::string_view refusal, HostSettings current) {
  constexpr std::string_view kMarker = "config_json:";
  auto at = refusal.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0 && (at < 2 || refusal.substr(at - 2, 2) != ": ")) return std::nullopt;
  std::string_view rest = refusal.substr(at);
  constexpr std::string_view kUnknown = "unknown field `";
  auto u = rest.find(kUnknown);
  if (u != std::string_view::npos) {
    std::string_view after = rest.substr(u + kUnknown.size());
    auto close = after.find('`');
    if (close != std::string_view::npos) {
      std::string_view field = after.substr(0, close);
      if (field == "voice_output" && current.voice_output) {
        current.voice_output = false;
        return current;
      }
      if (field == "frame_source" && current.frame_source) {
        current.frame_source = false;
        return current;
      }
      return std::nullopt;
    }
  }
  if (current.voice_output) {
    current.voice_output = false;
    return current;
  }
  if (current.frame_source) {
    current.frame_source = false;
    return current;
  }
  return std::nullopt;
}

void log_sink(eb::LogLevel level, std::string_view target, std::string_view message) {
  // The shipped application's fixed ceiling is info: the engine's debug and
  // trace records are never written.
  log::Level l;
  switch (level) {
    case eb::LogLevel::Error: l = log::Level::error; break;
    case eb::LogLevel::Warn: l = log::Level::warn; break;
    case eb::LogLevel::Info: l = log::Level::info; break;
    default: return;
  }
  // The engine's message first, so that its own tag is the line's tag.
  log::write(l, fmt::format("{} target=kavrel_sdk sdk={}", message, target));
}

OpResult run_blocking(const runtime::Runtime* rt, std::string_view op, std::function<OpResult()> fn,
                      std::optional<std::chrono::milliseconds> bound) {
  const bool in_runtime = rt && rt->in_runtime();
  if (!in_runtime && !bound) return fn();
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<OpResult> result;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  const std::string name(op);
  try {
    std::thread([shared, fn = std::move(fn), name] {
      std::optional<OpResult> r;
      try {
        r.emplace(fn());
      } catch (...) {
        r.emplace(std::unexpected(ops::OpError::engine(fmt::format("{}: the call panicked", name))));
      }
      std::lock_guard lock(shared->m);
      shared->result = std::move(r);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(ops::OpError::engine(fmt::format("{}: no thread for the call: {}", op, e.what())));
  }
  const auto limit = bound.value_or(std::chrono::milliseconds(kDefaultCallBound));
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; }))
    return std::unexpected(ops::OpError::engine(fmt::format("{}: no reply within {} ms", op, limit.count())));
  return std::move(*shared->result);
}

EngineClient::EngineClient(eb::Engine engine, std::shared_ptr<Pending> pending, std::shared_ptr<HostSeams> seams,
                           HostSettings host_settings, ClientOptions options)
    : engine_(std::move(engine)),
      pending_(std::move(pending)),
      seams_(std::move(seams)),
      host_settings_(host_settings),
      options_(std::move(options)) {}

std::expected<std::shared_ptr<EngineClient>, std::string> EngineClient::create(eb::EngineOptions options,
                                                                               HostSettings settings,
                                                                               std::shared_ptr<HostSeams> seams,
                                                                               ClientOptions client_options) {
  auto pending = std::make_shared<Pending>();
  std::optional<eb::Engine> engine;
  for (;;) {
    const eb::Sdk* sdk = client_options.sdk;
    if (!sdk) {
      const auto& cell = eb::process_sdk();
      if (!cell) return std::unexpected(fmt::format("engine create: {}", cell.error().text()));
      sdk = *cell;
    }
    eb::EngineOptions attempt = options;
    json::Value extra = options.extra && options.extra->is_object() ? *options.extra : json::Value::object();
    if (settings.frame_source) extra["frame_source"] = "host";
    if (settings.voice_output) extra["voice_output"] = "host";
    attempt.extra = std::make_shared<const json::Value>(std::move(extra));
    RouterContext context{pending, seams};
    eb::EventHook event_hook = [context](std::string_view name, std::string_view payload) {
      route_event(context, name, payload);
    };
    auto created = eb::Engine::create(*sdk, attempt, std::move(event_hook), &log_sink);
    if (created) {
      engine.emplace(std::move(*created));
      break;
    }
    std::string refusal = fmt::format("engine create: {}", created.error().text());
    auto reduced = reduce_after_refusal(refusal, settings);
    if (!reduced) return std::unexpected(std::move(refusal));
    KLOG_INFO("[ENGINE] create with {} refused ({}); creating with {}", settings.text(), refusal, reduced->text());
    settings = *reduced;
  }
  KLOG_INFO("[ENGINE] screen-translation frames captured by: {}", settings.frame_source ? "Host" : "Engine");
  KLOG_INFO("[ENGINE] synthesized speech played by: {}", settings.voice_output ? "Host" : "Engine");
  std::shared_ptr<HostSeams> handler_seams = seams;
  auto installed = engine->set_host_call_with_reply(
      [handler_seams](std::string_view name, const json::Value& args, std::span<const std::uint8_t> bytes,
                      eb::HostReply reply) { host_calls::handle(*handler_seams, name, args, bytes, std::move(reply)); });
  if (!installed) return std::unexpected(fmt::format("engine host call: {}", installed.error().text()));
  auto client = std::make_shared<EngineClient>(std::move(*engine), std::move(pending), std::move(seams), settings,
                                               std::move(client_options));
  client->sync_host();
  return client;
}

namespace {

// A free coroutine (g++ 12 and capturing lambda coroutines do not mix).
boost::asio::awaitable<OpResult> await_reply(runtime::OneshotReceiver<OpResult> rx, std::string op,
                                             std::chrono::milliseconds bound, std::shared_ptr<Pending> pending,
                                             std::uint64_t id) {
  auto token = runtime::CancellationToken::timeout_after(bound);
  auto got = co_await rx.recv(token);
  if (got) co_return std::move(*got);
  if (got.error() == runtime::RecvError::TimedOut || got.error() == runtime::RecvError::Cancelled) {
    std::lock_guard lock(pending->m);
    pending->slots.erase(id);  // a late reply then finds nobody
    co_return std::unexpected(ops::OpError::engine(fmt::format("{}: no reply within {} ms", op, bound.count())));
  }
  co_return std::unexpected(ops::OpError::engine(fmt::format("{}: the reply was lost", op)));
}

boost::asio::awaitable<OpResult> ready(OpResult result) { co_return result; }

}  // namespace

boost::asio::awaitable<OpResult> EngineClient::invoke(std::string op, json::Value args) {
  return invoke(std::move(op), std::move(args), options_.call_bound);
}

boost::asio::awaitable<OpResult> EngineClient::invoke(std::string op, json::Value args,
                                                      std::chrono::milliseconds bound) {
  const std::uint64_t id = pending_->next.fetch_add(1);
  auto [tx, rx] = runtime::oneshot<OpResult>();
  {
    std::lock_guard lock(pending_->m);
    auto it = pending_->slots.find(id);
    if (it != pending_->slots.end()) {
      it->second = std::move(tx);  // the replaced slot closes: its caller gets "reply was lost"
    } else {
      pending_->slots.emplace(id, std::move(tx));
    }
  }
  auto started = engine_.invoke_async(op, args, id);
  if (!started) {
    {
      std::lock_guard lock(pending_->m);
      pending_->slots.erase(id);
    }
    return ready(std::unexpected(call_error(op, started.error())));
  }
  return await_reply(std::move(rx), std::move(op), bound, pending_, id);
}

boost::asio::awaitable<OpResult> EngineClient::call(std::string op, json::Value args) {
  return invoke(std::move(op), std::move(args));
}

OpResult EngineClient::invoke_blocking(std::string_view op, const json::Value& args) const {
  bool on_runtime = seams_->runtime && seams_->runtime->in_runtime();
  return run_engine_call(op, args, on_runtime ? std::optional(options_.call_bound) : std::nullopt);
}

OpResult EngineClient::invoke_blocking_within(std::string_view op, const json::Value& args,
                                              std::chrono::milliseconds bound) const {
  return run_engine_call(op, args, bound);
}

OpResult EngineClient::run_engine_call(std::string_view op, const json::Value& args,
                                       std::optional<std::chrono::milliseconds> bound) const {
  std::string name(op);
  auto self = shared_from_this();
  json::Value a = args;
  return run_blocking(
      seams_->runtime.get(), op,
      [self, name, a = std::move(a)]() -> OpResult {
        auto r = self->engine_.invoke(name, a);
        if (!r) return std::unexpected(call_error(name, r.error()));
        return std::move(*r);
      },
      bound);
}

namespace {

boost::asio::awaitable<void> host_sync_loop(std::shared_ptr<EngineClient> client) {
  runtime::Interval every(std::chrono::seconds(1), runtime::MissedTicks::Burst, runtime::FirstTick::Immediate);
  for (;;) {
    auto due = co_await every.tick();
    (void)due;
    client->sync_host();
  }
}

}  // namespace

void spawn_host_sync(std::shared_ptr<EngineClient> client) {
  auto rt = client->seams()->runtime;
  if (!rt) {
    KLOG_WARN("[ENGINE] no task runtime: the host-state sync does not run");
    return;
  }
  auto loop = host_sync_loop(std::move(client));
  rt->spawn(std::move(loop)).detach();
}

}  // namespace kavrel::client::engine_client
