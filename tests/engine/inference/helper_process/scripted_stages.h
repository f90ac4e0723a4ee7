// Vulkan stages that record what they were asked and fail where told.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/inference/helper_process/vulkan_guard.h"

namespace kavrel::inference::helper_process::test {

// Stands in for the real stages. The fallible calls go through step, which logs the name and then
// succeeds or fails as scripted.
class ScriptedStages final : public VulkanStages {
 public:
  std::vector<std::string> calls;
  // Compared with method names such as "load_encoder", not with the printed stage names such as
  // "encoder-load".
  std::string fail_at;  // the call that fails, with fail_text
  std::string fail_text = "driver lost";
  bool throws = false;  // the failing call throws fail_text instead of answering it
  // Shared by load_encoder and build_decoder, the later call winning. It is stored before step
  // runs, so it is filled in even when that call fails.
  QwenBackendConfig config;
  // Only the length is kept, because a span does not own its samples.
  std::size_t warm_samples = 0;

  std::expected<void, std::string> load_runtime(const std::filesystem::path&) override { return step("load_runtime"); }
  std::expected<void, std::string> enumerate_devices() override { return step("enumerate_devices"); }
  std::expected<void, std::string> load_encoder(const QwenBackendConfig& c) override {
    config = c;
    return step("load_encoder");
  }
  std::expected<void, std::string> warm_encoder(std::span<const float> s) override {
    warm_samples = s.size();
    return step("warm_encoder");
  }
  std::expected<void, std::string> build_decoder(const QwenBackendConfig& c) override {
    config = c;
    return step("build_decoder");
  }
  std::expected<void, std::string> warm_short() override { return step("warm_short"); }
  std::expected<void, std::string> warm_long() override { return step("warm_long"); }
  // Bypasses step, so it is logged but cannot be scripted to fail.
  void teardown() override { calls.push_back("teardown"); }

 private:
  // Logs before failing, so the failing call is itself the last entry ahead of teardown.
  std::expected<void, std::string> step(const std::string& name) {
    calls.push_back(name);
    if (name == fail_at && throws) throw std::runtime_error(fail_text);
    if (name == fail_at) return std::unexpected(fail_text);
    return {};
  }
};

}  // namespace kavrel::inference::helper_process::test
