/*
 * Runs the Vulkan validation mode stage by stage and keeps the records around it. vulkan_validate
 * checks the arguments against the confinement record, announces each stage on the output before
 * running it, and ends with one JSON result line. The stages come through the VulkanStages
 * interface, and the system implementation here covers the runtime check only. The rest condenses
 * the stored verdicts into a one-line summary, cached for the process, and maintains a marker file
 * listing the items in flight, whose shared list is guarded by a mutex.
 */
#include "engine/inference/helper_process/vulkan_guard.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <random>

#include <nlohmann/json.hpp>

#include "core/fs/read_file.h"
#include "core/version.h"
#include "engine/inference/gpu/vulkan_validation.h"
#include "engine/inference/helper_process/helper_entry.h"
#include "engine/inference/llama/llama_runtime.h"
#include "platform/paths/paths.h"

namespace kavrel::inference::helper_process {

namespace fs = std::filesystem;
namespace llama = inference::llama;

namespace {

constexpr std::size_t kWarmupSamples = 392'000;
constexpr std::string_view kQwenUnavailable = "the local Qwen3-ASR stages are not installed in this helper";

// The install folders a runtime opens from as it is (the trusted roots outside the data folder)
// and the data folder, below which a runtime opens only as a sealed copy.
llama::RuntimeTrust runtime_trust(const Confinement& record) {
  llama::RuntimeTrust trust;
  trust.store_root = record.store_root;
  // The empty case is kept apart because an empty prefix matches every path, so without the
  // store.empty() test below every root would be skipped.
  const Components store = record.store_root.empty() ? Components{} : path_components(record.store_root);
  for (const Components& root : record.trusted_roots) {
    if (!store.empty() && root.size() >= store.size() && std::equal(store.begin(), store.end(), root.begin())) continue;
    fs::path dir;
    // Rebuilds the path from its parts: "/", "a", "b" becomes "/a/b".
    for (const std::string& part : root) dir /= part;
    trust.install_dirs.push_back(std::move(dir));
  }
  return trust;
}

// Holds the loaded runtime between stages: load_runtime fills runtime_, enumerate_devices needs it
// and releases it, and teardown releases whatever is left. The encoder and decoder stages report
// an error without touching it.
class SystemVulkanStages final : public VulkanStages {
 public:
  SystemVulkanStages(Confinement record, std::optional<std::string> ort)
      : record_(std::move(record)), ort_(std::move(ort)) {}

  std::expected<void, std::string> load_runtime(const fs::path& bin) override {
    // The check is made on the library file inside the folder, not on the folder, so a library
    // that is a link leading elsewhere is judged by its target.
    const fs::path file = llama::llama_ffi::library_in(bin, llama::llama_ffi::kLlamaLibrary);
    std::optional<std::string_view> ort;
    if (ort_) ort = *ort_;
    if (!is_allowed_library(record_, file.string(), ort)) {
      return std::unexpected("refusing to load " + file.string() + ": outside the engine's directories");
    }
    // Opens ggml and llama, loads ggml's back-end plugins (the GPU driver's first contact) and
    // initialises llama.cpp.
    auto runtime = llama::llama_ffi::load_runtime(bin, runtime_trust(record_));
    if (!runtime) return std::unexpected(runtime.error().text());
    runtime_.emplace(std::move(*runtime));
    return {};
  }

  std::expected<void, std::string> enumerate_devices() override {
    if (!runtime_) return std::unexpected("the llama.cpp runtime is not loaded");
    auto count = llama::llama_ffi::bind_function<std::size_t (*)()>(runtime_->ggml_handle(), "ggml_backend_dev_count");
    if (!count) return std::unexpected(count.error().text());
    // The count is taken before the runtime is released, since the function was bound through that
    // runtime's handle. A second call would report that the runtime is not loaded.
    const std::size_t devices = (*count)();
    runtime_.reset();
    if (devices == 0) return std::unexpected("the llama.cpp runtime reports no device");
    return {};
  }

