#pragma once
// What becomes of a frame read well: its lines go through the frame chat
// processing (chat lines or one text, what is new, what is still typed), and
// each new result is published into the run's status with its history and
// the "auto-ocr-update" event.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/ocr/auto/ocr_translate.h"
#include "engine/ocr/auto/run_loop.h"
#include "engine/ocr/frame/frame_chat.h"

namespace kavrel::resources {
class ResourceManager;
}
namespace kavrel::host {
class NetworkMonitor;
class OcrHost;
}

namespace kavrel::auto_ocr {

inline constexpr std::size_t kHistory = 64;

// Publishes one result into the status when it still belongs to the session `session_key`:
// version and result version raised, phase "watching", the result kept with at most 64 earlier
// ones, then "auto-ocr-update". False (nothing changed, no event) for another session or none.
bool publish_result(AutoOcrState& state, std::string_view session_key, const PipelineResult& result);
// The same, answering the result version it was published under.
std::optional<std::uint64_t> publish_result_version(AutoOcrState& state, std::string_view session_key,
                                                    const PipelineResult& result);

// The places of the output workers' channel, and the longest a frame's translation may take.
inline constexpr std::size_t kOutputChannel = 64;
inline constexpr std::chrono::seconds kTranslationTimeout{15};

// The result of a chat line's new text (or a frame's text): its language guessed among the
// configuration's candidates, untranslated ("no_text" for an empty text, else "disabled").
PipelineResult frame_result(const ops::AutoOcrConfig& config, const std::vector<ocr::OcrLine>& lines,
                            std::string text, const std::optional<std::string>& sender, std::string_view engine,
                            std::string_view model_version, std::uint64_t elapsed_ms);

// What a run's translations go through: the cloud client, the engine's network monitor (a
// result translated while it says offline is "offline"; null: online) and the host that hears
// of each frame result translated ("translated"; null: none).
struct RunTranslation {
  ocr_translate::TranslationClient client;
  std::shared_ptr<const host::NetworkMonitor> network;
  host::OcrHost* host = nullptr;
  // The translation domain of the game played now, asked before each frame result is
  // translated (unset, or none answered: no domain).
  std::function<boost::asio::awaitable<std::optional<mt::TranslationDomain>>()> domain;
};

// The run's read-result step: the frame chat processing of each read frame over a publisher that
// publishes into the engine's status, and the flush of the lines it holds back. One per run.
// With output "app" and translation on, results are handed to two output workers over a
// channel of 64 places, which translate them in the background and publish the outcome; a
// result that finds the channel full is published as "failed". A translated line in the user's
// own language (unless `translateNativeText`) or in none of the candidate languages is shown
// "withdrawn". A translation refused for the spent daily allowance stops the run ("quota") and
// tells the host (the process's host link when `translation` names none).
ReadingStep frame_publishing(std::shared_ptr<FrameShared> shared, const SessionRun& run, double area_share,
                             runtime::Runtime* rt, std::shared_ptr<resources::ResourceManager> resources,
                             RunTranslation translation = {});

}  // namespace kavrel::auto_ocr
