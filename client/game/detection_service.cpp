#include "client/game/detection_service.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/contract/events.h"
#include "core/log/log.h"
#include "engine/storage/game_id.h"

namespace kavrel::client::game {

namespace {

constexpr std::string_view kDetectionEvent = ::kavrel::events::kGameDetectionEvent;
constexpr std::string_view kOverlayEvent = ::kavrel::events::kGamingOverlayActive;

std::optional<bool> overlay_flag(const GameEvent& e) {
  if (std::holds_alternative<events::GameStarted>(e) || std::holds_alternative<events::ManualOverrideSet>(e))
    return true;
  if (std::holds_alternative<events::GameStopped>(e) || std::holds_alternative<events::ManualOverrideCleared>(e))
    return false;
  return std::nullopt;
}

}  // namespace

GameDetectionService::GameDetectionService(std::unique_ptr<GameDetector> detector)
    : detector_(std::move(detector)), poll_interval_ms_(detector_->poll_interval_ms()) {}

GameDetectionService::~GameDetectionService() {
  {
    // Dropped without a stop: the loop ends at its next wake-up, silently.
    std::lock_guard held(poll_lock_);
    stop_requested_ = true;
    dropped_ = true;
  }
  poll_wake_.notify_all();
  if (poll_thread_.joinable()) poll_thread_.join();
  {
    std::lock_guard held(work_lock_);
    closing_ = true;
  }
  work_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

GameDetectionService& GameDetectionService::shared() {
  // Lives until the process ends; its threads are joined by the destructor at exit.
  static GameDetectionService service(std::make_unique<GameDetector>());
  return service;
}

void GameDetectionService::install_host(std::shared_ptr<GameHost> host) {
  std::unique_lock held(host_lock_);
  host_ = std::move(host);
}

void GameDetectionService::set_before_game_set(BeforeGameSet hook) {
  auto held_hook = hook ? std::make_shared<const BeforeGameSet>(std::move(hook)) : nullptr;
  std::unique_lock held(before_lock_);
  before_game_set_ = std::move(held_hook);
}

void GameDetectionService::before_naming(const std::string& game_id) {
  {
    std::shared_lock held(engine_game_lock_);
    if (engine_game_ && engine_game_->game && engine_game_->game->game_id == game_id) return;
  }
  std::shared_ptr<const BeforeGameSet> hook;
  {
    std::shared_lock held(before_lock_);
    hook = before_game_set_;
  }
  if (!hook) return;
  std::future<void> work;
  try {
    work = (*hook)(game_id);
  } catch (const std::exception& e) {
    log::warn("[GAMING] work before naming {} failed: {}", game_id, e.what());
    return;
  }
  if (!work.valid()) return;
  if (work.wait_for(kBeforeGameBound) == std::future_status::timeout) {
    log::info("[GAMING] work before naming {} still running after {}s; naming it now", game_id,
              kBeforeGameBound.count());
  }
}

std::shared_ptr<GameHost> GameDetectionService::host() const {
  std::shared_lock held(host_lock_);
  return host_;
}

void GameDetectionService::emit(std::string_view event, const nlohmann::json& payload) {
  if (auto h = host()) h->emit(event, payload);
}

void GameDetectionService::start(std::shared_ptr<GameHost> host) {
  install_host(std::move(host));
  running_.store(true);
  std::thread ending;  // a loop told to stop: it ends at once, then a new one starts
  {
    std::lock_guard held(poll_lock_);
    if (!poll_running_ || stop_requested_) ending = std::move(poll_thread_);
  }
  if (ending.joinable()) ending.join();
  {
    std::lock_guard held(poll_lock_);
    if (!poll_running_) {
      if (poll_thread_.joinable()) poll_thread_.join();
      stop_requested_ = false;
      poll_running_ = true;
      poll_thread_ = std::thread([this] { poll_loop(); });
      log::info("Game detection service started with {}ms poll interval", poll_interval_ms_);
    }
  }
  auto [game, manual] = with_detector([](GameDetector& d) { return std::pair(d.current_game(), d.manual_game().has_value()); });
  if (game) queue(Change{{}, std::move(game), manual});
}

std::expected<void, std::string> GameDetectionService::stop() {
  if (!running_.load()) return std::unexpected(std::string(kNotInitialized));
  {
    std::lock_guard held(poll_lock_);
    stop_requested_ = true;
  }
  poll_wake_.notify_all();
  log::info("Game detection service stop requested");
  queue(Overlay{false});
  return {};
}

void GameDetectionService::poll_loop() {
  const auto period = std::chrono::milliseconds(poll_interval_ms_);
  emit(kDetectionEvent, kavrel::game::detection::serialize(GameEvent{events::ServiceStarted{poll_interval_ms_}}));
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard held(detector_lock_);
      // A failed poll is logged and skipped; the next tick polls again.
      try {
        auto out = detector_->poll();
        changed(out, detector_->current_game(), detector_->manual_game().has_value());
      } catch (const std::exception& e) {
        log::warn("[GAMING] detection poll failed: {}", e.what());
      }
    }
    // Ticks keep their schedule: a slow poll is followed by the next one at once.
    due += period;
    std::unique_lock held(poll_lock_);
    if (poll_wake_.wait_until(held, due, [this] { return stop_requested_; })) break;
  }
  bool dropped = false;
  {
    std::lock_guard held(poll_lock_);
    dropped = dropped_;
  }
  if (!dropped) {
    emit(kDetectionEvent, kavrel::game::detection::serialize(GameEvent{events::ServiceStopped{}}));
    log::info("Game detection service stopped");
  }
  std::lock_guard held(poll_lock_);
  poll_running_ = false;
}

