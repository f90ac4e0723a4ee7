#pragma once
// The engine's gaming side, assembled once per engine: gaming mode's manager,
// the voice-profile lifecycle with its NPC matcher, the seams the host may
// replace (the judge of voice lines, per-application capture) and the list of
// applications whose audio the host turns off. Also the host's reports about
// game audio and the profile language gaming mode follows.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/game/game_domain.h"
#include "engine/game/gaming_mode.h"
#include "engine/npc/npc_filter.h"
#include "engine/voice_profile/lifecycle.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::host {
class EventSink;
}

namespace kavrel::game {

// Judges voice lines for the engine; the default asks gaming mode's manager.
class VoiceLineFilter {
 public:
  virtual ~VoiceLineFilter() = default;
  virtual std::optional<npc::NpcVerdict> judge_game_stream_line(std::span<const float> samples,
                                                                bool final_segment) = 0;
  virtual std::optional<npc::NpcVerdict> judge_voice_line(std::span<const float> samples, bool final_segment) = 0;
};

class ManagerVoiceLineFilter final : public VoiceLineFilter {
 public:
  explicit ManagerVoiceLineFilter(std::shared_ptr<GamingModeManager> manager) : manager_(std::move(manager)) {}
  std::optional<npc::NpcVerdict> judge_game_stream_line(std::span<const float> samples, bool final_segment) override;
  std::optional<npc::NpcVerdict> judge_voice_line(std::span<const float> samples, bool final_segment) override;

 private:
  std::shared_ptr<GamingModeManager> manager_;
};

// Capturing one application's audio on its own.
class AppCaptureSeam {
 public:
  virtual ~AppCaptureSeam() = default;
  virtual std::expected<void, std::string> capture(std::string_view app) = 0;
  // The application captured now; none.
  virtual std::optional<std::string> captured_app() const = 0;
};

inline constexpr std::string_view kNoAppCapture = "per-application capture needs Windows process loopback";

// The applications whose audio the host turns off (names lower-cased; an entry ending in "*"
// names every application it begins). Also the default per-application capture seam, which
// refuses.
class GameAudioState final : public AppCaptureSeam {
 public:
  explicit GameAudioState(std::vector<std::string> apps = {});

  // Whether `app` (trimmed, ASCII letters lower-cased) is on the list.
  bool lists_app(const std::optional<std::string>& app) const;
  void set_apps(std::vector<std::string> apps);

  std::expected<void, std::string> capture(std::string_view) override {
    return std::unexpected(std::string(kNoAppCapture));
  }
  std::optional<std::string> captured_app() const override { return std::nullopt; }

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const std::vector<std::string>> apps_;
};

struct GamingServices {
  // The RNNLM lifecycle joins here when the engine has one (its owner's type is the pipeline's port).
  std::shared_ptr<void> rnnlm;
  std::shared_ptr<GamingModeManager> gaming;
  std::shared_ptr<voice_profile::VoiceProfileLifecycle> profiles;
  std::shared_ptr<VoiceLineFilter> voice_lines;
  std::shared_ptr<AppCaptureSeam> app_capture;
  std::shared_ptr<GameAudioState> game_audio;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(true);
};

// The NPC matcher's settings at assembly.
inline constexpr std::size_t kMatcherDim = 192;
inline constexpr float kMatcherThreshold = 0.5F;
inline constexpr float kMatcherAlpha = 0.3F;

// Assembles the services over the engine's resource-manager slot.
GamingServices build_services(std::shared_ptr<voice_profile::ResourceSlot> resources, runtime::Runtime& rt,
                              voice_profile::VoiceProfileStore store = voice_profile::VoiceProfileStore::for_user());

// The lifecycle's language callback: hands the chosen profile language to gaming mode.
void profile_language_listener(const std::shared_ptr<GamingModeManager>& gaming, std::string_view language);

// Gaming mode switches on or off, telling the host through `sink` (none: the sink it has).
void switch_gaming_mode(const GamingServices& services, std::shared_ptr<host::EventSink> sink, bool on);

// The observer the engine registers in its gaming context: every switch reaches gaming mode with
// the host's current listener. Holds the services weakly.
GamingModeObserver gaming_mode_observer(std::weak_ptr<GamingServices> services,
                                        std::function<std::shared_ptr<host::EventSink>()> listener);

// The host turned `game`'s audio off (a game) or hears it again (none): the lifecycle learns of
// it first, then gaming mode. True when gaming mode's audio-off state changed.
bool on_host_game_audio(const GamingServices& services, const std::optional<std::string>& game);

}  // namespace kavrel::game
