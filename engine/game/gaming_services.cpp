#include "engine/game/gaming_services.h"

#include <algorithm>

#include "core/text/ascii.h"

namespace kavrel::game {

namespace {

// Unicode white space at either end.
std::string_view trim_space(std::string_view s) {
  auto space_at_start = [](std::string_view t) -> std::size_t {
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (t.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xa0))
      return 2;
    if (t.size() >= 3 && c == 0xe1 && static_cast<unsigned char>(t[1]) == 0x9a && static_cast<unsigned char>(t[2]) == 0x80)
      return 3;
    if (t.size() >= 3 && c == 0xe2) {
      const auto b = static_cast<unsigned char>(t[1]), d = static_cast<unsigned char>(t[2]);
      if (b == 0x80 && ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf)) return 3;
      if (b == 0x81 && d == 0x9f) return 3;
    }
    if (t.size() >= 3 && c == 0xe3 && static_cast<unsigned char>(t[1]) == 0x80 && static_cast<unsigned char>(t[2]) == 0x80)
      return 3;
    return 0;
  };
  auto space_at_end = [&](std::string_view t) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
      if (space_at_start(t.substr(t.size() - n)) == n) return n;
    return 0;
  };
  while (!s.empty()) {
    const std::size_t n = space_at_start(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = space_at_end(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::optional<npc::NpcVerdict> ManagerVoiceLineFilter::judge_game_stream_line(std::span<const float> samples,
                                                                              bool final_segment) {
  std::shared_lock r(manager_->state_lock());
  return manager_->judge_game_stream_line(samples, final_segment);
}

std::optional<npc::NpcVerdict> ManagerVoiceLineFilter::judge_voice_line(std::span<const float> samples,
                                                                        bool final_segment) {
  std::shared_lock r(manager_->state_lock());
  return manager_->judge_voice_line(samples, final_segment);
}

GameAudioState::GameAudioState(std::vector<std::string> apps)
    : apps_(std::make_shared<const std::vector<std::string>>(std::move(apps))) {}

void GameAudioState::set_apps(std::vector<std::string> apps) {
  auto next = std::make_shared<const std::vector<std::string>>(std::move(apps));
  std::unique_lock w(lock_);
  apps_ = std::move(next);
}

bool GameAudioState::lists_app(const std::optional<std::string>& app) const {
  if (!app) return false;
  const std::string_view trimmed = trim_space(*app);
  if (trimmed.empty()) return false;
  std::shared_ptr<const std::vector<std::string>> apps;
  {
    std::shared_lock r(lock_);
    apps = apps_;
  }
  const std::string name = text::ascii_lower(trimmed);
  const bool by_prefix = std::ranges::any_of(*apps, [&](const std::string& entry) {
    return entry.ends_with('*') && name.starts_with(std::string_view(entry).substr(0, entry.size() - 1));
  });
  return by_prefix || std::ranges::find(*apps, name) != apps->end();
}

GamingServices build_services(std::shared_ptr<voice_profile::ResourceSlot> resources, runtime::Runtime& rt,
                              voice_profile::VoiceProfileStore store) {
  GamingServices services;
  services.gaming = std::make_shared<GamingModeManager>(nullptr, GamingModeSettings{});
  auto matcher = std::make_shared<npc::NpcMatcher>(kMatcherDim, kMatcherThreshold, kMatcherAlpha);
  services.profiles = std::make_shared<voice_profile::VoiceProfileLifecycle>(std::move(resources), std::move(matcher),
                                                                             std::move(store), rt);
  // The callback holds gaming mode weakly: the lifecycle may outlive it in a detached load.
  services.profiles->set_language_callback(std::make_shared<std::function<void(std::string_view)>>(
      [weak = std::weak_ptr<GamingModeManager>(services.gaming)](std::string_view language) {
        if (auto gaming = weak.lock()) profile_language_listener(gaming, language);
      }));
  services.voice_lines = std::make_shared<ManagerVoiceLineFilter>(services.gaming);
  services.game_audio = std::make_shared<GameAudioState>();
  services.app_capture = services.game_audio;
  return services;
}

void profile_language_listener(const std::shared_ptr<GamingModeManager>& gaming, std::string_view language) {
  std::shared_lock r(gaming->state_lock());
  gaming->set_npc_profile_language(language);
}

bool on_host_game_audio(const GamingServices& services, const std::optional<std::string>& game) {
  services.profiles->set_game_audio_off(game);
  std::shared_lock r(services.gaming->state_lock());
  return services.gaming->on_host_game_audio(game.has_value());
}

void switch_gaming_mode(const GamingServices& services, std::shared_ptr<host::EventSink> sink, bool on) {
  if (!services.gaming) return;
  if (sink) services.gaming->set_event_sink(std::move(sink));
  if (on)
    services.gaming->enable();
  else
    services.gaming->disable();
}

GamingModeObserver gaming_mode_observer(std::weak_ptr<GamingServices> services,
                                        std::function<std::shared_ptr<host::EventSink>()> listener) {
  return [services = std::move(services), listener = std::move(listener)](bool on) {
    if (auto g = services.lock()) switch_gaming_mode(*g, listener ? listener() : nullptr, on);
  };
}

}  // namespace kavrel::game