void GameDetectionService::read_engine_switch(GameHost& host) {
  auto status = host.invoke("npc.status", nullptr);
  if (!status) {
    log::debug("[GAMING] npc.status failed: {}", status.error());
    return;
  }
  store_engine_switch(*status);
}

void GameDetectionService::store_engine_switch(const nlohmann::json& status) {
  if (!status.is_object()) return;
  if (auto it = status.find("enabled"); it != status.end() && it->is_boolean()) engine_switch_.store(it->get<bool>());
}

std::optional<DetectedGame> GameDetectionService::current_game_info() {
  return with_detector([](GameDetector& d) { return d.current_game(); });
}

std::expected<void, std::string> GameDetectionService::set_manual_game(const std::optional<std::string>& game_id,
                                                                       std::shared_ptr<GameHost> host) {
  if (!running_.load()) return std::unexpected(std::string(kNotInitialized));
  install_host(std::move(host));
  std::optional<std::string> id = game_id;
  if (id && id->empty()) id.reset();
  std::lock_guard held(detector_lock_);
  auto out = detector_->set_manual_game(id);
  if (!out) return std::unexpected(std::move(out.error()));
  changed(*out, detector_->current_game(), detector_->manual_game().has_value());
  return {};
}

void GameDetectionService::resync() { queue(Resync{}); }

void GameDetectionService::changed(const std::vector<GameEvent>& events, const std::optional<DetectedGame>& game,
                                   bool manual) {
  if (events.empty()) return;
  Change change{{}, game, manual};
  for (const auto& e : events) {
    emit(kDetectionEvent, kavrel::game::detection::serialize(e));
    if (auto flag = overlay_flag(e)) change.overlay.push_back(*flag);
  }
  queue(std::move(change));
}

void GameDetectionService::queue(Work item) {
  std::lock_guard held(work_lock_);
  if (closing_) return;
  work_.push_back(std::move(item));
  if (!worker_.joinable()) worker_ = std::thread([this] { worker_loop(); });
  work_wake_.notify_all();
}

void GameDetectionService::drain() {
  std::unique_lock held(work_lock_);
  work_wake_.wait(held, [this] { return work_.empty() && !work_busy_; });
}

void GameDetectionService::worker_loop() {
  for (;;) {
    Work item;
    {
      std::unique_lock held(work_lock_);
      work_busy_ = false;
      work_wake_.notify_all();
      work_wake_.wait(held, [this] { return closing_ || !work_.empty(); });
      if (work_.empty()) return;
      item = std::move(work_.front());
      work_.pop_front();
      work_busy_ = true;
    }
    if (auto* o = std::get_if<Overlay>(&item)) {
      emit(kOverlayEvent, o->active);
    } else if (auto* c = std::get_if<Change>(&item)) {
      for (bool flag : c->overlay) emit(kOverlayEvent, flag);
      apply_with(c->game, c->manual, false);
    } else {
      auto [game, manual] =
          with_detector([](GameDetector& d) { return std::pair(d.current_game(), d.manual_game().has_value()); });
      apply_with(game, manual, true);
    }
  }
}

void GameDetectionService::apply_with(const std::optional<DetectedGame>& game, bool manual, bool resync) {
  if (resync && !game) return;
  auto h = host();
  if (!h) return;
  if (game) {
    if (auto refused = kavrel::game::validate_game_id(game->game_id)) {
      log::warn("[GAMING] not naming game `{}`: {}", kavrel::game::detection::loggable_name(game->game_id), *refused);
      return;
    }
    before_naming(game->game_id);
  }
  bool manual_activation = false;
  if (auto settings = h->invoke("npc.settings", nullptr); !settings) {
    log::warn("[GAMING] game.ui_settings failed: {}", settings.error());
  } else if (settings->is_object()) {
    auto it = settings->find("activation_mode");
    manual_activation = it != settings->end() && *it == "manual";
  }
  bool enabled = false;
  if (auto status = h->invoke("npc.status", nullptr); !status) {
    log::warn("[GAMING] game.ui_status failed: {}", status.error());
  } else if (status->is_object()) {
    auto it = status->find("enabled");
    enabled = it != status->end() && it->is_boolean() && it->get<bool>();
  }
  const bool gaming = manual_activation ? enabled : game.has_value();
  nlohmann::json doc = set_game_doc(game, gaming, manual);
  if (!resync) {
    std::shared_lock held(engine_game_lock_);
    if (engine_game_ && engine_game_->document == doc) return;
  }
  auto reply = h->invoke("session.set_game", doc);
  if (!reply) {
    log::warn("[GAMING] session.set_game failed: {}", reply.error());
    return;
  }
  std::string domain = "none";
  if (reply->is_object())
    if (auto it = reply->find("domain"); it != reply->end() && it->is_string()) domain = it->get<std::string>();
  log::info("[GAMING] engine game: {} (gaming {}, domain {})", game ? game->game_id : std::string("none"), gaming,
            domain);
  engine_switch_.store(gaming);
  std::unique_lock held(engine_game_lock_);
  engine_game_ = Named{game, manual, std::move(doc)};
}

std::optional<std::string> GameDetectionService::engine_game_id() const {
  std::shared_lock held(engine_game_lock_);
  if (!engine_game_ || !engine_game_->game) return std::nullopt;
  return engine_game_->game->game_id;
}

GameDetectionService::CollectionFacts GameDetectionService::collection_facts() const {
  CollectionFacts out;
  if (!engine_switch_.load()) return out;
  out.gaming = true;
  std::shared_lock held(engine_game_lock_);
  if (engine_game_ && engine_game_->game && engine_game_->game->pid != 0) {
    out.app_id = engine_game_->game->game_id;
    out.app_process = engine_game_->game->process_name;
  }
  return out;
}

}  // namespace kavrel::client::game
