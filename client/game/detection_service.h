#pragma once
// The application's game detection service: a poll thread drives the game
// detector every poll interval, each change goes to the front end as
// "game-detection-event" and "gaming-overlay-active", and a worker thread
// names the current game to the engine ("session.set_game"), one change at a
// time and in order. The front end's host (events out, engine operations) is
// installed by the commands; without one nothing is emitted or named.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/game/detector.h"
#include "client/game/seen_games.h"

namespace kavrel::client::game {

class GameHost {
 public:
  virtual ~GameHost() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Blocks the calling thread until the engine answers.
  virtual std::expected<nlohmann::json, std::string> invoke(std::string op, nlohmann::json args) = 0;
};

// Work run before a new game is named to the engine (the game's pack sync): started by the
// call, finished when the future is ready. The service waits for it at most kBeforeGameBound,
// then drops the future: it must be one whose drop does not wait (a promise's).
using BeforeGameSet = std::function<std::future<void>(const std::string& game_id)>;

class GameDetectionService {
 public:
  static constexpr std::string_view kNotInitialized = "Service not initialized";
  static constexpr std::chrono::seconds kBeforeGameBound{3};

  explicit GameDetectionService(std::unique_ptr<GameDetector> detector);
  ~GameDetectionService();  // stops and joins both threads
  GameDetectionService(const GameDetectionService&) = delete;
  GameDetectionService& operator=(const GameDetectionService&) = delete;

  // The process-wide service over the machine's processes.
  static GameDetectionService& shared();

  void install_host(std::shared_ptr<GameHost> host);
  // Installs the work run before naming a new game (none: names at once).
  void set_before_game_set(BeforeGameSet hook);
  // Installs the host, starts the poll thread unless one runs, and names the current game again.
  void start(std::shared_ptr<GameHost> host);
  // Asks the poll thread to end and the overlay to leave game mode.
  std::expected<void, std::string> stop();
  bool running() const noexcept { return running_.load(); }
  // Names a game by hand (or gives detection back); the detector's refusal text on failure.
  std::expected<void, std::string> set_manual_game(const std::optional<std::string>& game_id,
                                                   std::shared_ptr<GameHost> host);
  // Names the current game to the engine again (after an activation-mode change).
  void resync();

  // What the detector returned: emitted, then applied to the engine by the worker.
  void changed(const std::vector<GameEvent>& events, const std::optional<DetectedGame>& game, bool manual);
  std::optional<std::string> engine_game_id() const;

  // The game facts data collection attaches to its samples: while the engine's gaming switch is
  // off, nothing; otherwise `gaming` is true and, when the last naming named a game with a
  // process (pid not 0), its id and process name. `npc_profile` is always false here: the
  // collector fills it from the engine's NPC events.
  struct CollectionFacts {
    std::optional<std::string> app_id;
    std::optional<std::string> app_process;
    bool gaming = false;
    bool npc_profile = false;
    friend bool operator==(const CollectionFacts&, const CollectionFacts&) = default;
  };
  CollectionFacts collection_facts() const;
  void set_engine_switch(bool on) { engine_switch_.store(on); }
  // Asks the engine ("npc.status") whether gaming mode is on and keeps the answer; a failed
  // call or a reply without a boolean "enabled" leaves the switch as it was.
  void read_engine_switch(GameHost& host);
  // The same, from an "npc.status" reply already read.
  void store_engine_switch(const nlohmann::json& status);
  // The game the detector holds now.
  std::optional<DetectedGame> current_game_info();
  bool engine_switch() const { return engine_switch_.load(); }
  std::uint64_t poll_interval_ms() const noexcept { return poll_interval_ms_; }
  SeenGames& seen() noexcept { return seen_; }

  // Runs `f` on the detector under its lock.
  template <class F>
  auto with_detector(F&& f) {
    std::lock_guard held(detector_lock_);
    return f(*detector_);
  }

  // Waits until every queued change has been applied (tests; the worker stays).
  void drain();

 private:
  struct Change {
    std::vector<bool> overlay;
    std::optional<DetectedGame> game;
    bool manual = false;
  };
  struct Overlay {
    bool active = false;
  };
  struct Resync {};
  using Work = std::variant<Change, Overlay, Resync>;

  void queue(Work item);
  void poll_loop();
  void worker_loop();
  void emit(std::string_view event, const nlohmann::json& payload);
  void apply_with(const std::optional<DetectedGame>& game, bool manual, bool resync);
  std::shared_ptr<GameHost> host() const;

  std::mutex detector_lock_;
  std::unique_ptr<GameDetector> detector_;
  std::uint64_t poll_interval_ms_;

  void before_naming(const std::string& game_id);

  mutable std::shared_mutex before_lock_;
  std::shared_ptr<const BeforeGameSet> before_game_set_;

  mutable std::shared_mutex host_lock_;
  std::shared_ptr<GameHost> host_;

  std::atomic<bool> running_{false};
  std::atomic<bool> engine_switch_{false};

  std::mutex poll_lock_;
  std::condition_variable poll_wake_;
  bool stop_requested_ = false;
  bool poll_running_ = false;
  bool dropped_ = false;
  std::thread poll_thread_;

  std::mutex work_lock_;
  std::condition_variable work_wake_;
  std::deque<Work> work_;
  bool work_busy_ = false;
  bool closing_ = false;
  std::thread worker_;

  mutable std::shared_mutex engine_game_lock_;
  struct Named {
    std::optional<DetectedGame> game;
    bool manual = false;
    nlohmann::json document;
  };
  std::optional<Named> engine_game_;
  SeenGames seen_;
};

}  // namespace kavrel::client::game
