/*
 * Loads the talker model and its audio codec through functions looked up by name in the llama and
 * mtmd libraries, and turns a text into PCM one frame at a time. A load builds model, context,
 * codec context, generator and sampler in that order, each from earlier ones, and they are freed
 * in reverse. One loaded talker serves many clips: each generation resets the shared state, feeds
 * the prompt in batches, steps the frames, then delivers the audio and copies it out. Cancellation
 * is polled between steps, and a pacer is told how long each step took.
 */
#include "engine/tts/qwen/qwen_talker.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/cores.h"
#include "engine/inference/llama/mtmd_context.h"
#include "engine/inference/llama/param_layouts.h"
#include "engine/tts/synthesis/synthesis_cancel.h"

namespace kavrel::tts::cosy {

namespace fs = std::filesystem;
namespace llama = inference::llama;
namespace gen = inference::llama::mtmd_gen;
using llama::llama_ffi::bind_function;
using Clock = std::chrono::steady_clock;
using llama::llama_ffi::SamplerChainParams;

namespace {

// The context's n_ubatch, the most tokens llama.cpp computes in one pass; larger batches are split
// into pieces of this size.
constexpr std::uint32_t kMicroBatch = 256;
// Bounds the work of one prompt step, and with it how long a cancellation waits while the prompt
// is read.
constexpr std::int32_t kPromptBatch = 512;

Pacer::Duration since(Clock::time_point start) {
  return std::chrono::duration_cast<Pacer::Duration>(Clock::now() - start);
}

// `text` as a NUL-terminated string; an inner NUL is the conversion error.
LlamaResult<std::string> c_text(std::string_view text, std::string_view what) {
  // The C functions stop at the first NUL, so a text with one inside would be cut without notice.
  // It is refused with the byte's position: a NUL after "ab" is reported at 2.
  if (const auto at = text.find('\0'); at != std::string_view::npos) {
    return std::unexpected(LlamaError::call_failed(std::string{what} + "nul byte found in provided data at position: " +
                                                   std::to_string(at)));
  }
  return std::string{text};
}

bool path_exists(const fs::path& path) {
  // The error_code form does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  return fs::exists(path, ec);
}

// A speaker bitmap with its video reader (set only for video files), both
// released on drop.
struct SpeakerBitmap {
  SpeakerBitmap(llama::MtmdBitmap made, void* lib, void* reader) noexcept
      : bitmap(std::move(made)), library(lib), video(reader) {}
  // The reader is taken out of the source, so just one of the two objects frees it.
  SpeakerBitmap(SpeakerBitmap&& other) noexcept
      : bitmap(std::move(other.bitmap)), library(other.library), video(std::exchange(other.video, nullptr)) {}
  SpeakerBitmap& operator=(SpeakerBitmap&&) = delete;
  llama::MtmdBitmap bitmap;
  void* library = nullptr;
  void* video = nullptr;
  // This body runs before the members are destroyed, so the video reader goes before the bitmap.
  ~SpeakerBitmap() {
    if (video != nullptr) {
      if (auto free_fn = bind_function<void (*)(void*)>(library, "mtmd_helper_video_free")) (*free_fn)(video);
    }
  }
};

LlamaResult<SpeakerBitmap> load_speaker(void* library, void* mtmd_context, const fs::path& path) {
  // Checked before any library call so that the caller gets the missing path itself, not a general
  // load failure.
  if (!path_exists(path)) return std::unexpected(LlamaError::runtime_not_found(path.string()));
  auto opt_default = gen::bind<gen::InitOptDefaultFn>(library, "mtmd_helper_init_opt_default");
  if (!opt_default) return std::unexpected(std::move(opt_default.error()));
  auto init = gen::bind<gen::BitmapInitFromFileFn>(library, "mtmd_helper_bitmap_init_from_file");
  if (!init) return std::unexpected(std::move(init.error()));
  auto c_path = c_text(path.string(), "speaker path: ");
  if (!c_path) return std::unexpected(std::move(c_path.error()));
  const gen::BitmapWrapper made = (*init)(mtmd_context, c_path->c_str(), false, (*opt_default)());
  // Takes ownership before the null test below, so a reader that came back without a bitmap is
  // still freed.
  SpeakerBitmap out{llama::MtmdBitmap{library, made.bitmap}, library, made.video};
  if (made.bitmap == nullptr) {
    return std::unexpected(LlamaError::call_failed("could not load speaker reference " + path.string()));
  }
  return out;
}

// One call of the codec's output.
struct OutputAnswer {
  // Starts as a failure: an answer that was never filled in cannot pass for an empty clip.
  std::int32_t rc = -1;
  // Borrowed from the codec and not freed here; whoever needs the samples for longer copies them,
  // as generate does.
  const char* data = nullptr;
  std::size_t bytes = 0;
};

// Just a missing library function is an error here. The codec's own return code travels in the
// answer for pcm_view to judge, and the rate and sample count it reports are dropped, since the
// rate is already known from loading.
LlamaResult<OutputAnswer> read_output(const QwenTalker& talker) {
  auto get_output = gen::bind<gen::GetOutputFn>(talker.runtime().mtmd.get(), "mtmd_helper_gen_audio_get_output");
  if (!get_output) return std::unexpected(std::move(get_output.error()));
  OutputAnswer answer;
  std::int32_t rate = 0;
  std::int64_t n_samples = 0;
  answer.rc = (*get_output)(talker.gen_audio_handle(), &rate, &answer.data, &answer.bytes, &n_samples);
  return answer;
}

// Reads the finished clip, hands it to deliver when there is one, and returns its length in
// samples. A failed read counts as 0 samples and is not reported; generate reads the output again
// afterwards and returns the error from there.
std::size_t first_pass(QwenTalker& talker, Pacer& pacer, const AudioDelivery* deliver) {
  const auto started = Clock::now();
  std::size_t count = 0;
  if (auto answer = read_output(talker)) {
    if (auto pcm = talker::pcm_view(answer->rc, answer->data, answer->bytes)) {
      count = pcm->size();
      if (deliver != nullptr && *deliver && count > 0) (*deliver)(*pcm);
    }
  }
  // Measured after the delivery, so the time the receiver took is part of the stage.
  service::record_stage_time(pacer, since(started));
  // The pacer's whole sleep for the clip so far, not just this stage's; it overwrites the figure
  // of the previous clip.
  talker.set_last_paced_ms(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(pacer.slept()).count()));
  return count;
}

}  // namespace

