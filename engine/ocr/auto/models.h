#pragma once
// The OCR models an automatic OCR run reads with: the model set found on the
// machine or acquired through the resource store, and the Cyrillic
// recognition pack fetched in the background when the run's languages need it.
// Neither ever fails: a failed acquisition gives none, and the caller reports
// the missing models in its own words.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/ocr/models/catalog.h"

namespace kavrel::resources {
class ResourceManager;
}

namespace kavrel::auto_ocr {

inline constexpr std::string_view kPaddleResource = "runtime/paddleocr-v6-small";
inline constexpr std::string_view kCyrillicResource = "runtime/paddleocr-cyrillic-v5";
// How long a model download may make no progress, and wait for its turn (none: no cap).
struct ModelWait {
  std::chrono::seconds stall;
  std::optional<std::chrono::seconds> queue_cap;
};
// The automatic run's limits.
inline constexpr std::chrono::seconds kModelStall{180};
inline constexpr std::chrono::seconds kModelQueueWait{1800};
inline constexpr ModelWait kRunModelWait{kModelStall, kModelQueueWait};

// The model set: the folder `present` when it holds the models (the caller's search of the
// machine, as catalog::paddle_model_dir finds it), else the installed model resource, else (only
// with `acquire`) the model resource acquired through `store` within `wait`. A set without its
// Cyrillic pack takes the installed Cyrillic resource's pack, which is never downloaded here.
boost::asio::awaitable<std::optional<ocr::OcrModelPaths>> ensure_ocr_models(
    std::shared_ptr<resources::ResourceManager> store, bool acquire, std::optional<std::filesystem::path> present,
    ModelWait wait = kRunModelWait);

// Acquires the Cyrillic pack; its folder, or none when the acquisition fails or delivers no pack.
boost::asio::awaitable<std::optional<std::filesystem::path>> fetch_cyrillic_pack(
    std::shared_ptr<resources::ResourceManager> store);

}  // namespace kavrel::auto_ocr
