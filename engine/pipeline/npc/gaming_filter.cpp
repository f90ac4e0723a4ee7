/*
 * Adapts the gaming mode manager and the game's voice line filter to the interfaces the pipeline
 * uses. The view answers questions about the detected game, the router filter decides which
 * streams are to be judged, and the NPC filter judges a line and translates the verdict into the
 * pipeline's type. They work on a shared manager, and its state is read under the shared state
 * lock.
 */
#include "engine/pipeline/npc/gaming_filter.h"

#include <shared_mutex>

namespace kavrel::pipeline::npc {

bool GamingView::gaming_mode_on() const {
  std::shared_lock r(manager_->state_lock());
  return manager_->state().gaming_mode_on.load();
}

std::optional<GameSnapshot> GamingView::current_game() const {
  const auto game = manager_->current_game();
  if (!game) return std::nullopt;
  GameSnapshot out;
  out.game_id = game->game_id;
  out.display_name = game->display_name;
  // An unknown process name becomes an empty string and an unknown process id 0, so readers of the
  // snapshot must treat those two values as "not known".
  out.process_name = game->app_name.value_or("");
  out.process_id = game->pid.value_or(0);
  return out;
}

bool GamingView::has_active_game() const { return manager_->current_game().has_value(); }

void GamingView::set_session_record(std::optional<audio::capture::AudioCaptureHandle> capture) {
  manager_->set_session_record(std::move(capture));
}

void GamingView::settle_game_audio() { manager_->settle_game_audio(); }

bool RouterNpcFilter::wants(std::uint32_t stream, std::uint8_t lane_kind) const {
  // A lane that is neither microphone nor game is taken as desktop, so an unexpected value still
  // maps to a valid stream kind.
  const auto kind = lane_kind == kLaneMicrophone ? game::StreamKind::Microphone
                    : lane_kind == kLaneGame     ? game::StreamKind::GameStream
                                                 : game::StreamKind::Desktop;
  return filter_.applies_to({stream, kind});
}

std::chrono::milliseconds RouterNpcFilter::min_analysis_interval() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(filter_.recheck_interval());
}

// The NPC filter forgets a line's evidence at its final by itself, and the matcher's smoothed
// score spans lines on purpose (it is reset when its profile changes): nothing to forget here.
void RouterNpcFilter::observe(std::uint32_t) {}

NpcVerdict to_pipeline_verdict(const kavrel::npc::NpcVerdict& verdict) {
  if (std::holds_alternative<kavrel::npc::DropVerdict>(verdict)) {
    // The filter's drop verdict is turned into a fixed score of 1.0 and is not marked as noise,
    // which lets the NPC stage log it as a detected NPC line.
    return NpcDrop{.noise = false, .score = 1.0F};
  }
  if (const auto* partial = std::get_if<kavrel::npc::KeepExceptVerdict>(&verdict)) {
    NpcKeepExcept out{.score = 1.0F};
    for (const auto& span : partial->spans) out.spans.push_back({span.start_ms, span.end_ms});
    return out;
  }
  return NpcKeep{};
}

NpcVerdict NpcFilterCheck(game::GamingModeManager&, NpcCheckInput&);

NpcVerdict GamingNpcFilter::check(NpcCheckInput input) {
  // The flag is copied inside its own scope so the state lock is released before the judgement,
  // which would otherwise hold up writers of the state for its whole length.
  bool on = false;
  {
    std::shared_lock r(manager_->state_lock());
    on = manager_->state().gaming_mode_on.load();
  }
  if (!on) {
    manager_->count_bypassed();
    return NpcKeep{};
  }
  // Lanes other than the game's, desktop included, are judged as voice lines.
  const auto verdict = input.lane == kLaneGame ? lines_->judge_game_stream_line(input.audio, input.is_final)
                                               : lines_->judge_voice_line(input.audio, input.is_final);
  // No verdict from the line filter counts as bypassed, just as when gaming mode is off, and the
  // result is kept.
  if (!verdict) {
    manager_->count_bypassed();
    return NpcKeep{};
  }
  NpcVerdict out = to_pipeline_verdict(*verdict);
  // A partly masked line counts as translated too, since some of its words may still be shown; a
  // dropped one is not counted here.
  if (!std::holds_alternative<NpcDrop>(out)) manager_->count_translated();
  return out;
}

}  // namespace kavrel::pipeline::npc
