/*
 * Turns a load configuration and a set of folders into a running local voice engine, and reports
 * failures through the shared state. load_engine picks Piper, CosyVoice2 or the Qwen3-TTS talker;
 * the last two load under the GPU lane and need the llama.cpp runtime first. engine_loading wraps
 * the same path in callbacks, so that a caller can probe files and memory before it loads. The
 * rest serves a loaded engine: cached voice enrolment, a graphics memory tier for the codec, and
 * reseeding of the sampler.
 */
#include "engine/tts/local/engine_load.h"
#include "core/contract/events.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/asr/cloud/gpu_memory_tight.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/inference/llama/mtmd_context.h"
#include "engine/inference/llama/mtmd_gen.h"
#include "engine/tts/cosy/cosy_engine.h"
#include "engine/tts/local/engine_files.h"
#include "engine/tts/qwen/qwen_talker.h"
#include "platform/paths/paths.h"

namespace kavrel::tts {

namespace fs = std::filesystem;
namespace llama = inference::llama;

// The folders are resolved once, here. A package installed later in another folder is seen only by
// a new call, while files added to these same folders are seen by the checks that use them.
EnginePlaces EnginePlaces::of_process() {
  return EnginePlaces{
      .runtime_dir = service::tts_runtime_dir(),
      .cosy_dir = resources::resource_path(kCosyResource),
      .qwen_dir = resources::resource_path(kQwenTtsResource),
      .piper_dir = resources::piper_voice_dir(),
      .trust = llama::RuntimeTrust::from_process(),
      .voices = cosy::VoiceLocations::of(platform::PathEnv::from_process()),
      .cosy_steps = cosy::standard_steps(),
  };
}

namespace voice_out {

// The warning is logged at every call, but the event goes out once for as long as the caller keeps
// the same flag; resetting the flag allows another event.
void notice_gpu_exhausted(TtsSharedState& shared, bool& notified) {
  log::warn("[TTS] voice-out degraded: GPU exhausted, skipping this clip");
  if (notified) return;
  notified = true;
  service::emit_event(shared, ::kavrel::events::kVoiceOutDegraded, json::Value{{"reason", "gpu_exhausted"}});
}

}  // namespace voice_out

namespace service {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

using LoadResult = std::expected<LocalEngine, llama::LlamaError>;

LoadResult load_cosy(const EngineLoadConfig& config, const EnginePlaces& places, llama::LlamaRuntime runtime) {
  const fs::path& folder = places.cosy_dir;
  // Checked before the engine is touched so that the error names every absent file at once. Only
  // presence is tested: an empty file passes and is left to the loader.
  const auto missing = resources::missing_cosy_files(folder);
  if (!missing.empty()) {
    return std::unexpected(llama::LlamaError::call_failed("cosyvoice2 payload incomplete in " + folder.string() +
                                                          ": missing " + joined(missing)));
  }
  log::info("[TTS] loading cosyvoice2 from {}", folder.string());
  auto engine = cosy::CosyEngine::load(runtime, cosy::CosyModelFiles::in_dir(folder), places.voices, kCosyContext,
                                       places.cosy_steps);
  if (!engine) return std::unexpected(llama::LlamaError::call_failed(engine.error().text()));
  // The load seeds the generator from the configured seed, -1 included.
  engine->rng() = cosy::ChaChaRng::from_u64(static_cast<std::uint32_t>(config.sampling.seed));
  return LocalEngine::cosy(std::make_unique<cosy::CosyEngine>(std::move(*engine)));
}

LoadResult load_talker(const EngineLoadConfig& config, const EnginePlaces& places, llama::LlamaRuntime runtime) {
  const fs::path library = places.runtime_dir / llama::kMtmdLibrary;
  std::error_code ec;
  // Tested before the library is opened, so that its absence is reported as a runtime that was not
  // found, with the full path, and not as a failed open.
  if (!fs::is_regular_file(library, ec)) {
    return std::unexpected(
        llama::LlamaError::runtime_not_found(library.string() + " (runtime predates the Qwen3-TTS merge?)"));
  }
  auto mtmd = llama::mtmd_gen::open_library(places.runtime_dir, places.trust);
  if (!mtmd) return std::unexpected(std::move(mtmd.error()));
  const fs::path talker = places.qwen_dir / kTalkerFile;
  const fs::path projector = places.qwen_dir / kProjectorFile;
  log::info("[TTS] loading talker={} mmproj={} bin={} gpu_layers={} codec_gpu={}", talker.string(), projector.string(),
            places.runtime_dir.string(), config.gpu_layers, config.codec_gpu);
  // The talker needs both libraries: the llama.cpp runtime loaded by the caller and the multimodal
  // one opened above from the same folder.
  const cosy::TalkerRuntime both{std::move(runtime), std::move(*mtmd)};
  auto loaded = cosy::QwenTalker::load(both, talker, projector, kTalkerContext, config.gpu_layers, config.codec_gpu,
                                       config.sampling);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  LocalEngine slot;
  // The rate is read before the next statement moves the talker out of the result.
  slot.sample_rate = static_cast<std::int32_t>(loaded->sample_rate());
  slot.engine = std::make_unique<cosy::QwenTalker>(std::move(*loaded));
  return slot;
}

}  // namespace

// On success engine_kind is set and the engine returned; on failure last_error is set, engine_kind
// keeps its earlier value and the result is empty. engine_loading relies on that error text.
std::optional<LocalEngine> load_engine(const EngineLoadConfig& config, TtsSharedState& shared, bool& degraded_notified,
                                       const EnginePlaces& places) {
  // Without the CosyVoice2 files, the Piper voice speaks its languages on the processor: no GPU
  // lane and no llama.cpp runtime.
  if (config.prefer_cosyvoice && !resources::missing_cosy_files(places.cosy_dir).empty() &&
      piper::voice_files_present(places.piper_dir)) {
    auto voice = piper::PiperVoice::load(places.piper_dir, piper::sherpa_runtime(), piper::default_threads());
    if (voice) {
      // Piper is recorded under the kind that was asked for, so engine_kind alone does not tell it
      // from CosyVoice2.
      shared.engine_kind.set(EngineKind::CosyVoice2);
      return LocalEngine::piper(std::move(*voice));
    }
    // A Piper failure ends the load here. Going on to the GPU path would gain nothing, since
    // load_cosy refuses a folder with missing files.
    shared.last_error.set(voice.error());
    log::warn("[TTS] engine load failed: {}", voice.error());
    return std::nullopt;
  }
  // Held until the outcome is recorded, released on every path.
  const auto lane = inference::runtime::gpu_lane::acquire("voice");
  const EngineKind kind = config.prefer_cosyvoice ? EngineKind::CosyVoice2 : EngineKind::Qwen3Tts;
  // The lambda gathers early returns and exceptions into one result, so the recording of success
  // or failure below is written once and still runs under the lane.
  LoadResult loaded = [&]() -> LoadResult {
    try {
      auto runtime = llama::llama_ffi::load_runtime(places.runtime_dir, places.trust);
      if (!runtime) return std::unexpected(std::move(runtime.error()));
      if (config.prefer_cosyvoice) return load_cosy(config, places, std::move(*runtime));
      return load_talker(config, places, std::move(*runtime));
    } catch (const std::exception& failure) {
      // A loader thread that threw: the load failed, and nothing of it is kept.
      return std::unexpected(llama::LlamaError::call_failed(failure.what()));
    }
  }();
  if (loaded) {
    shared.engine_kind.set(kind);
    return std::move(*loaded);
  }
  const std::string text = loaded.error().text();
  shared.last_error.set(text);
  log::warn("[TTS] engine load failed: {}", text);
  // GPU exhaustion is inferred, not measured: the load failed although the codec was meant for the
  // GPU and the library and model files are all there. With a file missing, or the codec off the
  // GPU, the failure is only logged and recorded.
  const bool files_present = config.prefer_cosyvoice ? resources::missing_cosy_files(places.cosy_dir).empty()
                                                     : resources::qwen_files_present(places.qwen_dir);
  if (config.codec_gpu && mtmd_library_present(places.runtime_dir) && files_present) {
    voice_out::notice_gpu_exhausted(shared, degraded_notified);
  }
  return std::nullopt;
}

std::optional<LocalEngine> load_engine(const EngineLoadConfig& config, TtsSharedState& shared,
                                       bool& degraded_notified) {
  return load_engine(config, shared, degraded_notified, EnginePlaces::of_process());
}

// The load callback keeps references to shared and degraded_notified, so both must outlive the
// returned object. The configuration is copied, and the folders sit behind one shared pointer, so
// the probe and the load look at the same places.
EngineLoading engine_loading(const EngineLoadConfig& config, TtsSharedState& shared, bool& degraded_notified,
                             EnginePlaces places, std::shared_ptr<::kavrel::resources::ResourceManager> manager,
                             boost::asio::any_io_executor executor) {
  auto where = std::make_shared<const EnginePlaces>(std::move(places));
  EngineLoading loading;
  loading.prefer_cosyvoice = config.prefer_cosyvoice;
  loading.probe.resources_usable = [where](EngineKind kind) {
    // Both kinds need the multimodal library, so without it the model files are not looked at.
    if (!mtmd_library_present(where->runtime_dir)) return false;
    return kind == EngineKind::CosyVoice2 ? resources::missing_cosy_files(where->cosy_dir).empty()
                                          : resources::qwen_files_present(where->qwen_dir);
  };
  loading.probe.fetch_missing = [manager = std::move(manager), executor = std::move(executor)](EngineKind kind) {
    // Goes through the process-wide gate, so it may be called at every failed probe; a null
    // manager makes it do nothing.
    resources::queue_engine_files(kind == EngineKind::CosyVoice2, manager, executor);
  };
  loading.probe.gpu_memory_tight = [] { return asr::cloud::cloud_runtime::gpu_memory_tight(); };
  loading.probe.free_gpu_mib = []() -> std::optional<std::uint64_t> {
    const auto memory = inference::runtime::vram::nvml_memory_info();
    if (!memory) return std::nullopt;
    // Bytes to whole MiB, rounded down: 1,572,864 bytes give 1.
    return memory->free >> 20U;
  };
  loading.load = [config, &shared, &degraded_notified,
                  where](EngineKind kind) -> std::expected<LocalEngine, std::string> {
    EngineLoadConfig chosen = config;
    // The kind passed in overrides the configured preference, so one callback can load either
    // engine; the other settings stay as configured.
    chosen.prefer_cosyvoice = kind == EngineKind::CosyVoice2;
    auto engine = load_engine(chosen, shared, degraded_notified, *where);
    if (!engine) return std::unexpected(shared.last_error.get().value_or("engine load failed"));
    return std::move(*engine);
  };
  return loading;
}

namespace {

std::optional<fs::file_time_type> modified_at(const fs::path& path) {
  // System calls take a path as text ended by a zero character, so a path with one inside would be
  // cut short and the time of some other file read.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec || time == fs::file_time_type::min()) return std::nullopt;
  return time;
}

}  // namespace

// A hit needs the same path text and the same modification time, so a rewritten recording is
// enrolled again and replaces its entry. Two unknown times compare equal, so a file whose time
// cannot be read is still served once it was enrolled. A failed enrolment stores nothing and
// leaves an older entry in place.
std::expected<cosy::SpeakerConditioning, std::string> load_voice_cached(ConditioningCache& cache, const fs::path& path,
                                                                      const Enroll& enroll) {
  // Read before enrolment on purpose of order: if the file changes while it is being enrolled, the
  // entry holds the older time and the next call enrols again.
  const auto modified = modified_at(path);
  const std::string key = path.string();
  if (auto hit = cache.entries.find(key); hit != cache.entries.end() && hit->second.modified == modified) {
    return hit->second.conditioning;
  }
  auto enrolled = enroll(path);
  if (!enrolled) return std::unexpected(key + ": " + enrolled.error());
  // The entry takes a copy; the move on the next line must come after it, or an emptied value
  // would be cached.
  cache.entries.insert_or_assign(key, ConditioningCache::Entry{modified, *enrolled});
  return std::move(*enrolled);
}

// The cache is a member of the engine, so its conditionings go when the engine goes. An engine
// without a CosyVoice2 part is refused before the cache is consulted.
std::expected<cosy::SpeakerConditioning, std::string> load_voice_cached(LocalEngine& engine, const fs::path& path) {
  cosy::CosyEngine* cosy = engine.cosy_engine();
  if (cosy == nullptr) return std::unexpected(path.string() + ": the loaded engine takes no voice recordings");
  return load_voice_cached(engine.conditionings, path,
                           [cosy](const fs::path& file) -> std::expected<cosy::SpeakerConditioning, std::string> {
                             // The raw pointer is used only during this call, while the caller's
                             // engine is alive. The error is reduced to text here, and the other
                             // overload puts the path in front.
                             auto enrolled = cosy->enroll(file);
                             if (!enrolled) return std::unexpected(enrolled.error().text());
                             return std::move(*enrolled);
                           });
}

// Tier 2 means no usable card, tier 1 unknown or low memory, tier 0 enough. The checks run in that
// order: a card with too little total memory is ruled out without running the probe, and the free
// and total figures are filled in only after a probe that answered.
VoiceGpuTier voice_gpu_tier(std::optional<std::uint64_t> snapshot_total_mib,
                            const std::function<std::optional<inference::runtime::GpuMemory>()>& probe,
                            bool no_local_lm) {
  VoiceGpuTier report;
  report.need_mib = no_local_lm ? kCodecNeedWithoutLmMib : kCodecNeedMib;
  if (!snapshot_total_mib || *snapshot_total_mib < kCodecMinTotalMib) {
    report.tier = 2;
    report.reason = "no_gpu_codec";
    return report;
  }
  // An empty probe function counts as a probe without an answer; calling it would throw.
  const auto memory = probe ? probe() : std::nullopt;
  if (!memory) {
    report.tier = 1;
    report.reason = "unknown_vram";
    return report;
  }
  report.free_mib = memory->free >> 20U;
  report.total_mib = memory->total >> 20U;
  // The limit is in bytes. If need and headroom came to 2500 MiB, it would be 2,621,440,000 bytes;
  // exactly that much free still gives tier 0, one byte less gives tier 1.
  const std::uint64_t low_below = (report.need_mib + kCodecHeadroomMib) << 20U;
  if (memory->free < low_below) {
    report.tier = 1;
    report.reason = "low_vram";
  } else {
    report.tier = 0;
  }
  return report;
}

VoiceGpuTier voice_gpu_tier() {
  std::optional<std::uint64_t> total;
  // Without an identified NVIDIA card the total stays empty, which leads to tier 2.
  if (const auto identity = inference::runtime::vram::nvidia_gpu_identity()) total = identity->memory_mib;
  return voice_gpu_tier(total, [] { return inference::runtime::vram::nvml_memory_info(); },
                        cosy::cosy_no_local_lm().load());
}

}  // namespace service

namespace cosy::sampler {

// Any other seed restarts the generator, so calling this again with the same seed repeats the same
// sequence; the entropy value lets the current sequence run on.
void seed_rng(ChaChaRng& rng, const VoiceSampling& sampling) noexcept {
  if (sampling.seed == kEntropySeed) return;
  rng = ChaChaRng::from_u64(static_cast<std::uint32_t>(sampling.seed));
}

}  // namespace cosy::sampler

}  // namespace kavrel::tts
