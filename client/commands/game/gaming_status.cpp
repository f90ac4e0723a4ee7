#include "client/commands/game/gaming_status.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>

#include "client/commands/dispatch/handler.h"
#include "core/runtime/runtime.h"

namespace kavrel::commands::gaming_status {

namespace {

// One process-wide detector, scanned by one request at a time: it keeps its process table
// between scans, so processor use is measured over the time since the previous scan (a fresh
// table has no earlier reading, and the busy-process rule could never fire).
GamingScan scan_processes() {
  static std::mutex lock;
  static client::game::GamingDetector detector;
  std::lock_guard held(lock);
  return detector.detect();
}

}  // namespace

std::string reply_text(const GamingScan& scan) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["detectedGames"] = scan.detected_games;
  out["gpuReserveNeeded"] = static_cast<double>(scan.gpu_reserve_needed);
  out["isGaming"] = scan.is_gaming;
  return out.dump();
}

boost::asio::awaitable<Outcome> get_gaming_status(Call& call) {
  runtime::Runtime& rt = call.services().runtime ? *call.services().runtime : app_runtime();
  auto scanning = rt.spawn_blocking([]() -> std::expected<GamingScan, std::string> {
    try {
      return scan_processes();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
  auto joined = co_await scanning.async_join();
  if (!joined) co_return std::unexpected(std::string("gaming status scan: the scan was cancelled"));
  if (!*joined) co_return std::unexpected("gaming status scan: " + joined->error());
  co_return reply_text(**joined);
}

}  // namespace kavrel::commands::gaming_status
