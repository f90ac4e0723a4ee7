#pragma once
// What becomes of a frame read well: its lines go through the frame chat
// processing (chat lines or one text, what is new, what is still typed), and
// each new result is published into the run's status with its history and
// the "auto-ocr-update" event.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ocr/auto/run_loop.h"
#include "engine/ocr/frame_chat.h"

namespace kavrel::resources {
class ResourceManager;
}

namespace kavrel::auto_ocr {

inline constexpr std::size_t kHistory = 64;

// Publishes one result into the status when it still belongs to the session `session_key`:
// version and result version raised, phase "watching", the result kept with at most 64 earlier
// ones, then "auto-ocr-update". False (nothing changed, no event) for another session or none.
bool publish_result(AutoOcrState& state, std::string_view session_key, const PipelineResult& result);

// The result of a chat line's new text (or a frame's text): its language guessed among the
// configuration's candidates, untranslated ("no_text" for an empty text, else "disabled").
PipelineResult frame_result(const ops::AutoOcrConfig& config, const std::vector<ocr::OcrLine>& lines,
                            std::string text, const std::optional<std::string>& sender, std::string_view engine,
                            std::string_view model_version, std::uint64_t elapsed_ms);

// The run's read-result step: the frame chat processing of each read frame over a publisher that
// publishes into the engine's status. One per run.
ReadHandler frame_publishing(std::shared_ptr<FrameShared> shared, const SessionRun& run, double area_share,
                             runtime::Runtime* rt, std::shared_ptr<resources::ResourceManager> resources);

}  // namespace kavrel::auto_ocr
