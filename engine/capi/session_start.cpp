#include "engine/capi/session_start.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/text/white_space.h"
#include "engine/host/host_hooks.h"

namespace kavrel::capi {

namespace {

// Where the start's outcome meets the caller waiting for it.
struct StartHandover {
  std::mutex m;
  std::condition_variable cv;
  std::optional<host_fed::StartResult> result;
  bool caller_gave_up = false;

  void deliver(host_fed::StartResult r) {
    {
      std::lock_guard lock(m);
      if (!caller_gave_up) {
        result.emplace(std::move(r));
        cv.notify_all();
        return;
      }
    }
    if (r) stop_unowned(std::move(*r));
  }

  // Nobody will ever own this session: stop it and shut its gate.
  static void stop_unowned(host_fed::Started started) {
    log::warn("[FFI] a session start finished after kavrel_sdk_session_start gave up; the session is stopped");
    if (started.pipeline) {
      if (auto stopped = started.pipeline->stop(); !stopped)
        log::warn("[FFI] stopping the abandoned session failed: {}", stopped.error().text());
    }
    if (started.gate) started.gate->close();
  }
};

}  // namespace

std::vector<std::string> split_language_list(std::optional<std::string_view> text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = text::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<Failure> check_session_profile(std::string_view profile) {
  if (profile == "gaming" || profile == "meeting" || profile == "noisy") return std::nullopt;
  return Failure{StatusCode::InvalidArgument, "profile '" + std::string(profile) + "' is not gaming, meeting or noisy"};
}

host_fed::StartResult block_on_session_start(runtime::Runtime& rt, boost::asio::awaitable<host_fed::StartResult> work,
                                             std::chrono::milliseconds bound) {
  auto handover = std::make_shared<StartHandover>();
  rt.spawn([handover, work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
      host_fed::StartResult result = std::unexpected(pipeline::PipelineError::other("session start failed"));
      try {
        result = co_await std::move(work);
      } catch (const std::exception& e) {
        result = std::unexpected(pipeline::PipelineError::other(std::string("session start failed: ") + e.what()));
      } catch (...) {
        result = std::unexpected(pipeline::PipelineError::other("session start failed"));
      }
      handover->deliver(std::move(result));
    }).detach();

  std::unique_lock lock(handover->m);
  if (!handover->cv.wait_for(lock, bound, [&] { return handover->result.has_value(); })) {
    handover->caller_gave_up = true;
    const auto ms = bound.count();
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    log::warn("[FFI] session start did not finish within {}", limit);
    return std::unexpected(pipeline::PipelineError::other("session start did not finish within " + limit));
  }
  return std::move(*handover->result);
}

}  // namespace kavrel::capi
