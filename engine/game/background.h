#pragma once
// The slow work a game change starts, away from the reactions and the session
// operation that asked for it: the Qwen3-ASR biasing refresh, the per-game
// resource downloads (with the game's content-pack sync), the NPC profile load
// of a game pinned by hand, the Standard-tier re-evaluation after a game exits,
// the two tasks of a game the host names, and the one-time set-up of the speaker
// encoder NPC voice filtering compares voices with.
//
// Tasks take the gaming context weakly and end quietly once it is gone; what
// they wait for logs its own failures, and the tasks drop the outcomes.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/game/gaming_context.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::npc {
class SpeakerEncoder;
}
namespace kavrel::resources {
class ResourceManager;
namespace packs {
class PackClient;
}
}  // namespace kavrel::resources
namespace kavrel::voice_profile {
class VoiceProfileLifecycle;
}

namespace kavrel::game {

// What the background work reaches of the engine's other services. Every member may be empty;
// the step that needs it is then skipped.
struct BackgroundHooks {
  // The engine's task runtime (it outlives every engine); required for spawning.
  runtime::Runtime* runtime = nullptr;

  // Qwen3-ASR: whether a backend is installed, and handing it a biasing text (whether it applied it).
  std::function<bool()> qwen_installed;
  std::function<bool(std::string text)> set_qwen_biasing;
  // The biasing text for a game (or none) and the in-game flag.
  std::function<boost::asio::awaitable<std::string>(std::optional<std::string> game, bool in_game)> biasing_terms;
  // Re-runs the session's recognition tier decision with the biasing text; ends with the decision.
  std::function<boost::asio::awaitable<void>(std::string biasing_text)> redecide_tier;

  // The game's resource manifest (queueing its downloads), the generic gaming dictionary's update
  // and the game's own dictionaries.
  std::function<boost::asio::awaitable<void>(std::string game)> sync_game_manifest;
  std::function<boost::asio::awaitable<void>()> queue_base_gaming_update;
  std::function<boost::asio::awaitable<void>(std::string game)> queue_game_hotwords;

  // The pack client for the current API base and account; none: no pack sync.
  std::function<boost::asio::awaitable<std::shared_ptr<const resources::packs::PackClient>>()> pack_client;
  // The languages packs are synced for.
  std::function<std::vector<std::string>()> pack_languages;
  // After a sync installed packs: the language models look for new folders.
  std::function<void()> after_pack_install;

  // The resource manager the speaker model is acquired from; none before it exists.
  std::function<std::shared_ptr<resources::ResourceManager>()> resources;
  // The speaker model's folder when it is on disk already.
  std::function<std::optional<std::filesystem::path>()> find_speaker_model_dir;
  // Prepares and loads an encoder over a model folder; the error text on failure. Empty: the
  // real encoder (ONNX Runtime).
  std::function<std::expected<std::shared_ptr<npc::SpeakerEncoder>, std::string>(const std::filesystem::path&)>
      load_speaker_encoder;

  // The pause before the Standard tier is re-evaluated, and the longest wait for a pack sync.
  std::chrono::milliseconds tier_settle{2000};
  std::chrono::milliseconds pack_wait{3000};
};

// Starts `task` on the context's runtime as counted background work; nothing without a runtime.
void spawn_background(GamingContext& context, boost::asio::awaitable<void> task);
// Waits up to `limit` for every background task started so far to end; false when one still runs.
bool wait_background_work(const GamingContext& context, std::chrono::steady_clock::duration limit);

// Rebuilds the Qwen3-ASR biasing text for the current game and hands it to the installed
// backend; nothing without one.
boost::asio::awaitable<void> refresh_qwen_biasing(std::shared_ptr<GamingContext> context, std::string reason);

// A started game's resources: its content packs (unless the host installs packs itself; waited
// for at most `pack_wait` when the account's packs are installed here), its manifest, the
// generic gaming dictionary, its dictionaries, then the biasing refresh.
boost::asio::awaitable<void> download_game_resources(std::weak_ptr<GamingContext> context, std::string game_id);

// The NPC profile of a game pinned by hand.
boost::asio::awaitable<void> load_manual_profile(std::string game_id,
                                                 std::shared_ptr<voice_profile::VoiceProfileLifecycle> profiles,
                                                 std::shared_ptr<host::EventSink> listener);

// After `tier_settle`: without a Qwen3-ASR backend, the Standard tier decision is run again.
boost::asio::awaitable<void> reevaluate_standard_tier(std::weak_ptr<GamingContext> context, std::string reason);

// The session start's pack sync: for gaming mode's current game, unless the host installs packs
// itself; started on the context's runtime, returns at once.
void spawn_current_game_pack_sync(GamingContext& context);

namespace host_game {
// A game the host named: its manifest, the generic gaming dictionary, its dictionaries and the
// biasing refresh (no pack sync: that is the task below).
boost::asio::awaitable<void> refresh_game_resources(std::weak_ptr<GamingContext> context, std::string game_id);
// Its content packs, unless the host installs packs itself or there is no pack client.
boost::asio::awaitable<void> sync_packs_for_host_game(std::weak_ptr<GamingContext> context, std::string game_id);
// Records the host's game and, for a newly named one, starts both tasks on the context's runtime.
void on_host_named_game(GamingContext& context, HostNamedGame game);
}  // namespace host_game

// ---- the speaker encoder ----

// The model folder an install path gives: the path when it is a folder holding the model file,
// its folder when it is an existing ".onnx" file, else none (logged).
std::optional<std::filesystem::path> speaker_model_from_install(const std::filesystem::path& install);

// Sets the encoder up once: from disk, else through the resource manager; a second call while
// one runs, or once the encoder is there, does nothing.
boost::asio::awaitable<void> init_speaker_encoder(std::shared_ptr<GamingModeManager> gaming,
                                                  std::shared_ptr<const BackgroundHooks> hooks);
// Starts init_speaker_encoder on the context's runtime; returns at once.
void spawn_speaker_encoder_init(GamingContext& context);

}  // namespace kavrel::game
