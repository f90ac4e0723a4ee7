#pragma once
// The screen-recognition operations: "ocr.catalog", "ocr.preload",
// "ocr.recognize_translate" (public "screen.recognize"), "ocr.recognize_area",
// "ocr.preset_for" and "ocr.redaction_prefix"; the image input rules of the
// recognise-and-translate operation; the preview task that reads one still
// image; and the look-up of the installed OCR models. The "ocr.auto." names
// are the automatic screen OCR's and never reach this handler.
//
// Model loading, host capture and recognition run on the blocking pool; the
// handler keeps no state of its own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/contract/screen_records.h"
#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"
#include "core/ocr/ocr_line.h"
#include "engine/ocr/models/catalog.h"
#include "engine/ocr/frame/host_frames.h"

namespace kavrel::engine {
class Engine;
}
namespace kavrel::mt {
class CloudTranslator;
}
namespace kavrel::ocr {
struct ScreenPreset;
}
namespace kavrel::ops::mt {
class CloudService;
}

namespace kavrel::ops::ocr {

// The engine's cloud translation service as the translator of screen text; null for none.
std::shared_ptr<kavrel::mt::CloudTranslator> cloud_translator(std::shared_ptr<mt::CloudService> cloud);

// "ocr." names other than "ocr.auto.": unknown_op for a name it does not serve.
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);

// A game's preset placed for its window: the chat and screen areas the preset gives for a window
// of that rectangle and mode (a screen_preset window mode) on `display`, each on the display
// `monitor_index` (none without a display, or when the preset has no fitting region), with the
// preset's upscale factor, invert flag, whether it has a chat grammar, and its handling table.
screen::OcrPresetReply preset_reply(const kavrel::ocr::ScreenPreset& preset, const kavrel::records::ScreenRect& window,
                                    std::uint8_t window_mode, std::size_t monitor_index,
                                    const std::optional<kavrel::records::ScreenRect>& display);

// "ocr.recognize_translate": reads, recognises and translates one image,
// reporting "ocr-status" phases to the engine's host.
boost::asio::awaitable<OpResult> recognize_translate(const json::Value& args, std::shared_ptr<engine::Engine> engine);

// The largest image file taken by path.
inline constexpr std::uint64_t kMaxImageFileBytes = 64ULL << 20;

// The encoded image of the arguments: "image_base64" (after the first comma,
// standard alphabet with canonical padding) wins over "image_path" (an
// absolute local path of a .png, .jpg or .jpeg regular file of at most
// 64 MiB). Every refusal is invalid_args:
//   "Invalid base64 image: {what}"
//   "one of image_base64 or image_path is required"
//   "image_path: an absolute path on a local drive"
//   "image_path: a PNG or JPEG file"
//   "image_path: cannot read ({kind})"     NotFound, PermissionDenied, ...
//   "image_path: not a file"
//   "image_path: larger than 64 MiB"
std::expected<std::vector<std::uint8_t>, OpError> read_image_input(const screen::RecognizeTranslateArgs& args);

// The pixel size a PNG or JPEG header declares; none for bytes that are
// neither, or whose header is cut short (the decoder then says why).
struct ImageSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
std::optional<ImageSize> declared_image_size(std::span<const std::uint8_t> bytes);

// Refuses, before anything is decoded, an image whose header declares no
// pixels or more than the capture limits (16384 a side, 33,554,432 in all):
// invalid_args "the image is empty ({w}x{h})" / "the image is too large
// ({w}x{h}): at most 16384 pixels a side and 33554432 pixels".
std::expected<void, OpError> check_declared_size(std::span<const std::uint8_t> bytes);

// Loads the engine's ONNX Runtime when no model load did yet (once per process); the
// runtime's own error text when it cannot be loaded. Blocking: run it on a blocking worker.
std::expected<void, std::string> prepare_runtime();

// The installed OCR models, or none. With `download`, a machine without them
// acquires the resource "runtime/paddleocr-v6-small" first (a failed
// acquisition gives none). Never fails.
boost::asio::awaitable<std::optional<kavrel::ocr::OcrModelPaths>> ensure_models(const engine::Engine& engine,
                                                                               bool download);

}  // namespace kavrel::ops::ocr

namespace kavrel::ops::ocr_auto {

// How many preview lines come back, and how many characters each keeps.
inline constexpr std::size_t kPreviewLines = 5;
inline constexpr std::size_t kPreviewChars = 120;

// The preview of recognised lines (after the low-confidence rule): the non-blank ones counted,
// the first five of them trimmed and cut to 120 characters; "available" true.
screen::SelectionTextReply preview_of(const std::vector<kavrel::ocr::OcrLine>& lines);

// The preview of one still image: whether recognition could run (false when
// no OCR models are installed; nothing is fetched), the count of non-blank
// recognised lines after the low-confidence rule, and the first five of them
// trimmed and cut to 120 characters. A recognition error is engine with its
// text; a failed worker is engine "OCR task failed: {why}".
boost::asio::awaitable<std::expected<screen::SelectionTextReply, OpError>> recognize_task(
    kavrel::ocr::RgbBitmap image, std::shared_ptr<engine::Engine> engine);

}  // namespace kavrel::ops::ocr_auto
