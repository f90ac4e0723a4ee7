#include "engine/asr/vad/ort_env.h"

#include <mutex>

#include <onnxruntime_cxx_api.h>

#include "engine/asr/ort_loader.h"

namespace kavrel::asr {

std::expected<Ort::Env*, std::string> shared_ort_env() {
  static std::mutex mutex;
  // Never destroyed: sessions may outlive static destruction order, and the
  // runtime itself is never unloaded.
  static Ort::Env* env = nullptr;
  std::lock_guard lock(mutex);
  if (env != nullptr) {
    return env;
  }
  auto runtime = init_onnxruntime();
  if (!runtime) {
    return std::unexpected(runtime.error().message);
  }
  try {
    env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "kavrel");
  } catch (const Ort::Exception& e) {
    return std::unexpected(std::string{e.what()});
  }
  return env;
}

}  // namespace kavrel::asr
