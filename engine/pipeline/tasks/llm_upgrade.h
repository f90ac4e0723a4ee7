#pragma once
// The improved translation of a final. The translation service may answer a
// final segment at once with a fast translation and work out a better one
// afterwards; the upgrade task fetches that better translation through the
// translation router and emits the segment's "translation-result" again with
// the improved text, so that the host replaces the fast translation in place.
//
// A task fetches once and emits at most once. Every failure (nothing to
// fetch, a failed fetch, a blank or unchanged text, a stopped pipeline) ends
// it quietly: the fast translation the host shows stays, and only the cloud
// client's log tells why.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/pipeline/tasks/segment_tasks.h"
#include "engine/pipeline/translated_message.h"

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::pipeline::translation {
class MtRouter;
}

namespace kavrel::pipeline::tasks {

inline constexpr std::string_view kUpgradeModeSuffix = "+upgrade";
inline constexpr std::string_view kUpgradeStage = "mt_upgrade";

// The processing mode of an improved translation: the improvement's own mode,
// else the mode emitted with the final, else empty; "+upgrade" appended
// unless it already ends with it.
std::string upgraded_mode(const std::optional<std::string>& improved, const std::optional<std::string>& emitted);

// What every upgrade of a run shares. Absent members: no fetch (router), no
// emission (sink), the default result context.
struct UpgradePorts {
  std::shared_ptr<translation::MtRouter> router;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<host::EventSink> sink;
  std::shared_ptr<ResultContext> results;
  TaskClock clock;
};

struct UpgradeJob {
  // The final's "translation-result" record exactly as it was emitted.
  TranslatedMessage message;
  // The source text and target language the final was translated with.
  std::string original_text;
  std::string target_language;
  UpgradePorts ports;
  // How sure the emitted translation's translator was of it; an upgrade less sure than that
  // leaves the line as it is.
  std::optional<float> first_sureness = std::nullopt;
};

boost::asio::awaitable<void> llm_upgrade_task(UpgradeJob job);

// Starts one llm_upgrade_task on `rt` per final handed over; nobody waits for it.
class RouterLlmUpgrade final : public LlmUpgrade {
 public:
  RouterLlmUpgrade(runtime::Runtime& rt, UpgradePorts ports) : rt_(rt), ports_(std::move(ports)) {}
  void start(TranslatedMessage message, std::string original_text, std::string source_language,
             std::string target_language, std::optional<float> sureness) override;

 private:
  runtime::Runtime& rt_;
  UpgradePorts ports_;
};

}  // namespace kavrel::pipeline::tasks
