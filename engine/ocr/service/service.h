#pragma once
// The OCR service: owns the loaded OCR models of one model folder and turns an
// RGB image into recognised lines. It loads the model set the catalogue
// accepts, keeps it loaded while it is used, runs detection, crop cutting and
// recognition, incremental reuse of earlier reads, the Korean and Cyrillic
// secondary passes and line assembly, and frees the models after 300 idle
// seconds or when the engine rebuilds its speech recognition.
//
// Lock order: the GPU lane before the engine lock; the cache lock and the
// secondary-pass lock only while the engine lock is held (or alone, for the
// brief clears), one at a time. Every call that loads or reads blocks: run it
// on a blocking thread, never on the runtime's workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/ocr/models/catalog.h"
#include "engine/ocr/recognition/engine.h"
#include "engine/ocr/recognition/geometry.h"
#include "engine/ocr/measure/incremental.h"
#include "engine/ocr/recognition/recognizer.h"
#include "engine/ocr/service/secondary_pass.h"

namespace kavrel::ocr {

inline constexpr std::string_view kModelsNotFound =
    "PaddleOCR models not found and no system OCR available. Please sync resources or install local OCR models.";

inline constexpr std::string_view kVersionDetectionOnly = "PP-OCRv6_small_det";
inline constexpr std::string_view kVersionMain = "PP-OCRv6_small";
inline constexpr std::string_view kVersionKorean = "PP-OCRv6_small_det+PP-OCRv3_korean_rec";
inline constexpr std::string_view kVersionCyrillic = "PP-OCRv6_small_det+PP-OCRv5_cyrillic_rec";
inline constexpr std::string_view kVersionBoth = "PP-OCRv6_small_det+PP-OCRv3_korean_rec+PP-OCRv5_cyrillic_rec";

struct OcrResult {
  std::vector<OcrLine> lines;  // in reading order
  std::string text;            // the lines' texts joined with "\n"
  float avg_confidence = 0.0F;
  std::optional<std::string> language;  // left to a later step
  std::string engine = "paddle";
  std::string model_version;
};

class OcrService : public std::enable_shared_from_this<OcrService> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdleLimit = std::chrono::seconds(300);
  static constexpr auto kIdleCheck = std::chrono::seconds(60);

  // No CPU thread budget: the models go through the GPU lane and may land on the GPU.
  static std::shared_ptr<OcrService> create();
  // A CPU thread budget from the machine's processors (cpu_budget).
  static std::shared_ptr<OcrService> with_cpu_threads();
  // 1 for at most 3 processors (or an unknown count), else a quarter of them, at most 4.
  static unsigned cpu_budget(unsigned processors);

  explicit OcrService(std::optional<unsigned> cpu_threads);
  OcrService(const OcrService&) = delete;
  OcrService& operator=(const OcrService&) = delete;

  std::optional<unsigned> cpu_threads() const { return cpu_threads_; }

  // Starts the idle eviction on the engine's runtime once; later calls do nothing.
  static void ensure_idle_eviction(const std::shared_ptr<OcrService>& service);
  // One check of the idle eviction: frees unpinned models last used more than 300 s before
  // `now`. True when it freed them.
  bool evict_if_idle(Clock::time_point now);

  // Reads one image. `continuous` is set only by the automatic screen OCR's reads: it turns
  // on the line cache and the frame counting of the secondary passes.
  std::expected<OcrResult, std::string> recognize(const RgbView& image, const std::optional<OcrModelPaths>& models,
                                                  bool continuous);
  // Decodes PNG or JPEG bytes to RGB ("Image decode: ..." on failure) and reads them once.
  std::expected<OcrResult, std::string> recognize_encoded(std::span<const std::uint8_t> bytes,
                                                          const std::optional<OcrModelPaths>& models);
  // Loads the folder's models now.
  std::expected<void, std::string> preload(const std::filesystem::path& model_dir);
  // Clears the line cache, loads the models and runs the recognizer once on a grey crop, so that
  // the first real read does not pay the session start-up.
  std::expected<void, std::string> warm_up(const OcrModelPaths& models);
  bool is_loaded();
  // Frees every model unless a read holds the engine for more than 2 s. True when it freed any.
  bool unload_for_asr_rebuild();

