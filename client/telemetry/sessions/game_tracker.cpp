/*
 * Holds the current game id behind a mutex and replaces it with what game_after() makes of each
 * event. That function has no state of its own, so the event rules stand apart from the locking.
 */
#include "client/telemetry/sessions/game_tracker.h"

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "core/text/white_space.h"

namespace kavrel::client::sessions {

namespace {
}  // namespace

std::optional<std::string> game_after(std::optional<std::string> current, const json::Value& payload) {
  if (!payload.is_object()) return current;
  const auto type = payload.find("type");
  if (type == payload.end() || !type->is_string()) return current;
  const auto& word = type->get_ref<const std::string&>();
  if (word == "game_stopped" || word == "manual_override_cleared") return std::nullopt;
  if (word != "game_started" && word != "manual_override_set") return current;
  const auto id = payload.find("game_id");
  // A start without a usable id clears the former game, so translations are not counted under a
  // game no longer current.
  if (id == payload.end() || !id->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(id->get_ref<const std::string&>());
  if (trimmed.empty() || trimmed == "generic_game") return std::nullopt;
  return std::string(trimmed);
}

void GameTracker::apply(const json::Value& payload) {
  std::lock_guard lock(mutex_);
  // Reading and replacing happen under one lock, so simultaneous events are applied one after the
  // other.
  game_ = game_after(std::move(game_), payload);
}

void GameTracker::apply_text(std::string_view payload_json) {
  auto value = json::parse(payload_json);
  // Unparsable text becomes a null value, which game_after() ignores as a non-object.
  apply(value ? *value : json::Value());
}

std::optional<std::string> GameTracker::current() const {
  std::lock_guard lock(mutex_);
  return game_;
}

void GameTracker::clear() {
  std::lock_guard lock(mutex_);
  game_.reset();
}

GameTracker& game_tracker() noexcept {
  static GameTracker tracker;
  return tracker;
}

}  // namespace kavrel::client::sessions