// ---------------------------------------------------------------- TalkerRuntime

LlamaResult<TalkerRuntime> TalkerRuntime::open(const fs::path& folder, const llama::RuntimeTrust& trust) {
  // Both libraries come from the same folder under the same trust settings, and an error of either
  // is passed on unchanged.
  auto runtime = llama::llama_ffi::load_runtime(folder, trust);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  auto mtmd = gen::open_library(folder, trust);
  if (!mtmd) return std::unexpected(std::move(mtmd.error()));
  return TalkerRuntime{std::move(*runtime), std::move(*mtmd)};
}

// ---------------------------------------------------------------- QwenTalker

LlamaResult<void*> QwenTalker::sampler_chain(const TalkerRuntime& runtime, const VoiceSampling& sampling) {
  // Every function is looked up before the first sampler is made, so a missing one returns with
  // nothing to free. The caller owns the returned chain and frees it with llama_sampler_free.
  void* lib = runtime.llama.llama_handle();
  auto chain_init = bind_function<void* (*)(SamplerChainParams)>(lib, "llama_sampler_chain_init");
  if (!chain_init) return std::unexpected(std::move(chain_init.error()));
  auto chain_add = bind_function<void (*)(void*, void*)>(lib, "llama_sampler_chain_add");
  auto top_k = bind_function<void* (*)(std::int32_t)>(lib, "llama_sampler_init_top_k");
  auto top_p = bind_function<void* (*)(float, std::size_t)>(lib, "llama_sampler_init_top_p");
  auto temp = bind_function<void* (*)(float)>(lib, "llama_sampler_init_temp");
  auto dist = bind_function<void* (*)(std::uint32_t)>(lib, "llama_sampler_init_dist");
  auto sampler_free = bind_function<void (*)(void*)>(lib, "llama_sampler_free");
  if (!chain_add) return std::unexpected(std::move(chain_add.error()));
  if (!top_k) return std::unexpected(std::move(top_k.error()));
  if (!top_p) return std::unexpected(std::move(top_p.error()));
  if (!temp) return std::unexpected(std::move(temp.error()));
  if (!dist) return std::unexpected(std::move(dist.error()));

  void* chain = (*chain_init)(SamplerChainParams{true});
  if (chain == nullptr) return std::unexpected(LlamaError::call_failed("llama_sampler_chain_init returned null"));
  // The order matters: top-k and top-p narrow the candidates, the temperature reshapes what is
  // left, and dist, which draws the token from the seed, has to be last. The 1 given to top-p
  // keeps at least one candidate however small top_p is.
  void* const stages[] = {(*top_k)(sampling.top_k), (*top_p)(sampling.top_p, 1), (*temp)(sampling.temperature),
                          (*dist)(static_cast<std::uint32_t>(sampling.seed))};
  // All four are checked before one is added. On a failure the chain is therefore still empty, and
  // each stage that was made has to be freed separately from it.
  for (void* stage : stages) {
    if (stage == nullptr) {
      // The chain owns the stages added so far; the others are freed alone.
      for (void* other : stages) {
        if (other != nullptr && sampler_free) (*sampler_free)(other);
      }
      if (sampler_free) (*sampler_free)(chain);
      return std::unexpected(LlamaError::call_failed("a sampler of the chain could not be made"));
    }
  }
  // From here the chain owns its stages, and freeing the chain frees them too; they must not be
  // freed again.
  for (void* stage : stages) (*chain_add)(chain, stage);
  return chain;
}

