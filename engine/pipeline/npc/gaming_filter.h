#pragma once
// Gaming mode as the pipeline sees it: its view of the detected game, and the
// NPC voice filter the result loop judges results with. While gaming mode is
// off, or no game's filter is built, every result is kept unjudged.

#include <memory>
#include <optional>

#include "engine/game/gaming_services.h"
#include "engine/game/utterance_filter.h"
#include "engine/pipeline/intake/audio_router.h"
#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/npc/utterance_filter.h"

namespace kavrel::pipeline::npc {

class GamingView final : public GamingModeView {
 public:
  explicit GamingView(std::shared_ptr<game::GamingModeManager> manager) : manager_(std::move(manager)) {}
  bool gaming_mode_on() const override;
  std::optional<GameSnapshot> current_game() const override;
  bool has_active_game() const override;
  void set_session_record(std::optional<audio::capture::AudioCaptureHandle> capture) override;
  void settle_game_audio() override;

 private:
  std::shared_ptr<game::GamingModeManager> manager_;
};

class GamingNpcFilter final : public UtteranceFilter {
 public:
  GamingNpcFilter(std::shared_ptr<game::GamingModeManager> manager, std::shared_ptr<game::VoiceLineFilter> lines)
      : manager_(std::move(manager)), lines_(std::move(lines)) {}
  NpcVerdict check(NpcCheckInput input) override;

 private:
  std::shared_ptr<game::GamingModeManager> manager_;
  std::shared_ptr<game::VoiceLineFilter> lines_;
};

// Which streams' results the audio router hands over with their audio for judging: those gaming
// mode checks now (its switches, read at each call).
class RouterNpcFilter final : public intake::UtteranceFilter {
 public:
  explicit RouterNpcFilter(std::shared_ptr<game::GamingModeManager> manager) : filter_(std::move(manager)) {}
  // Whether gaming mode checks `stream` now.
  bool wants(std::uint32_t stream, std::uint8_t lane_kind) const override;
  std::chrono::milliseconds min_analysis_interval() const override;
  void observe(std::uint32_t stream) override;

 private:
  game::GamingUtteranceFilter filter_;
};

// The pipeline's verdict for the NPC filter's.
NpcVerdict to_pipeline_verdict(const kavrel::npc::NpcVerdict& verdict);

}  // namespace kavrel::pipeline::npc
