// The installed OCR models of an engine, and the preview task that reads one
// still image of the screen.

#include <utility>

#include "core/runtime/blocking.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/engine.h"
#include "engine/inference/ort/onnx_runtime.h"
#include "engine/ocr/auto/models.h"
#include "engine/ocr/service/service.h"
#include "engine/ocr/translate/translate.h"
#include "engine/ops/handlers/handler.h"
#include "engine/ops/handlers/ocr.h"
#include "engine/resources/resource_manager.h"

namespace kavrel::ops::ocr {

namespace {

namespace ko = kavrel::ocr;

}  // namespace

// Called inside the blocking work of both recognition paths, before the OCR service is used, so a
// runtime that does not start is reported as the work's error text.
std::expected<void, std::string> prepare_runtime() {
  return inference::runtime::init_onnx_runtime(inference::runtime::runtime_locations(platform::PathEnv::from_process()));
}

boost::asio::awaitable<std::optional<ko::OcrModelPaths>> ensure_models(const engine::Engine& engine, bool download) {
  // The operations' downloads keep the resource manager's own limits.
  const resources::AcquireRequest limits;
  co_return co_await auto_ocr::ensure_ocr_models(engine.resources(), download, ko::catalog::paddle_model_dir(),
                                                  {limits.stall_timeout, limits.queue_wait_cap});
}

}  // namespace kavrel::ops::ocr

namespace kavrel::ops::ocr_auto {

// line_count covers each line that is not blank, while lines keeps just the first kPreviewLines of
// them, so the count can be larger than the list.
screen::SelectionTextReply preview_of(const std::vector<kavrel::ocr::OcrLine>& lines) {
  screen::SelectionTextReply out;
  out.available = true;
  for (const auto& line : lines) {
    const std::string_view kept = text::trim_white_space(line.text);
    if (kept.empty()) continue;
    ++out.line_count;
    if (out.lines.size() >= kPreviewLines) continue;
    // The cut is made in Unicode characters, not bytes; cutting the UTF-8 text by bytes could
    // split a character and give broken JSON text.
    const std::u32string chars = text::scalars_of(kept);
    out.lines.push_back(chars.size() <= kPreviewChars ? std::string(kept)
                                                      : text::utf8_of(std::u32string_view(chars).substr(0, kPreviewChars)));
  }
  return out;
}

boost::asio::awaitable<std::expected<screen::SelectionTextReply, OpError>> recognize_task(
    kavrel::ocr::RgbBitmap image, std::shared_ptr<engine::Engine> engine) {
  screen::SelectionTextReply out;
  // Asked with download off: a preview does not fetch models, and without them the answer is the
  // untouched default reply, not an error.
  auto models = co_await ocr::ensure_models(*engine, false);
  if (!models) co_return out;
  auto service = engine->ocr_service();
  if (!service) co_return std::unexpected(OpError::not_ready("the OCR service is not installed in this engine"));
  kavrel::ocr::OcrService::ensure_idle_eviction(service);
  // The work owns the service pointer, the picture and the model paths, so nothing it uses on the
  // blocking thread depends on this coroutine's locals.
  auto work = [service, image = std::move(image), models = std::move(models)]() -> std::expected<kavrel::ocr::OcrResult, std::string> {
    if (auto ready = ocr::prepare_runtime(); !ready) return std::unexpected(std::move(ready.error()));
    return service->recognize(image.view(), models, false);
  };
  auto read = co_await runtime::run_blocking(engine->runtime(), std::move(work));
  // Two layers can fail: the outer one is the blocking task itself, the inner one the error text
  // of the runtime or the recogniser.
  if (!read) co_return std::unexpected(OpError::engine("OCR task failed: " + read.error().message));
  if (!*read) co_return std::unexpected(OpError::engine(std::move(read->error())));
  kavrel::ocr::OcrResult result = std::move(**read);
  // Doubtful lines go before the preview is built, so they are missing from line_count as well.
  kavrel::ocr::translate::drop_low_confidence(result);
  co_return preview_of(result.lines);
}

}  // namespace kavrel::ops::ocr_auto
