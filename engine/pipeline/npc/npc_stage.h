#pragma once
// The NPC stage of the result loop. Every recognition result that brings
// analysis audio is judged by the NPC voice filter before it is shown:
//
// - keep: the result goes on as it is;
// - drop: a final is not shown, its stream's utterance is retired and the
//   message on screen retracted; an interim is tracked without being shown;
// - keep_except: the words spoken inside the NPC spans are masked out; the
//   rest replaces the shown message under a new id, or, when nothing is
//   left, the result is dropped like an NPC final;
// - no verdict (the check failed, or did not answer within its deadline):
//   the result goes on as it is.
//
// A flagged result without audio is judged by the stream's last verdict.
// Without a filter no check runs; results and their audio pass through.
//
// All state belongs to the loop's task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/pipeline/collect/dev_recorder.h"
#include "engine/pipeline/gaming_view.h"
#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/npc/npc_check.h"
#include "engine/pipeline/npc/utterance_filter.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::pipeline::stages {
class SegmentStages;
}

namespace kavrel::pipeline::npc {

struct NpcInputs {
  // The NPC voice filter; none: no check runs.
  std::shared_ptr<UtteranceFilter> filter;
  // The segment stage whose per-stream tables a retirement clears and that
  // tracks unshown texts; none: a stage of its own without a host.
  std::shared_ptr<stages::SegmentStages> stages;
  std::shared_ptr<const loop::LanguageSettings> languages;
  std::shared_ptr<host::EventSink> host;             // optional
  std::shared_ptr<audio::DevRecorderSlot> recorder;  // optional
  // Where checks run (its blocking pool); none: every check fails.
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<const host::TimeSource> time;
  std::chrono::milliseconds deadline = kCheckDeadline;
  // Gaming mode, for the "npc_profile_active" of decisions; optional.
  std::shared_ptr<const GamingModeView> gaming;
  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::uint64_t()> wall_ms;
};

class NpcStage final : public loop::ResultCheck {
 public:
  explicit NpcStage(NpcInputs inputs);

  boost::asio::awaitable<bool> judge(loop::AsrStreamMessage& message, loop::MessageIds& ids,
                                     loop::ResultContext& context) override;
  void gated_interim(const loop::AsrStreamMessage& message, const loop::MessageIds& ids) override;

  // Stream -> whether its last check judged NPC.
  const std::unordered_map<std::uint32_t, bool>& verdict_cache() const noexcept { return cache_; }

 private:
  // A flagged result without audio.
  bool judge_cached(const loop::AsrStreamMessage& m, loop::MessageIds& ids);
  bool on_drop(const loop::AsrStreamMessage& m, loop::MessageIds& ids, const NpcVerdict& verdict,
               const CheckOutcome& outcome, std::size_t samples, const std::string& redacted);
  bool on_keep_except(loop::AsrStreamMessage& m, loop::MessageIds& ids, loop::ResultContext& ctx,
                      const NpcVerdict& verdict, const CheckOutcome& outcome, const std::string& redacted);
  void keep(const loop::AsrStreamMessage& m, loop::ResultContext& ctx, const NpcVerdict& verdict,
            const CheckOutcome& outcome);
  void retire(const loop::AsrStreamMessage& m, loop::MessageIds& ids, std::optional<json::Value> record_decision);
  void suppress(const loop::AsrStreamMessage& m, const loop::MessageIds& ids);
  json::Value decision(const NpcVerdict& verdict) const;
  bool diagnostic_records() const;
  void report(audio::DevEvent event) const;

  NpcInputs in_;
  CheckRunner checker_;
  std::unordered_map<std::uint32_t, bool> cache_;
};

}  // namespace kavrel::pipeline::npc
