/*
 * Builds the synthesis engine from a folder of model files and manages its language-model route.
 * Loading runs the route and the acoustic stage on two threads, joins both, then either reports
 * one failure or moves both results into the engine. Afterwards the route can be dropped and
 * loaded again through the same steps, while the acoustic sessions stay. A shared flag follows the
 * route: cleared once one is in place, set once it has been dropped.
 */
#include "engine/tts/cosy/cosy_engine.h"

#include <array>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "engine/tts/gateway/protocol.h"
#include "engine/tts/cosy/voice_lm_presence.h"
#include "engine/tts/cosy/split_lm.h"

namespace kavrel::tts::cosy {

namespace fs = std::filesystem;

namespace service {

fs::path model_file_alias(const fs::path& folder, std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAliases{{
      {"hift.onnx", "vocoder.onnx"},
      {"campplus.onnx", "voiceprint.onnx"},
      {"speech_tokenizer_v2.onnx", "speech-tokenizer.onnx"},
      {"mel_filters_whisper128.f32.bin", "mel-128.f32.bin"},
      {"mel_filters_matcha80.f32.bin", "mel-80.f32.bin"},
  }};
  // For "hift.onnx" this tests folder/"vocoder.onnx" and returns it if it is a regular file. The
  // error_code overload turns an unreadable status into false instead of an exception, so such a
  // case falls back to the original name.
  for (const auto& [file, role] : kAliases) {
    if (file != name) continue;
    fs::path alias = folder / role;
    std::error_code ec;
    if (fs::is_regular_file(alias, ec)) return alias;
    break;
  }
  return folder / name;
}

}  // namespace service

namespace {

using Clock = std::chrono::steady_clock;

// The split route: the synthesis gateway at `url`, backed by a local model that loads later.
VoiceLmOutcome load_split_route(const std::string& url, const inference::llama::LlamaRuntime& runtime,
                                const CosyModelFiles& files, std::uint32_t context) {
  auto split = SplitLm::create_for(url, runtime, files.lm(), context);
  if (!split) return std::unexpected(std::move(split.error()));
  return std::unique_ptr<VoiceLm>(std::move(*split));
}

}  // namespace

// Aliases are settled here, once: a role-named file that appears later is not picked up by an
// existing CosyModelFiles. The designated initializers must keep the struct's declaration order.
CosyModelFiles CosyModelFiles::in_dir(const fs::path& folder) {
  const auto alias = [&folder](std::string_view name) { return service::model_file_alias(folder, name); };
  return CosyModelFiles{
      .llm = folder / "llm.q4_k_m.gguf",
      .embed_tokens = folder / "embed_tokens.f16.bin",
      .llm_embedding = folder / "llm_embedding.f32.bin",
      .tokenizer = folder / "tokenizer.json",
      .flow_front = folder / "flow_front.onnx",
      .flow_estimator = folder / "flow_estimator.onnx",
      .vocoder = alias("hift.onnx"),
      .flow_estimator_dynamic = folder / "flow_estimator.dynamic.onnx",
      .campplus = alias("campplus.onnx"),
      .speech_tokenizer = alias("speech_tokenizer_v2.onnx"),
      .mel_whisper128 = alias("mel_filters_whisper128.f32.bin"),
      .mel_matcha80 = alias("mel_filters_matcha80.f32.bin"),
  };
}

// Filled by position, so the order here must match the fields of LmModelPaths; the two lists below
// depend on order in the same way.
LmModelPaths CosyModelFiles::lm() const { return {llm, embed_tokens, llm_embedding, tokenizer}; }

AcousticModelPaths CosyModelFiles::acoustic() const {
  return {flow_front, flow_estimator, vocoder, flow_estimator_dynamic};
}

EnrollerModelPaths CosyModelFiles::enroller() const { return {campplus, speech_tokenizer, mel_whisper128, mel_matcha80}; }

CosyEngine::CosyEngine(AcousticSessions acoustic, CosyModelFiles files, VoiceLocations voices, LlamaRuntime runtime,
                       std::unique_ptr<VoiceLm> lm, std::int32_t context_size, LoadSteps steps)
    : acoustic_(std::move(acoustic)),
      files_(std::move(files)),
      voices_(std::move(voices)),
      runtime_(std::move(runtime)),
      lm_(std::move(lm)),
      context_size_(context_size),
      rng_(ChaChaRng::from_u64(0)),  // reseeded by every run
      steps_(std::move(steps)) {}

VoiceLmOutcome CosyEngine::load_lm(const LlamaRuntime& runtime, const CosyModelFiles& files,
                                   std::int32_t context_size, const LoadSteps& steps) {
  // Checked before the cast, since -1 would turn into 4294967295 as an unsigned context.
  if (context_size <= 0)
    return std::unexpected(LmError::message("context size " + std::to_string(context_size) + " is not positive"));
  const auto context = static_cast<std::uint32_t>(context_size);
  // A configured gateway wins, and steps.load_lm is then never consulted, so it may be empty on
  // that route.
  if (auto url = gateway::tts_url()) return load_split_route(*url, runtime, files, context);
  if (!steps.load_lm) return std::unexpected(LmError::message("no language-model load"));
  VoiceLmOutcome loaded = steps.load_lm(runtime, files.lm(), VoiceLmLoad{.context = context, .batch = context});
  // A local load that succeeds with a null pointer becomes an error, because callers dereference
  // the route at once to warm it up.
  if (loaded && !*loaded) return std::unexpected(LmError::message("the language model's load gave no model"));
  return loaded;
}

std::expected<CosyEngine, CosyError> CosyEngine::load(const LlamaRuntime& runtime, const CosyModelFiles& files,
                                                      VoiceLocations voices, std::int32_t context_size,
                                                      const LoadSteps& steps) {
  const auto started = Clock::now();
  // Each thread fills either its result or `failure`, so once `failure` is ruled out after the
  // joins the optional is known to hold a value.
  struct LmResult {
    std::optional<VoiceLmOutcome> route;
    std::uint64_t ms = 0;
    std::exception_ptr failure;
  } lm;
  struct AcousticResult {
    std::optional<std::expected<engine::TimedAcoustic, AcousticError>> stage;
    std::exception_ptr failure;
  } acoustic;
  {
    // Each thread works on its own copies; both are joined before the results are read.
    std::jthread lm_thread([&lm, runtime, lm_files = files, context_size, &steps] {
      // An exception leaving a thread function would end the process, so it is carried out as a
      // pointer. If warm_up throws, the route is never stored.
      try {
        const auto lm_started = Clock::now();
        auto route = load_lm(runtime, lm_files, context_size, steps);
        if (route) (*route)->warm_up();
        lm.ms = engine::whole_ms_since(lm_started);
        lm.route = std::move(route);
      } catch (...) {
        lm.failure = std::current_exception();
      }
    });
    std::jthread acoustic_thread([&acoustic, paths = files.acoustic(), &steps] {
      try {
        acoustic.stage = engine::timed_acoustic_load(paths, steps);
      } catch (...) {
        acoustic.failure = std::current_exception();
      }
    });
    lm_thread.join();
    acoustic_thread.join();
  }
  // Exceptions are looked at before returned errors: an acoustic thread that threw wins over a
  // language-model error that was merely returned.
  if (lm.failure) throw std::runtime_error("lm thread");
  if (acoustic.failure) throw std::runtime_error("acoustic thread");
  if (!*lm.route) return std::unexpected(CosyError{std::move(lm.route->error())});
  if (!*acoustic.stage) return std::unexpected(CosyError{std::move(acoustic.stage->error())});

  // A reference into the result: the log line reads the time and choice before the stage is moved
  // into the engine.
  engine::TimedAcoustic& stage = **acoustic.stage;
  KLOG_INFO("[TTS] cosy engine: lm {} ms, acoustic {} ms in parallel, {} ms wall, on {}", lm.ms, stage.ms,
            engine::whole_ms_since(started), choice_name(stage.stage.choice));
  cosy_no_local_lm().store(false);
  return CosyEngine(std::move(stage.stage), files, std::move(voices), runtime, std::move(**lm.route), context_size,
                    steps);
}

// The new route is warmed before it is stored, so a failed load or a throwing warm-up leaves lm_
// null and the next call tries again.
std::expected<void, CosyError> CosyEngine::ensure_lm() {
  if (lm_) return {};
  const auto started = Clock::now();
  auto route = load_lm(runtime_, files_, context_size_, steps_);
  if (!route) return std::unexpected(CosyError{std::move(route.error())});
  (*route)->warm_up();
  lm_ = std::move(*route);
  cosy_no_local_lm().store(false);
  KLOG_INFO("[TTS] cosy engine: LM reloaded in {} ms (warm -> hot)", engine::whole_ms_since(started));
  return {};
}

// Does not touch lm_, so a recording can be enrolled in the warm tier too.
std::expected<SpeakerConditioning, CosyError> CosyEngine::enroll(const std::filesystem::path& recording) {
  return voiceprint::enroll(enrollers_, files_.enroller(), voices_, recording);
}

// Dropping twice is harmless: the second call finds null and changes neither flag nor log.
void CosyEngine::drop_lm() {
  auto route = std::exchange(lm_, nullptr);
  if (!route) return;
  // The model is destroyed before the flag goes up, so the flag does not announce a drop still in
  // progress.
  route.reset();
  cosy_no_local_lm().store(true);
  KLOG_INFO("[TTS] cosy engine: LM dropped (warm tier), acoustic sessions kept");
}

}  // namespace kavrel::tts::cosy
