#pragma once
// The Vulkan validation helper mode and the two files of the same guard.
//
//   <exe> --vulkan-validate <token> <decoder|encoder|runtime> <bin> <model>
//         <gguf> <mmproj> <provider> <f16|q8> <cpu|gpu> [model set]
//
// Each stage is announced on standard output ("stage <name>") before it is
// entered, so a launcher that sees the process die knows where; a finished
// run prints one JSON line {"ok":..,"error":..,"ms":..} and exits 0, also when
// a stage failed. Usage errors and refusals exit 2.
//
// Files in the data folder: "vulkan_validation.json", the verdict cache the
// engine only reads (summarised for the execution-provider diagnostics), and
// "vulkan_inflight.json", the marker of GPU loads in progress.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/inference/helper_process/path_confinement.h"

namespace kavrel::inference::helper_process {

struct HelperContext;

inline constexpr std::string_view kVulkanValidateMode = "--vulkan-validate";

// The local speech backend's configuration as the mode builds it.
struct QwenBackendConfig {
  std::string runtime_dir;  // `<bin>`
  std::string model_dir, gguf, mmproj, provider;
  bool quantized = true;  // any precision other than "f16"
  bool force_cpu = false;
  std::string model_set = "qwen3-asr-0.6b";
  std::uint32_t n_ctx = 640;  // decoder positions
  std::uint32_t max_new_tokens = 128;
};

// The stages the mode runs, one call each. Errors are the back end's own texts.
class VulkanStages {
 public:
  virtual ~VulkanStages() = default;
  virtual std::expected<void, std::string> load_runtime(const std::filesystem::path& bin) = 0;
  // Enumerates the loaded runtime's devices, then releases the runtime.
  virtual std::expected<void, std::string> enumerate_devices() = 0;
  virtual std::expected<void, std::string> load_encoder(const QwenBackendConfig& config) = 0;
  virtual std::expected<void, std::string> warm_encoder(std::span<const float> samples) = 0;
  virtual std::expected<void, std::string> build_decoder(const QwenBackendConfig& config) = 0;
  virtual std::expected<void, std::string> warm_short() = 0;
  virtual std::expected<void, std::string> warm_long() = 0;
  // Drops everything that was loaded.
  virtual void teardown() = 0;
};

// The runtime stages: the llama.cpp runtime of `<bin>` is opened with the
// binding (its libraries must lie in the confinement's trusted roots; below the
// data folder only sealed copies open), its back-end plugins loaded, and its
// devices counted. The local speech backend lives above this layer:
// these stages answer its encoder and decoder stages with its "not available"
// text, and the speech side's stages (asr/qwen/validation_stages.h) take them
// over.
std::shared_ptr<VulkanStages> system_vulkan_stages(Confinement record, std::optional<std::string> ort_dylib_path);

// "stage <name>\n", flushed; write errors are ignored.
void emit_stage(std::ostream& out, std::string_view stage);

// `samples` of faint noise: xorshift32 from 0x9E3779B9 (a fresh generator for every call),
// each sample (u / 2^32 * 2 - 1) * 0.001 in 32-bit floats. The recognition check decodes, warm-ups
// and keep-alives decode the same signal.
std::vector<float> faint_noise(std::size_t samples);
// 392,000 samples of faint noise.
std::vector<float> encoder_warmup_noise();

// The mode: the arguments after the token; returns the exit code.
std::int32_t vulkan_validate(std::span<const std::string> args, HelperContext& context);

// --- the verdict cache -------------------------------------------------------

inline constexpr std::string_view kVulkanVerdictFile = "vulkan_validation.json";
inline constexpr std::int64_t kFailingVerdictMaxAgeSeconds = 2'592'000;  // 30 days

// The summary of a cache file's text (none: missing or unreadable): the failing
// entries of this engine version younger than 30 days, "key:fail@stage/detail"
// joined with ","; "none" when nothing is listed. A file that does not parse
// counts as empty.
std::string summarize_verdicts(const std::optional<std::string>& file_text, std::int64_t now_unix,
                               std::string_view engine_version);

// The process's summary, read from the data folder once; later calls return it.
std::string load_verdicts();

// --- the in-flight marker ----------------------------------------------------

inline constexpr std::string_view kInflightFile = "vulkan_inflight.json";

struct InflightItem {
  std::uint64_t id = 0;  // the guard that added it
  std::string key, kind, stage;
};

// Writes {"nonce":..,"items":[..],"profile":..} to `file` through a
// "json.tmp" sibling and a rename; an empty list deletes the file. Failures are ignored.
void write_inflight_marker(const std::filesystem::path& file, std::uint64_t nonce,
                           const std::vector<InflightItem>& items, const std::optional<std::string>& profile);

// The process-wide list, written to the data folder's marker.
void inflight_marker(const std::vector<InflightItem>& items);
void clear_inflight();
// Removes the guard's items and rewrites the marker; a guard without an id does nothing.
void drop_inflight_guard(std::optional<std::uint64_t> guard_id);

}  // namespace kavrel::inference::helper_process
