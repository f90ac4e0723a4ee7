/*
 * Decides for each recognition result whether the loop may show it. A result with audio goes
 * through the check runner, and its verdict leads to keeping, dropping or masking; one without
 * audio falls back on the verdict cached for its stream. Returning true lets the result go on, and
 * false means it has been dealt with here, by retiring the utterance or by tracking its text
 * unshown. The cache ties the calls together: a kept result or a dropped interim sets it, while a
 * dropped final or a failed check clears it.
 */
#include "engine/pipeline/npc/npc_stage.h"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/log/redacted.h"
#include "engine/pipeline/intake/audio_router.h"
#include "engine/pipeline/npc/retirement.h"
#include "engine/pipeline/npc/span_mask.h"
#include "engine/pipeline/npc/unshown.h"
#include "engine/pipeline/records/utterance_records.h"
#include "engine/pipeline/segments/segment_mt.h"
#include "engine/pipeline/stages/segment_stages.h"
#include "engine/pipeline/units.h"

namespace kavrel::pipeline::npc {

std::uint8_t lane_of(const loop::AsrStreamMessage& m) {
  // Stream 0 is the microphone whatever the game flag says, so this test has to come first.
  if (m.stream == 0) return kLaneMicrophone;
  return m.game_lane ? kLaneGame : kLaneDesktop;
}

std::string_view stream_label(const loop::AsrStreamMessage& m) {
  switch (lane_of(m)) {
    case kLaneMicrophone: return "mic";
    case kLaneGame: return "game";
    default: return "desktop";
  }
}

std::string_view recogniser_kind_name(std::uint8_t kind) {
  // A kind above 3 is replaced before the cast, so the label lookup gets an enumerator it is
  // expected to know.
  return pipeline::intake::model_kind_label(kind <= 3 ? static_cast<pipeline::intake::ModelKind>(kind) : pipeline::intake::ModelKind::Transducer);
}

namespace {

std::string redact(std::string_view text) { return fmt::format("{}", log::Redacted(text)); }

float verdict_score(const NpcVerdict& verdict) {
  // A keep without a score is reported as 0.
  if (const auto* keep = std::get_if<NpcKeep>(&verdict)) return keep->score.value_or(0.0F);
  if (const auto* drop = std::get_if<NpcDrop>(&verdict)) return drop->score;
  return std::get<NpcKeepExcept>(verdict).score;
}

}  // namespace

NpcStage::NpcStage(NpcInputs inputs)
    : in_(std::move(inputs)), checker_(in_.runtime, in_.filter, in_.time, in_.deadline) {
  if (!in_.languages) in_.languages = std::make_shared<loop::LanguageSettings>();
  // Filled in here so that later calls can use the clock, the languages and the stages without a
  // null test.
  if (!in_.wall_ms) in_.wall_ms = system_wall_ms;
  // Without a segment stage there are no segment tables to clear.
  if (!in_.stages) in_.stages = std::make_shared<stages::SegmentStages>(stages::StageInputs{});
}

boost::asio::awaitable<bool> NpcStage::judge(loop::AsrStreamMessage& m, loop::MessageIds& ids,
                                             loop::ResultContext& ctx) {
  // Taking the audio out leaves the message without it, so the buffer is not carried on through
  // the later stages.
  std::optional<std::vector<float>> audio = std::exchange(m.analysis_audio, std::nullopt);
  // Without audio only a flagged result consults the cache; an unflagged one passes, even on a
  // stream last judged NPC.
  if (!audio) co_return m.npc_check ? judge_cached(m, ids) : true;
  if (!checker_.has_filter()) co_return true;

  // The text and the sample count are noted before the check: the audio is moved into the input
  // below, and masking may later replace the text, while the log needs both as they were.
  const std::string redacted = redact(m.text);
  const std::size_t samples = audio->size();
  NpcCheckInput input;
  input.stream = m.stream;
  input.lane = lane_of(m);
  input.audio = std::move(*audio);
  input.is_final = m.is_final;
  input.confidence_measured = m.confidence_measured;
  input.confidence = m.confidence;
  input.recogniser_kind = std::string(recogniser_kind_name(m.recogniser_kind));
  CheckOutcome outcome = co_await checker_.run(std::move(input));

  if (!outcome.verdict) {
    KLOG_WARN("[NPC] Check failed ({}ms), proceeding: {}", rounded_ms(outcome.check_ms), outcome.error);
    // Forgetting the old verdict keeps a failed check from blocking the stream: flagged results
    // without audio then pass until a new verdict is cached.
    cache_.erase(m.stream);
    co_return true;
  }
  const NpcVerdict& verdict = *outcome.verdict;
  if (std::holds_alternative<NpcDrop>(verdict)) co_return on_drop(m, ids, verdict, outcome, samples, redacted);
  if (std::holds_alternative<NpcKeepExcept>(verdict))
    co_return on_keep_except(m, ids, ctx, verdict, outcome, redacted);
  keep(m, ctx, verdict, outcome);
  co_return true;
}

bool NpcStage::on_drop(const loop::AsrStreamMessage& m, loop::MessageIds& ids, const NpcVerdict& verdict,
                       const CheckOutcome& outcome, std::size_t samples, const std::string& redacted) {
  const NpcDrop& drop = std::get<NpcDrop>(verdict);
  // A noise drop skips this log line but is otherwise treated like an NPC drop.
  if (!drop.noise) {
    KLOG_INFO("[NPC] NPC detected ({}ms, {}samples), skipping: \"{}\"", rounded_ms(outcome.check_ms), samples,
              redacted);
  }
  report(audio::DevEvent::npc_check(std::string(stream_label(m)), true, drop.score, truncated_ms(outcome.check_ms)));
  // A final ends the utterance, so its verdict must not spill over to the next one and the cache
  // entry goes. An interim stores true, so the flagged results that follow without audio are
  // withheld as well.
  if (m.is_final) {
    cache_.erase(m.stream);
    retire(m, ids, decision(verdict));
  } else {
    cache_[m.stream] = true;
    suppress(m, ids);
  }
  return false;
}

bool NpcStage::on_keep_except(loop::AsrStreamMessage& m, loop::MessageIds& ids, loop::ResultContext& ctx,
                              const NpcVerdict& verdict, const CheckOutcome& outcome,
                              const std::string& redacted) {
  const NpcKeepExcept& except = std::get<NpcKeepExcept>(verdict);
  // Without token times the words cannot be matched to the spans, so the whole text is kept
  // unmasked.
  if (!m.token_timing) {
    keep(m, ctx, verdict, outcome);
    return true;
  }
  std::string masked = mask_tokens(*m.token_timing, except.spans);
  KLOG_INFO("[NPC] span-masked {}ms: \"{}\" -> \"{}\"", span_list(except.spans), redacted, redact(masked));
  // Nothing is left to show, so this ends like a dropped final, with the decision recorded.
  if (masked.empty()) {
    cache_.erase(m.stream);
    KLOG_INFO("[NPC] final fully span-masked (stream {}), retiring utterance", m.stream);
    retire(m, ids, decision(verdict));
    return false;
  }
  KLOG_INFO("[NPC] span-masked final on stream {}: retiring un-masked segment state, re-segmenting masked text",
            m.stream);
  // Retiring closes the old message id first, so the masked text opens a new message instead of
  // continuing the unmasked one. No decision is passed, because the utterance goes on and is not
  // to be recorded as filtered.
  retire(m, ids, std::nullopt);
  m.text = std::move(masked);
  keep(m, ctx, verdict, outcome);
  return true;
}

void NpcStage::keep(const loop::AsrStreamMessage& m, loop::ResultContext& ctx, const NpcVerdict& verdict,
                    const CheckOutcome& outcome) {
  // The decision object is built only for finals and only at the diagnostics level, which spares
  // the work on other results.
  if (m.is_final && diagnostic_records()) ctx.npc_decision = std::make_shared<const json::Value>(decision(verdict));
  report(audio::DevEvent::npc_check(std::string(stream_label(m)), false, verdict_score(verdict),
                                      truncated_ms(outcome.check_ms)));
  // Replaces an earlier NPC verdict, so flagged results without audio on this stream pass again.
  cache_[m.stream] = false;
}

bool NpcStage::judge_cached(const loop::AsrStreamMessage& m, loop::MessageIds& ids) {
  const auto found = cache_.find(m.stream);
  // A stream with no cached verdict is treated as not NPC.
  if (found == cache_.end() || !found->second) return true;
  KLOG_INFO("[NPC] Throttled, cached=NPC, skipping: \"{}\"", log::Redacted(m.text));
  report(audio::DevEvent::npc_cached_skip(std::string(stream_label(m)), m.text));
  // A final closes the utterance and clears the entry; an interim leaves it set, so the next
  // flagged result without audio is skipped too.
  if (m.is_final) {
    cache_.erase(m.stream);
    retire(m, ids, json::Value{{"verdict", "drop"}, {"reason", "cached"}});
  } else {
    suppress(m, ids);
  }
  return false;
}

void NpcStage::gated_interim(const loop::AsrStreamMessage& m, const loop::MessageIds& ids) {
  // The text comes from gated_text and not from text, and without it there is nothing to track.
  if (!m.gated_text) return;
  track_unshown(*in_.stages, *in_.languages, m, *m.gated_text, ids.find(m.stream));
}

void NpcStage::retire(const loop::AsrStreamMessage& m, loop::MessageIds& ids,
                      std::optional<json::Value> record_decision) {
  // The wall clock is read at the moment of retirement and serves a new record id if one is
  // needed.
  retire_utterance(*in_.stages, ids, in_.host.get(), m, Retirement{std::move(record_decision), in_.wall_ms()});
}

void NpcStage::suppress(const loop::AsrStreamMessage& m, const loop::MessageIds& ids) {
  track_unshown(*in_.stages, *in_.languages, m, m.text, ids.find(m.stream));
}

json::Value NpcStage::decision(const NpcVerdict& verdict) const {
  return segment_mt::npc_filter_decision(verdict, in_.gaming.get());
}

bool NpcStage::diagnostic_records() const {
  // Records are optional in the stage's inputs, and without them diagnostics count as off.
  if (!in_.stages->inputs().records) return false;
  return in_.stages->inputs().records->settings().records == records::Level::Diagnostics;
}

void NpcStage::report(audio::DevEvent event) const {
  if (!in_.recorder) return;
  // The slot is asked at each report, so a recorder that is put in or taken out later is
  // respected; with none present the event is discarded.
  if (auto recorder = in_.recorder->get()) recorder->send_event(std::move(event));
}

}  // namespace kavrel::pipeline::npc
