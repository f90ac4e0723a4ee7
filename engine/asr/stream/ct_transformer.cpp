/*
 * Loads a punctuation model through sherpa-onnx and uses it to find split points in text. load
 * checks the bound functions, the path and the model file before it creates the model, and hands
 * the result to an object that destroys it. segment runs the model under a mutex, then aligns the
 * punctuated copy with the original text.
 */
#include "engine/asr/stream/ct_transformer.h"

#include <exception>

#include "core/log/log.h"
#include "engine/inference/ort/model_metadata.h"

namespace kavrel::asr::stream {
namespace {

constexpr std::string_view kCtInitFailed = "CT-Transformer init failed: ";

std::string ct_init_error(std::string_view reason) { return std::string{kCtInitFailed} + std::string{reason}; }

}  // namespace

std::expected<std::unique_ptr<CtTransformer>, std::string> CtTransformer::load(const SegmenterConfig& config,
                                                                                const inference::SherpaRuntime& sherpa) {
  const inference::SherpaPunctuationApi& api = sherpa.punctuation;
  if (api.create == nullptr || api.destroy == nullptr || api.add_punct == nullptr || api.free_text == nullptr) {
    return std::unexpected(ct_init_error("sherpa-onnx is not loaded"));
  }
  const std::string path = config.model_path.string();
  // The library gets the path as a C string, which ends at the first NUL, so it would open a
  // shorter path than the one checked below.
  if (path.find('\0') != std::string::npos) return std::unexpected(ct_init_error("model path holds a NUL byte"));
  if (auto checked = inference::check_punctuation_model(config.model_path); !checked) {
    return std::unexpected(ct_init_error(checked.error()));
  }
  const std::string provider = config.provider.value_or("cpu");
  inference::sherpa::SherpaOnnxOfflinePunctuationConfig c{};
  // The config only borrows these pointers, so path and provider must stay alive and unchanged
  // until create returns.
  c.model.ct_transformer = path.c_str();
  c.model.num_threads = static_cast<std::int32_t>(config.threads.value_or(1));
  c.model.debug = 0;
  c.model.provider = provider.c_str();
  const auto* model = api.create(&c);
  if (model == nullptr) {
    return std::unexpected(ct_init_error("SherpaOnnxCreateOfflinePunctuation returned null for " + path +
                                         " (provider=" + provider + ")"));
  }
  return std::unique_ptr<CtTransformer>(new CtTransformer(api, model));
}

CtTransformer::~CtTransformer() {
  if (model_ != nullptr) api_.destroy(model_);
}

std::vector<SplitPoint> CtTransformer::segment(std::string_view text, std::optional<std::string_view> /*language*/) {
  if (!has_non_whitespace(text)) return {};
  std::string punctuated;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) {
      KLOG_WARN("CT-Transformer mutex poisoned: an earlier call failed while holding it");
      return {};
    }
    try {
      // The C API reads up to the first NUL byte; the split points stay within that prefix.
      const std::string input{text};
      const char* out = api_.add_punct(model_, input.c_str());
      if (out != nullptr) {
        // Assigning to the string copies the text, so it must come before free_text releases the
        // library's buffer. A null result leaves punctuated empty.
        punctuated = out;
        api_.free_text(out);
      }
    } catch (const std::exception& e) {
      // Nothing resets this flag: after one exception, later calls that get past the whitespace
      // test return no split points.
      poisoned_ = true;
      KLOG_WARN("CT-Transformer mutex poisoned: {}", e.what());
      return {};
    }
  }
  return align_punctuation(text, punctuated);
}

}  // namespace kavrel::asr::stream