  std::expected<void, std::string> load_encoder(const QwenBackendConfig&) override {
    return std::unexpected(std::string(kQwenUnavailable));
  }
  std::expected<void, std::string> warm_encoder(std::span<const float>) override {
    return std::unexpected(std::string(kQwenUnavailable));
  }
  std::expected<void, std::string> build_decoder(const QwenBackendConfig&) override {
    return std::unexpected(std::string(kQwenUnavailable));
  }
  std::expected<void, std::string> warm_short() override { return std::unexpected(std::string(kQwenUnavailable)); }
  std::expected<void, std::string> warm_long() override { return std::unexpected(std::string(kQwenUnavailable)); }
  void teardown() override { runtime_.reset(); }

 private:
  Confinement record_;
  std::optional<std::string> ort_;
  std::optional<llama::LlamaRuntime> runtime_;
};

void write_result_line(std::ostream& out, const std::optional<std::string>& error, std::uint64_t ms) {
  nlohmann::ordered_json line;
  line["ok"] = !error.has_value();
  line["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  line["ms"] = ms;
  // The replace handler matters because dump throws on invalid UTF-8 by default, and an error text
  // may carry bytes from elsewhere. A failure prints like {"ok":false,"error":"...","ms":12}.
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
}

std::int32_t refuse_vulkan(const HelperContext& context, HelperPathRefusal reason) {
  *context.err << kVulkanValidateMode << ": refused: " << refusal_text(reason) << '\n';
  return 2;
}

}  // namespace

std::shared_ptr<VulkanStages> system_vulkan_stages(Confinement record, std::optional<std::string> ort_dylib_path) {
  return std::make_shared<SystemVulkanStages>(std::move(record), std::move(ort_dylib_path));
}

void emit_stage(std::ostream& out, std::string_view stage) {
  out << "stage " << stage << '\n';
  // Flushed before the stage runs, so its name has already left this process if the stage crashes
  // it.
  out.flush();
  out.clear();  // a failed write is ignored
}

std::vector<float> faint_noise(std::size_t count) {
  std::vector<float> samples(count);
  // A fixed start value gives the same samples on every run. It must not be zero, because the
  // shifts and XORs below would then stay at zero for good.
  std::uint32_t u = 0x9E3779B9U;
  for (float& s : samples) {
    u ^= u << 13;
    u ^= u >> 17;
    u ^= u << 5;
    // Scales u to 0..1, then to -1..1, then down to a thousandth. For u = 0x40000000 that is 0.25,
    // then -0.5, then -0.0005.
    s = (static_cast<float>(u) / 4294967296.0F * 2.0F - 1.0F) * 0.001F;
  }
  return samples;
}

std::vector<float> encoder_warmup_noise() { return faint_noise(kWarmupSamples); }

// Exit code 2 means bad usage or a refused path. Once the stages start the code is 0 even when one
// fails, so the caller must read the outcome from the result line.
std::int32_t vulkan_validate(std::span<const std::string> args, HelperContext& context) {
  if (args.size() < 8) {
    *context.err << kVulkanValidateMode
                 << " <token> <decoder|encoder|runtime> <bin> <model> <gguf> <mmproj> <provider> <f16|q8> <cpu|gpu>\n";
    return 2;
  }
  const std::string& kind = args[0];
  if (kind != "decoder" && kind != "encoder" && kind != "runtime") return 2;
  const Confinement record = allowed_roots(context.roots);
  if (!is_runtime_dir(record, args[1])) return refuse_vulkan(context, HelperPathRefusal::runtime_directory);
  if (kind != "runtime") {
    // Indexes 2 to 4 are the model folder and the two model files; an empty one passes as not
    // given. The runtime kind never uses them, so it skips the check.
    for (std::size_t i : {2, 3, 4}) {
      if (!is_allowed_path(record, args[i])) return refuse_vulkan(context, HelperPathRefusal::model_file);
    }
  }

  VulkanStages& stages = *context.vulkan;
  std::ostream& out = *context.out;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::string> error;
  // A stage that throws fails like one that reports its error: the result line is still written.
  auto run = [&](std::string_view stage, auto&& step) {
    // After a failure the later stages are neither run nor announced, so the last stage line
    // before "teardown" names the one that failed.
    if (error) return;
    emit_stage(out, stage);
    try {
      if (auto done = step(); !done) error = done.error();
    } catch (const std::exception& e) {
      error = std::string(stage) + ": " + e.what();
    } catch (...) {
      error = std::string(stage) + ": unknown failure";
    }
  };

  if (kind == "runtime") {
    run("runtime-load", [&] { return stages.load_runtime(fs::path(args[1])); });
    run("device-enum", [&] { return stages.enumerate_devices(); });
  } else {
    QwenBackendConfig config;
    config.runtime_dir = args[1];
    config.model_dir = args[2];
    config.gguf = args[3];
    config.mmproj = args[4];
    config.provider = args[5];
    // Anything other than "f16" selects the quantized files, and below anything other than "cpu"
    // leaves force_cpu off; unknown words are not rejected.
    config.quantized = args[6] != "f16";
    config.force_cpu = args[7] == "cpu";
    if (args.size() > 8 && args[8] == "qwen3-asr-1.7b") config.model_set = "qwen3-asr-1.7b";
    if (kind == "encoder") {
      run("encoder-load", [&] { return stages.load_encoder(config); });
      run("encoder-warm", [&] {
        // The buffer is a local of this step because warm_encoder receives only a view of it, so
        // it has to live until the call returns.
        const auto noise = encoder_warmup_noise();
        return stages.warm_encoder(noise);
      });
    } else {
      run("decoder-load", [&] { return stages.build_decoder(config); });
      run("warm-short", [&] { return stages.warm_short(); });
      run("warm-long", [&] { return stages.warm_long(); });
    }
  }

  // Taken before teardown, so the reported time covers the stages alone.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  emit_stage(out, "teardown");
  // Runs after a failed stage too, so a partly loaded runtime is released before the result is
  // written.
  stages.teardown();
  write_result_line(out, error,
                    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return 0;
}

// Lists the failures that still count, such as "k1:fail@warm-short/timeout,k2:fail@?", or "none".
// A missing file and one that cannot be parsed both give "none".
std::string summarize_verdicts(const std::optional<std::string>& file_text, std::int64_t now_unix,
                               std::string_view engine_version) {
  std::vector<VulkanValidationEntry> entries;
  if (file_text) {
    if (auto file = read_vulkan_verdict_file(*file_text)) entries = std::move(file->entries);
  }
  // Keyed by the entry's key; a later entry replaces an earlier one. Passing
  // entries are recorded without text, so they list nothing.
  std::map<std::string, std::optional<std::string>> table;
  for (const auto& e : entries) {
    if (!e.safe) {
      // Failures of another engine version, and those that have reached the age limit, are passed
      // over. They leave the table as it is, so an earlier entry with the same key survives them.
      if (e.app_version != engine_version) continue;
      if (now_unix - e.recorded_at_unix >= kFailingVerdictMaxAgeSeconds) continue;
      std::string text = e.key + ":fail@" + e.stage.value_or("?");
      if (e.reason) text += "/" + *e.reason;
      table[e.key] = std::move(text);
    } else {
      // A pass erases the text of an earlier failure: k1 failing and then passing lists nothing
      // for k1. In the opposite order the failure is listed.
      table[e.key] = std::nullopt;
    }
  }
  std::string summary;
  // The map iterates in key order, so the summary does not depend on the order of entries in the
  // file.
  for (const auto& [key, text] : table) {
    if (!text) continue;
    if (!summary.empty()) summary += ",";
    summary += *text;
  }
  return summary.empty() ? "none" : summary;
}

std::string load_verdicts() {
  static std::mutex lock;
  static std::optional<std::string> summary;
  std::lock_guard guard(lock);
  // Computed on the first call and kept for the life of the process; verdicts written later do not
  // show up. The lock is held during the read, so concurrent first callers wait and share one
  // result.
  if (!summary) {
    std::optional<std::string> text;
    if (auto paths = platform::resolve_paths(platform::PathEnv::from_process())) {
      // The limit passed is 4 MiB. If the read fails, text stays empty and the summary becomes
      // "none".
      if (auto read = ::kavrel::fs::read_file(paths->data_dir / kVulkanVerdictFile, 4U << 20)) text = std::move(*read);
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    summary = summarize_verdicts(text, now, kEngineVersion);
  }
  return *summary;
}

void write_inflight_marker(const fs::path& file, std::uint64_t nonce, const std::vector<InflightItem>& items,
                           const std::optional<std::string>& profile) {
  std::error_code ec;
  // No items means no file: the marker is removed instead of being written with an empty list.
  // Errors from the removal are ignored.
  if (items.empty()) {
    fs::remove(file, ec);
    return;
  }
  nlohmann::ordered_json marker;
  marker["nonce"] = nonce;
  marker["items"] = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    nlohmann::ordered_json o;
    o["id"] = item.id;
    o["key"] = item.key;
    o["kind"] = item.kind;
    o["stage"] = item.stage;
    marker["items"].push_back(std::move(o));
  }
  marker["profile"] = profile ? nlohmann::ordered_json(*profile) : nlohmann::ordered_json(nullptr);
  fs::create_directories(file.parent_path(), ec);
  fs::path tmp = file;
  // The text goes to a neighbouring file first and is then renamed over the marker, so a reader
  // does not meet a half-written one. Staying in the same folder keeps the rename within one file
  // system.
  tmp.replace_extension("json.tmp");
  {
    // The inner block closes the stream, which writes out its buffer, before the rename below.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // On a failure seen here the existing marker stays in place.
    if (!out) return;
  }
  fs::rename(tmp, file, ec);
}

namespace {

struct InflightState {
  std::mutex lock;
  std::vector<InflightItem> items;
  // Two 32-bit draws form one 64-bit value, the second filling the upper half. It is drawn once,
  // so every marker this process writes carries the same nonce.
  std::uint64_t nonce = std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32);
};

InflightState& inflight_state() {
  // Allocated once and never freed, so the list and its mutex remain usable while other static
  // objects are being destroyed at exit.
  static auto* state = new InflightState();
  return *state;
}

// Does not take the state's lock: clear_inflight and drop_inflight_guard call it while holding
// that mutex, which is not recursive, so locking here would deadlock them. Without a resolvable
// data folder nothing is written.
void write_process_marker(const std::vector<InflightItem>& items) {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return;
  write_inflight_marker(paths->data_dir / kInflightFile, inflight_state().nonce, items, std::nullopt);
}

}  // namespace

void inflight_marker(const std::vector<InflightItem>& items) { write_process_marker(items); }

void clear_inflight() {
  InflightState& s = inflight_state();
  std::lock_guard guard(s.lock);
  s.items.clear();
  // Written under the lock, so the file follows the list in the same order when several threads
  // change it. The list is empty here, so this removes the marker.
  write_process_marker(s.items);
}

void drop_inflight_guard(std::optional<std::uint64_t> guard_id) {
  if (!guard_id) return;
  InflightState& s = inflight_state();
  std::lock_guard guard(s.lock);
  // An unknown id erases nothing and the marker is simply rewritten; dropping the last item
  // removes the file.
  std::erase_if(s.items, [&](const InflightItem& i) { return i.id == *guard_id; });
  write_process_marker(s.items);
}

}  // namespace kavrel::inference::helper_process
