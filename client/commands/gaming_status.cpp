#include "client/commands/gaming_status.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "client/commands/handler.h"
#include "client/game/detector.h"
#include "core/runtime/runtime.h"

namespace kavrel::commands::gaming_status {

namespace {

// A fresh detector's one poll over the process table (blocking).
GamingScan scan_processes() {
  client::game::GameDetector detector;
  detector.poll();
  GamingScan out;
  if (auto game = detector.current_game()) {
    out.detected_games.push_back(game->process_name.empty() ? game->display_name : game->process_name);
    out.is_gaming = true;
  }
  return out;
}

}  // namespace

std::string reply_text(const GamingScan& scan) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["detectedGames"] = scan.detected_games;
  out["gpuReserveNeeded"] = static_cast<double>(scan.is_gaming ? 50.0F : 0.0F);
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
