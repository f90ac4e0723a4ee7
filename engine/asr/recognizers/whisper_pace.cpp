#include "engine/asr/recognizers/whisper_pace.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/recognizers/whisper_decoder.h"
#include "engine/models/pace_store.h"

namespace kavrel::asr::whisper_pace {
namespace {

std::mutex& pace_busy_lock() {
  static std::mutex lock;
  return lock;
}
std::set<std::string>& pace_busy() {
  static std::set<std::string> models;
  return models;
}

bool afforded_row_names_model(const models::WhisperModel& model) {
  return std::ranges::any_of(models::kWhisperAfforded,
                             [&](const models::WhisperAfforded& a) { return a.size == model.size; });
}

}  // namespace

std::expected<double, std::string> measure(const models::WhisperEntryFiles& files, int threads) {
  whisper::DecoderConfig config;
  config.encoder = files.encoder;
  config.decoder = files.decoder;
  config.tokens = files.tokens;
  config.threads = std::max(1, threads);
  auto decoder = whisper::Decoder::open(config);
  if (!decoder) return std::unexpected(decoder.error());
  if (auto warm = (*decoder)->timed_fixed_decode(kFixedFrames, kFixedTokens); !warm) {
    return std::unexpected(warm.error());
  }
  std::array<double, 3> seconds{};
  for (double& s : seconds) {
    auto timed = (*decoder)->timed_fixed_decode(kFixedFrames, kFixedTokens);
    if (!timed) return std::unexpected(timed.error());
    s = *timed;
  }
  std::ranges::sort(seconds);
  return seconds[1];
}

bool worth_measuring(const models::WhisperModel& model, const models::Computer& computer) {
  if (!afforded_row_names_model(model)) return false;
  if (computer.decode_s[models::whisper_index(model)] > 0.0F) return false;
  if (model.paced_from.empty()) return true;
  return models::whisper_pace(model, computer) == models::Pace::keeps;
}

void measure_soon(const models::WhisperModel& model, const models::WhisperEntryFiles& files) {
  if (models::test_computer_names(model)) return;
  const std::string size(model.size);
  {
    std::lock_guard held(pace_busy_lock());
    if (!pace_busy().insert(size).second) return;
  }
  const models::WhisperModel* row = &model;
  try {
    std::thread([row, files, size] {
      runtime::set_current_thread_name("whisper-pace");
      const models::Computer computer = models::this_computer();
      const auto threads = static_cast<int>(models::whisper_threads_here(*row));
      log::info("[ASR] measuring Whisper {} on this processor ({} threads)", size, threads);
      if (auto seconds = measure(files, threads)) {
        models::pace_store::record(*row, computer.cores, *seconds);
        log::info("[ASR] Whisper {} on this processor: fixed decode {:.2f} s, a line's final {:.2f} s idle and "
                  "{:.2f} s with every core busy: {} a line's times",
                  size, *seconds, models::idle_final_s(*seconds), models::loaded_final_s(*seconds),
                  models::keeps_line_times(*seconds) ? "keeps" : "misses");
        std::lock_guard held(pace_busy_lock());
        pace_busy().erase(size);
      } else {
        // Not tried again in this process: its load would fail the same way.
        log::warn("[ASR] Whisper {} could not be measured on this processor: {}", size, seconds.error());
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("[ASR] the measurement of Whisper {} did not start: {}", size, e.what());
    std::lock_guard held(pace_busy_lock());
    pace_busy().erase(size);
  }
}

}  // namespace kavrel::asr::whisper_pace