// Frees users before what they use: the generator was made from both contexts, and both contexts
// from the model. Freeing the model earlier would leave the others with dangling pointers.
void QwenTalker::free_parts(const TalkerRuntime& runtime, void* sampler, void* gen_audio, void* mtmd_context,
                            void* llama_context, void* model) noexcept {
  void* lib = runtime.llama.llama_handle();
  void* mtmd = runtime.mtmd.get();
  auto release = [](void* library, const char* name, void* handle) {
    // Null handles are normal: a load that failed halfway has made just the first few parts.
    if (handle == nullptr || library == nullptr) return;
    if (auto fn = bind_function<void (*)(void*)>(library, name)) (*fn)(handle);
  };
  release(lib, "llama_sampler_free", sampler);
  release(mtmd, "mtmd_helper_gen_audio_free", gen_audio);
  release(mtmd, "mtmd_free", mtmd_context);
  release(lib, "llama_free", llama_context);
  release(lib, "llama_model_free", model);
}

// Builds the parts in the order they depend on one another, on a local talker that is moved out at
// the end. Parameter blocks start from the library's defaults and just the named positions are
// overwritten, so all other settings stay as the library chose them.
LlamaResult<QwenTalker> QwenTalker::load(const TalkerRuntime& runtime, const fs::path& talker_model,
                                         const fs::path& mmproj, std::uint32_t n_ctx, std::int32_t gpu_layers,
                                         bool codec_gpu, const VoiceSampling& sampling) {
  if (!path_exists(talker_model)) return std::unexpected(LlamaError::runtime_not_found(talker_model.string()));
  if (!path_exists(mmproj)) return std::unexpected(LlamaError::runtime_not_found(mmproj.string()));
  log::info("[TTS] loading talker={} mmproj={} bin={} gpu_layers={} codec_gpu={}", talker_model.string(),
            mmproj.string(), runtime.llama.folder().string(), gpu_layers, codec_gpu);
  void* lib = runtime.llama.llama_handle();
  void* mtmd = runtime.mtmd.get();

  auto model_defaults = llama::llama_ffi::bind_llama_model_default_params(lib);
  if (!model_defaults) return std::unexpected(std::move(model_defaults.error()));
  auto load_model = llama::llama_ffi::bind_llama_model_load_from_file(lib);
  if (!load_model) return std::unexpected(std::move(load_model.error()));
  auto model_path = c_text(talker_model.string(), "talker path: ");
  if (!model_path) return std::unexpected(std::move(model_path.error()));
  llama::ModelParamsBlock model_params = (*model_defaults)();
  llama::write_i32(model_params.bytes, llama::kModelParamsGpuLayers, gpu_layers);

  // Made before the first handle exists, so that each handle has an owner as soon as it is
  // created.
  QwenTalker out{runtime};
  out.model_ = (*load_model)(model_path->c_str(), model_params);
  if (out.model_ == nullptr) {
    return std::unexpected(LlamaError::call_failed("llama_model_load_from_file returned null for " + *model_path));
  }
  // From here on `out` releases what was made on every failure.

  auto context_defaults = llama::llama_ffi::bind_llama_context_default_params(lib);
  if (!context_defaults) return std::unexpected(std::move(context_defaults.error()));
  auto init_context = llama::llama_ffi::bind_llama_init_from_model(lib);
  if (!init_context) return std::unexpected(std::move(init_context.error()));
  // Needed because each frame step takes the embedding row of the last position along with the
  // token; without embeddings switched on that row would be null.
  auto set_embeddings = bind_function<void (*)(void*, bool)>(lib, "llama_set_embeddings");
  if (!set_embeddings) return std::unexpected(std::move(set_embeddings.error()));
  llama::ContextParamsBlock context_params = (*context_defaults)();
  // The positions of the context fields depend on the library's layout, so they are worked out
  // from its default block. Writing at the positions of another layout would change unrelated
  // fields, so an unrecognised one is an error.
  auto layout = llama::detect_context_layout(context_params.bytes);
  if (!layout) return std::unexpected(LlamaError::call_failed(std::move(layout.error())));
  const llama::ContextParamsPositions& at = llama::positions(*layout);
  llama::write_u32(context_params.bytes, at.n_ctx, n_ctx);
  // As large as the context, so a batch is not limited below what the context can hold.
  llama::write_u32(context_params.bytes, at.n_batch, n_ctx);
  llama::write_u32(context_params.bytes, at.n_ubatch, kMicroBatch);
  // Without a GPU device the talker runs on the CPU whatever the layer count;
  // the library's default of four spinning threads would overload a smaller machine.
  if (gpu_layers == 0 || !llama::llama_ffi::has_gpu_device(runtime.llama)) {
    const auto threads = static_cast<std::int32_t>(llama::llama_ffi::default_threads());
    llama::write_i32(context_params.bytes, at.n_threads, threads);
    llama::write_i32(context_params.bytes, at.n_threads_batch, threads);
  }
  out.context_ = (*init_context)(out.model_, context_params);
  if (out.context_ == nullptr) return std::unexpected(LlamaError::call_failed("llama_init_from_model returned null"));
  (*set_embeddings)(out.context_, true);

  auto mtmd_defaults = gen::bind<llama::mtmd_ffi::ParamsBlock (*)()>(mtmd, "mtmd_context_params_default");
  if (!mtmd_defaults) return std::unexpected(std::move(mtmd_defaults.error()));
  auto default_marker = gen::bind<const char* (*)()>(mtmd, "mtmd_default_marker");
  if (!default_marker) return std::unexpected(std::move(default_marker.error()));
  auto mtmd_init = llama::mtmd_ffi::bind_mtmd_init_from_file(mtmd);
  if (!mtmd_init) return std::unexpected(std::move(mtmd_init.error()));
  auto get_info = gen::bind<gen::GetInfoFn>(mtmd, "mtmd_gen_audio_get_info");
  if (!get_info) return std::unexpected(std::move(get_info.error()));
  auto gen_init = gen::bind<gen::GenInitFn>(mtmd, "mtmd_helper_gen_audio_init");
  if (!gen_init) return std::unexpected(std::move(gen_init.error()));

  llama::mtmd_ffi::ParamsBlock mtmd_params = (*mtmd_defaults)();
  // The library's default marker is passed along with the default block so that the layout can be
  // told from both.
  auto mtmd_layout = llama::detect_mtmd_layout(mtmd_params.bytes, (*default_marker)());
  if (!mtmd_layout) return std::unexpected(LlamaError::call_failed(std::move(mtmd_layout.error())));
  const llama::MtmdParamsPositions& mp = llama::positions(*mtmd_layout);
  mtmd_params.bytes[mp.use_gpu] = codec_gpu ? 1 : 0;
  mtmd_params.bytes[mp.print_timings] = 0;
  // On the graphics processor the library's own thread count is left as it is.
  if (!codec_gpu) {
    llama::write_i32(mtmd_params.bytes, mp.n_threads,
                     static_cast<std::int32_t>(talker::codec_threads(runtime::available_cores())));
  }
  auto mmproj_path = c_text(mmproj.string(), "mmproj path: ");
  if (!mmproj_path) return std::unexpected(std::move(mmproj_path.error()));
  out.mtmd_context_ = (*mtmd_init)(mmproj_path->c_str(), out.model_, mtmd_params);
  if (out.mtmd_context_ == nullptr) {
    return std::unexpected(LlamaError::call_failed("mtmd_init_from_file returned null for " + *mmproj_path));
  }

  const gen::GenAudioInfo info = (*get_info)(out.mtmd_context_);
  // A projector file can load properly and still have no audio generator, for example one made for
  // images alone.
  if (info.type == gen::kGenAudioTypeNone) {
    return std::unexpected(LlamaError::call_failed("mmproj does not support audio generation (wrong mmproj file?)"));
  }
  // The rate is stored unsigned and later divides the sample count, so zero and negative values
  // are stopped here.
  if (info.sample_rate <= 0) {
    return std::unexpected(
        LlamaError::call_failed("mmproj reports an invalid audio sample rate " + std::to_string(info.sample_rate)));
  }
  out.sample_rate_ = static_cast<std::uint32_t>(info.sample_rate);

  out.gen_audio_ = (*gen_init)(out.context_, out.mtmd_context_);
  if (out.gen_audio_ == nullptr) {
    return std::unexpected(LlamaError::call_failed("mtmd_helper_gen_audio_init returned null"));
  }
  // The chain is made last, and sampler_ stays null until it is complete, so a failure here frees
  // just the other four parts.
  auto chain = sampler_chain(runtime, sampling);
  if (!chain) return std::unexpected(std::move(chain.error()));
  out.sampler_ = *chain;
  return out;
}

