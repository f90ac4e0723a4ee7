/*
 * Runs the speech half of the Vulkan validation by building the same encoder and decoder objects
 * that recognition uses. Runtime loading and device enumeration pass straight through to the
 * wrapped stages. A load or build stage stores its object and the matching warm-up stage uses it,
 * so load_encoder has to come before warm_encoder and build_decoder before either decode check.
 * QwenError values become plain text on the way out.
 */
#include "engine/asr/qwen/validation_stages.h"

#include <utility>

#include "engine/asr/qwen/decode_health.h"
#include "engine/asr/qwen/slots.h"

namespace kavrel::asr::qwen {

namespace fs = std::filesystem;
namespace hp = inference::helper_process;

namespace {

std::unexpected<std::string> failed(const QwenError& error) { return std::unexpected(error.fmt()); }

class ValidationStages final : public hp::VulkanStages {
 public:
  ValidationStages(std::shared_ptr<hp::VulkanStages> runtime_stages, DecoderRuntimeFactory runtimes)
      : runtime_stages_(std::move(runtime_stages)), runtimes_(std::move(runtimes)) {}

  std::expected<void, std::string> load_runtime(const fs::path& bin) override {
    return runtime_stages_->load_runtime(bin);
  }
  std::expected<void, std::string> enumerate_devices() override { return runtime_stages_->enumerate_devices(); }

  std::expected<void, std::string> load_encoder(const hp::QwenBackendConfig& config) override {
    // Goes through the cloud-only path, which needs no full decoder, so an encoder fault shows up
    // apart from decoder faults.
    auto encoder = vulkan_backend::cloud_only_encoder(validation_backend_config(config), runtimes_);
    if (!encoder) return failed(encoder.error());
    encoder_ = std::move(*encoder);
    return {};
  }
  std::expected<void, std::string> warm_encoder(std::span<const float> samples) override {
    if (!encoder_) return std::unexpected("the audio encoder is not loaded");
    // Only success counts here; the encoded rows are dropped.
    auto rows = encoder_->encode(samples);
    if (!rows) return failed(rows.error());
    return {};
  }

  std::expected<void, std::string> build_decoder(const hp::QwenBackendConfig& config) override {
    // The null retained encoder makes build open an encoder of its own, independent of the one
    // load_encoder stored.
    auto backend = VulkanBackend::build(validation_backend_config(config), nullptr, runtimes_);
    if (!backend) return failed(backend.error());
    backend_ = std::move(*backend);
    return {};
  }
  std::expected<void, std::string> warm_short() override { return warm(false); }
  std::expected<void, std::string> warm_long() override { return warm(true); }

  void teardown() override {
    // Backend and encoder hold objects made from a llama.cpp runtime, so they go before the
    // wrapped stages tear down theirs.
    backend_.reset();
    encoder_.reset();
    runtime_stages_->teardown();
  }

 private:
  std::expected<void, std::string> warm(bool long_check) {
    if (!backend_) return std::unexpected("the decoder is not built");
    auto decoded = decode_health::check_decode(*backend_, long_check);
    if (!decoded) return failed(decoded.error());
    return {};
  }

  std::shared_ptr<hp::VulkanStages> runtime_stages_;
  DecoderRuntimeFactory runtimes_;
  std::shared_ptr<StandaloneEncoder> encoder_;
  std::shared_ptr<VulkanBackend> backend_;
};

}  // namespace

VulkanBackendConfig validation_backend_config(const hp::QwenBackendConfig& args) {
  VulkanBackendConfig config(fs::path(args.model_dir), fs::path(args.runtime_dir));
  config.decoder_path = args.gguf;
  config.mmproj_path = args.mmproj;
  config.provider = args.provider;
  config.quantized_kv = args.quantized;
  config.cpu_only = args.force_cpu;
  // Only the exact 1.7B id selects the large model; an empty or unknown model set falls back to
  // 0.6B. The spec points at the global constant because is_large compares addresses.
  config.spec = args.model_set == QWEN3_ASR_1_7B.id ? &QWEN3_ASR_1_7B : &QWEN3_ASR_0_6B;
  config.n_ctx = args.n_ctx;
  config.max_new_tokens = args.max_new_tokens;
  return config;
}

std::shared_ptr<hp::VulkanStages> validation_stages(std::shared_ptr<hp::VulkanStages> runtime_stages,
                                                    DecoderRuntimeFactory runtimes) {
  return std::make_shared<ValidationStages>(std::move(runtime_stages), std::move(runtimes));
}

std::shared_ptr<hp::VulkanStages> system_validation_stages(const hp::RootInputs& roots,
                                                           std::optional<std::string> ort_dylib_path) {
  std::vector<fs::path> install;
  // An empty install folder is left out, so the factory gets an empty list and not a blank path.
  if (!roots.install_runtime_dir.empty()) install.push_back(roots.install_runtime_dir);
  return validation_stages(hp::system_vulkan_stages(hp::allowed_roots(roots), std::move(ort_dylib_path)),
                           llama_runtime_factory(std::move(install), roots.data_dir.value_or(fs::path{})));
}

}  // namespace kavrel::asr::qwen
