/*
 * Turns a finished final into a detached task that may emit it a second time. The start method
 * packs the message and a copy of the shared ports into a job; the task awaits the router, drops
 * answers that fail its checks, then times and emits the rest.
 */
#include "engine/pipeline/tasks/llm_upgrade.h"

#include <utility>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/text/white_space.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/emit/result_emitter.h"
#include "engine/pipeline/translation/mt_router.h"
#include "engine/pipeline/units.h"
#include "engine/timeline/timeline.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::pipeline::tasks {

// An improvement's mode wins even when it is an empty string; "fast" with no improved mode gives
// "fast+upgrade", and a second pass leaves that unchanged.
std::string upgraded_mode(const std::optional<std::string>& improved, const std::optional<std::string>& emitted) {
  std::string mode = improved ? *improved : emitted.value_or(std::string());
  if (!mode.ends_with(kUpgradeModeSuffix)) mode += kUpgradeModeSuffix;
  return mode;
}

boost::asio::awaitable<void> llm_upgrade_task(UpgradeJob job) {
  UpgradePorts& ports = job.ports;
  if (!ports.router) co_return;
  const auto time = ports.clock.time ? ports.clock.time : host::system_time();
  const auto start = time->monotonic();
  auto improved = co_await ports.router->improved_translation(job.original_text, job.target_language);
  if (!improved) co_return;
  std::string text = zh_script::ensure_traditional(std::move(improved->text), job.target_language);

  // Checked after the await, since the run may stop while the fetch is under way.
  if (ports.stopped && ports.stopped->load()) co_return;
  if (text::is_blank(text) || text == job.message.translated_text) co_return;
  // Compared only when both values are known, and a tie passes: 0.70 against 0.80 keeps the line,
  // 0.80 replaces it. A final marked "not_sure" hands in 0.0, so it gives way to any non-negative
  // confidence.
  if (job.first_sureness && improved->confidence && *improved->confidence < *job.first_sureness) {
    KLOG_INFO("[MT] The improved translation of {} is less sure than the one shown ({:.2f} < {:.2f}): the line keeps it",
              job.message.id, *improved->confidence, *job.first_sureness);
    co_return;
  }

  // Recorded before the move below, which empties the job's message and its utterance id.
  timeline::Timeline& timeline = ports.clock.timeline ? *ports.clock.timeline : timeline::global();
  timeline.record(job.message.utterance_id, kUpgradeStage, 1, saturate_u32(elapsed_ms(start, time->monotonic())),
                  0);

  TranslatedMessage message = std::move(job.message);
  message.processing_mode = upgraded_mode(improved->processing_mode, message.processing_mode);
  message.translated_text = std::move(text);
  // A line that showed what was heard, its translation not stood behind, now shows this one.
  message.translation_error = std::nullopt;
  emit_translation_result(ports.sink.get(), ports.results.get(), std::move(message));
}

void RouterLlmUpgrade::start(TranslatedMessage message, std::string original_text, std::string,
                             std::string target_language, std::optional<float> sureness) {
  // The job owns its strings and ports, so the detached task never reads this object.
  UpgradeJob job{std::move(message), std::move(original_text), std::move(target_language), ports_, sureness};
  rt_.spawn([job = std::move(job)]() mutable { return llm_upgrade_task(std::move(job)); }).detach();
}

}  // namespace kavrel::pipeline::tasks