// Handles are exchanged for null, so the destructor of the source frees nothing. runtime_ is
// copied because that destructor still goes through it.
QwenTalker::QwenTalker(QwenTalker&& other) noexcept
    : runtime_(other.runtime_),
      model_(std::exchange(other.model_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      mtmd_context_(std::exchange(other.mtmd_context_, nullptr)),
      gen_audio_(std::exchange(other.gen_audio_, nullptr)),
      sampler_(std::exchange(other.sampler_, nullptr)),
      last_paced_ms_(other.last_paced_ms_),
      sample_rate_(other.sample_rate_) {}

QwenTalker& QwenTalker::operator=(QwenTalker&& other) noexcept {
  if (this != &other) {
    // The old handles must be freed while runtime_ still names the libraries that made them, so
    // this comes before the assignment below. The test for self-assignment keeps a talker from
    // freeing its own parts here.
    release();
    runtime_ = other.runtime_;
    model_ = std::exchange(other.model_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
    mtmd_context_ = std::exchange(other.mtmd_context_, nullptr);
    gen_audio_ = std::exchange(other.gen_audio_, nullptr);
    sampler_ = std::exchange(other.sampler_, nullptr);
    last_paced_ms_ = other.last_paced_ms_;
    sample_rate_ = other.sample_rate_;
  }
  return *this;
}

QwenTalker::~QwenTalker() { release(); }

// Each handle is set to null as it is passed on, so a second call, or the destructor after one,
// finds nothing left to free.
void QwenTalker::release() noexcept {
  free_parts(runtime_, std::exchange(sampler_, nullptr), std::exchange(gen_audio_, nullptr),
             std::exchange(mtmd_context_, nullptr), std::exchange(context_, nullptr), std::exchange(model_, nullptr));
}

// Clears what the previous clip left behind in three places: the generator, the sampler and the
// context's memory. generate starts its prompt at position 0 (n_past), which relies on that memory
// being empty. Just the generator's reset function is required; the other steps are skipped when
// their functions cannot be found.
LlamaResult<void> QwenTalker::reset() {
  void* lib = runtime_.llama.llama_handle();
  auto gen_reset = gen::bind<gen::GenHandleFn>(runtime_.mtmd.get(), "mtmd_helper_gen_audio_reset");
  if (!gen_reset) return std::unexpected(std::move(gen_reset.error()));
  (*gen_reset)(gen_audio_);
  if (auto sampler_reset = bind_function<void (*)(void*)>(lib, "llama_sampler_reset")) (*sampler_reset)(sampler_);
  auto get_memory = bind_function<void* (*)(void*)>(lib, "llama_get_memory");
  auto memory_clear = bind_function<void (*)(void*, bool)>(lib, "llama_memory_clear");
  if (get_memory && memory_clear) {
    if (void* memory = (*get_memory)(context_); memory != nullptr) (*memory_clear)(memory, true);
  }
  return {};
}

// Looks up all step functions first, so a missing one fails before the state is touched. A
// cancellation is no error: the loops stop, and the audio of the frames made so far is still read
// and returned with cancelled set.
LlamaResult<TalkerOutput> QwenTalker::generate(const TalkerText& request, const AudioDelivery& deliver) {
  const auto began = Clock::now();
  void* lib = runtime_.llama.llama_handle();
  void* mtmd = runtime_.mtmd.get();
  auto set_input = gen::bind<gen::SetInputFn>(mtmd, "mtmd_helper_gen_audio_set_input");
  if (!set_input) return std::unexpected(std::move(set_input.error()));
  auto step_prompt = gen::bind<gen::StepPromptFn>(mtmd, "mtmd_helper_gen_audio_step_prompt");
  if (!step_prompt) return std::unexpected(std::move(step_prompt.error()));
  auto step_gen = gen::bind<gen::StepGenFn>(mtmd, "mtmd_helper_gen_audio_step_gen");
  if (!step_gen) return std::unexpected(std::move(step_gen.error()));
  auto sample = llama::llama_ffi::bind_llama_sampler_sample(lib);
  if (!sample) return std::unexpected(std::move(sample.error()));
  auto embeddings_ith = llama::llama_ffi::bind_llama_get_embeddings_ith(lib);
  if (!embeddings_ith) return std::unexpected(std::move(embeddings_ith.error()));

  if (auto reset_done = reset(); !reset_done) return std::unexpected(std::move(reset_done.error()));

  // Declared at this level because the input below holds a bare pointer to the bitmap, which must
  // stay valid through the prompt and the frames.
  std::optional<SpeakerBitmap> speaker;
  if (request.speaker) {
    auto loaded = load_speaker(mtmd, mtmd_context_, *request.speaker);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    speaker.emplace(std::move(*loaded));
  }
  // text and language are likewise borrowed by the input and live until the function returns.
  auto text = c_text(request.text, "prompt: ");
  if (!text) return std::unexpected(std::move(text.error()));
  auto language = c_text(request.language, "lang: ");
  if (!language) return std::unexpected(std::move(language.error()));

  const gen::GenAudioInput input{
      .stream = false,
      .seq_id = 0,
      .prompt = text->c_str(),
      .prompt_len = text->size(),
      .n_past = 0,
      .out_mode = gen::kOutModeAuto,
      .speaker_ref = speaker ? speaker->bitmap.get() : nullptr,
      .lang = language->c_str(),
      .top_k = request.sampling.top_k,
      .top_p = request.sampling.top_p,
      .seed = static_cast<std::uint32_t>(request.sampling.seed),
      .out_type = gen::kOutTypePcm,
  };
  // Zero is success; any other code ends the clip before a prompt step has run.
  if (const std::int32_t rc = (*set_input)(gen_audio_, &input); rc != 0) {
    return std::unexpected(LlamaError::call_failed("gen_audio_set_input rc=" + std::to_string(rc)));
  }

  TalkerOutput out;
  out.sample_rate = sample_rate_;
  Pacer pacer = Pacer::begin();
  // The prompt, a batch at a time; a cancellation is seen between batches.
  for (;;) {
    if (cancel::is_cancelled()) {
      out.cancelled = true;
      break;
    }
    const auto step_started = Clock::now();
    // A negative answer is an error code, a positive one means that more of the prompt remains,
    // and 0 that all of it is in.
    const std::int32_t left = (*step_prompt)(gen_audio_, kPromptBatch);
    if (left < 0) return std::unexpected(LlamaError::call_failed("gen_audio_step_prompt rc=" + std::to_string(left)));
    // Paid before the test for 0, so the last batch is counted like the others.
    pacer.pay(since(step_started));
    if (left == 0) break;
  }

  if (!out.cancelled) {
    // Index -1 is the last position, here the end of the prompt. This token and its embedding row
    // start the first frame.
    std::int32_t token = (*sample)(sampler_, context_, -1);
    const float* row = (*embeddings_ith)(context_, -1);
    if (row == nullptr) {
      return std::unexpected(
          LlamaError::call_failed("llama_get_embeddings_ith returned null (embeddings not enabled?)"));
    }
    // Runs at most max_frames times, so a limit of 0 generates no frame and the output is read
    // straight away.
    for (std::uint32_t frame = 1; frame <= request.max_frames; ++frame) {
      if (cancel::is_cancelled()) {
        out.cancelled = true;
        break;
      }
      const auto step_started = Clock::now();
      const float* next = nullptr;
      bool done = false;
      // The error names the frames already finished: a failure on the third step says "at frame
      // 2".
      if (const std::int32_t rc = (*step_gen)(gen_audio_, token, row, &next, &done); rc != 0) {
        return std::unexpected(LlamaError::call_failed("gen_audio_step_gen rc=" + std::to_string(rc) +
                                                       " at frame " + std::to_string(out.frames)));
      }
      // No next embedding means that the speech ended without a further frame, so this step is not
      // counted.
      if (next == nullptr) break;
      ++out.frames;
      // Token and row are read again after each step, since the following one continues from them.
      // The pointer in next serves just for the null test.
      token = (*sample)(sampler_, context_, -1);
      row = (*embeddings_ith)(context_, -1);
      if (row == nullptr) {
        return std::unexpected(
            LlamaError::call_failed("llama_get_embeddings_ith returned null (embeddings not enabled?)"));
      }
      pacer.pay(since(step_started));
      // Tested after the frame was counted, because a step that reports the end here has still
      // produced a frame.
      if (done) break;
    }
  }

  // The audio reaches the receiver here, in one piece, after the last frame. The returned length
  // is not needed.
  first_pass(*this, pacer, deliver ? &deliver : nullptr);

  // The second read collects the clip for the caller, and it is here that a failure of the codec's
  // output becomes an error.
  auto answer = read_output(*this);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto pcm = talker::pcm_view(answer->rc, answer->data, answer->bytes);
  if (!pcm) return std::unexpected(std::move(pcm.error()));
  // Copied because the view points into the codec's memory, which the next clip's reset may reuse.
  out.samples.assign(pcm->begin(), pcm->end());

  // Releases the reference as soon as the last codec call is done; the input that pointed to it is
  // not used again.
  speaker.reset();
  // Whole milliseconds, rounded down: 100 samples at 24000 Hz are 4 ms, not 4.17.
  out.stats.audio_ms = sample_rate_ == 0 ? 0 : out.samples.size() * 1000 / sample_rate_;
  out.stats.synthesis_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
  return out;
}

// ---------------------------------------------------------------- talker

namespace talker {

// Half the cores, between 1 and 4: 2 cores give 1, 6 give 3, and 16 give 8, cut to 4. A count of 0
// is treated like a single core.
std::uint32_t codec_threads(unsigned cores) noexcept {
  if (cores <= 1) return 1;
  return std::min<std::uint32_t>(cores / 2, 4);
}

// Turns the codec's raw answer into a view without copying, so it is valid just as long as the
// codec's buffer. 4800 bytes become 1200 samples, while 4801 are refused as no whole number of
// floats.
LlamaResult<std::span<const float>> pcm_view(std::int32_t rc, const char* data, std::size_t bytes) {
  if (rc != 0) return std::unexpected(LlamaError::call_failed("gen_audio_get_output rc=" + std::to_string(rc)));
  // Tested before the pointer, so an empty clip is a valid result even when data is null.
  if (bytes == 0) return std::span<const float>{};
  if (data == nullptr || bytes % sizeof(float) != 0) {
    return std::unexpected(
        LlamaError::call_failed("gen_audio_get_output produced no PCM (len=" + std::to_string(bytes) + ")"));
  }
  // Reading floats through a misaligned pointer is undefined behaviour in C++, so such a buffer is
  // refused before the cast.
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
    return std::unexpected(LlamaError::call_failed("gen_audio_get_output returned a misaligned PCM buffer"));
  }
  return std::span<const float>{reinterpret_cast<const float*>(data), bytes / sizeof(float)};
}

std::size_t emit_output(QwenTalker& talker, Pacer& pacer, const AudioDelivery& deliver) {
  return first_pass(talker, pacer, &deliver);
}

// The same pass without a receiver: nothing is delivered, but the stage time and the talker's
// paced time are still recorded.
std::size_t output_len(QwenTalker& talker, Pacer& pacer) { return first_pass(talker, pacer, nullptr); }

}  // namespace talker

// ---------------------------------------------------------------- synth

namespace synth {

// "zh_CN" gives "zh", and a tag without a separator is returned whole. The result points into tag
// and must not outlive it; the case is left unchanged.
std::string_view base_language(std::string_view tag) noexcept { return tag.substr(0, tag.find_first_of("_-")); }

bool is_valid_preset_name(std::string_view tag) noexcept {
  static constexpr std::string_view kSpoken[] = {"zh", "en", "de", "it", "pt", "es", "ja", "ko", "fr", "ru"};
  const std::string_view base = base_language(tag);
  // The comparison is exact and in lower case: "en-US" passes, while "EN", "eng" and an empty tag
  // do not.
  return base.size() == 2 && std::ranges::find(kSpoken, base) != std::end(kSpoken);
}

}  // namespace synth

// ---------------------------------------------------------------- voiceprint

namespace voiceprint {

VoiceprintError from_shape_error(std::string_view kind, std::string_view description) {
  // A kind of "Overflow" with the description "too large" reads "ShapeError/Overflow: too large".
  return VoiceprintError::message("ShapeError/" + std::string{kind} + ": " + std::string{description});
}

}  // namespace voiceprint

}  // namespace kavrel::tts::cosy