  void clear_cache();
  // Lines the last continuous read left unread.
  std::uint64_t deferred_lines();
  // Holders that keep the models loaded through idle periods.
  void pin() { pins_.fetch_add(1); }
  // Gives one pin back; never below none.
  void unpin();
  // A fresh secondary-pass state for the session's languages.
  void models_for_languages(std::span<const std::string> languages) { passes_.reset_for_languages(languages); }
  SecondaryPassState secondary_pass_state() const { return passes_.snapshot(); }
  // The folder the models were loaded from, when loaded.
  std::optional<std::filesystem::path> loaded_dir();
  // When the models were last loaded, read or warmed up.
  Clock::time_point last_used();
  // Whether the Korean and the Cyrillic recognizer are loaded.
  std::pair<bool, bool> secondary_loaded();

 private:
  struct Engine {
    std::optional<TextDetector> detector;
    std::optional<TextRecognizer> recognizer;
    std::optional<TextRecognizer> korean_recognizer;
    std::optional<std::pair<std::filesystem::path, TextRecognizer>> cyrillic_recognizer;
    std::optional<std::filesystem::path> loaded_dir;
    Clock::time_point last_used;
    bool loaded_from(const std::filesystem::path& dir) const {
      return detector && recognizer && loaded_dir && *loaded_dir == dir;
    }
    void free_all();
  };
  using EngineLock = std::unique_lock<std::timed_mutex>;

  std::expected<void, std::string> ensure_loaded(const std::filesystem::path& model_dir);
  std::expected<void, std::string> load_models(const std::filesystem::path& model_dir);  // engine lock held
  std::expected<std::vector<std::optional<TextScore>>, std::string> korean_pass(
      EngineLock& lock, const std::filesystem::path& korean_dir, std::span<const RgbBitmap> crops,
      std::span<const std::size_t> indices);
  std::expected<std::vector<std::optional<TextScore>>, std::string> cyrillic_pass(
      EngineLock& lock, const std::filesystem::path& pack_dir, std::span<const RgbBitmap> crops,
      std::span<const std::size_t> indices);

  // The crop of one box of the last continuous read, with the pixels it was cut from and its
  // thumbnail: a box at the same place over the same pixels gives the same crop, so an
  // unchanged frame is not cut again.
  struct CropMemo {
    Quad quad{};
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;      // the pixels the cut reads
    std::int64_t ax0 = 0, ay0 = 0, ax1 = 0, ay1 = 0;   // those and a border around them (once in the image)
    std::vector<std::uint8_t> source;                   // the pixels of that area, row by row
    RgbBitmap crop;
    LineThumbnail thumbnail;
  };
  // The crops of `boxes` on `image` with their thumbnails, reusing the memo where nothing under a
  // box changed, or where a row's pixels only moved by a pixel or two (the box is then set to the
  // remembered box, moved likewise) (engine lock held).
  void cut_continuous(const RgbView& image, std::vector<Quad>& boxes, std::vector<RgbBitmap>& crops,
                      std::vector<LineThumbnail>& thumbnails);

  const std::optional<unsigned> cpu_threads_;
  std::timed_mutex engine_m_;
  Engine engine_;
  std::vector<CropMemo> crop_memo_;  // under the engine lock
  std::atomic<std::uint32_t> pins_{0};
  SecondaryPasses passes_;
  std::mutex cache_m_;
  LineCache cache_;
  std::atomic<bool> eviction_started_{false};
};

namespace catalog {
// A fresh secondary-pass state of `service` for the session's languages: the Korean pass starts
// active for a "ko" language, the Cyrillic pass for a Cyrillic one.
inline void models_for_languages(OcrService& service, std::span<const std::string> languages) {
  service.models_for_languages(languages);
}
}  // namespace catalog

}  // namespace kavrel::ocr
