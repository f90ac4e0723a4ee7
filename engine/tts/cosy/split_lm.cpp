/*
 * Decides for each sentence whether the gateway or the local model produces its speech tokens, and
 * moves between the two as models load and memory changes. generate first takes in a finished
 * background load, then reads the route conditions, tries the gateway if they allow it, and
 * otherwise or on failure falls through to the local model. A load passes from background_ through
 * delivered_ to local_, and the stored prompt is applied before a model becomes local_. Two time
 * marks hold back new background loads and remote attempts after failures.
 */
#include "engine/tts/cosy/split_lm.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/asr/cloud/gpu_memory_tight.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/inference/gpu/gpu_lane.h"
#include "engine/tts/gateway/protocol.h"

namespace kavrel::tts::cosy {

namespace {

namespace cloud = asr::cloud;
using Clock = std::chrono::steady_clock;
constexpr std::int32_t kGpuLayers = 99;

std::int64_t whole_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The endpoint set has a speech gateway, cloud assist is on and its route is not forced local.
bool cloud_usable() {
  if (host::endpoints().asr_gateway.empty()) return false;
  auto settings = cloud::route_settings();
  // Asking has a side effect: an unset override is written back to the shared route settings as
  // Auto, so later readers find Auto there.
  if (settings.route_override == cloud::RouteOverride::Unset) {
    settings.route_override = cloud::RouteOverride::Auto;
    cloud::set_route_settings(settings);
  }
  return cloud::cloud_assist_enabled() && settings.route_override != cloud::RouteOverride::Local;
}

}  // namespace

std::atomic<bool>& split_lm_serving() noexcept {
  // One flag for the whole process, shared by all SplitLm objects. A remote sentence can raise it;
  // a starting background load or a failed remote sentence clears it.
  static std::atomic<bool> serving{false};
  return serving;
}

// ---------------------------------------------------------------- set-up

SplitLm::SplitLm(asr::tokenizer::Tokenizer tokenizer, std::unique_ptr<runtime::Runtime> network,
                 std::optional<std::string> gateway_url, const inference::llama::LlamaRuntime& library,
                 LmModelPaths paths, std::uint32_t context_size, std::shared_ptr<host::TimeSource> time)
    : tokenizer_(std::move(tokenizer)),
      network_(std::move(network)),
      paths_(std::move(paths)),
      library_(library),
      context_size_(context_size),
      time_(std::move(time)) {
  // The client works on *network_ by reference, so it is made only when that runtime exists. The
  // member is tested because the parameter has already been moved from.
  if (gateway_url && network_) {
    client_ = std::make_unique<gateway::GatewayClient>(std::move(*gateway_url), *network_, time_);
  }
  last_local_use_ = now();
}

// Defined here, where runtime::Runtime is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
SplitLm::~SplitLm() = default;

std::expected<std::unique_ptr<SplitLm>, LmError> SplitLm::create(const inference::llama::LlamaRuntime& library,
                                                                 const LmModelPaths& paths,
                                                                 std::uint32_t context_size) {
  return create_for(gateway::tts_url(), library, paths, context_size);
}

std::expected<std::unique_ptr<SplitLm>, LmError> SplitLm::create_for(std::optional<std::string> gateway_url,
                                                                     const inference::llama::LlamaRuntime& library,
                                                                     const LmModelPaths& paths,
                                                                     std::uint32_t context_size,
                                                                     std::shared_ptr<host::TimeSource> time) {
  auto tokenizer = asr::tokenizer::Tokenizer::load(paths.tokenizer);
  if (!tokenizer) return std::unexpected(LmError::tokenizer(std::move(tokenizer.error())));
  std::unique_ptr<runtime::Runtime> network;
  if (gateway_url) {
    runtime::RuntimeOptions options;
    options.name = "tts-gateway";
    options.worker_threads = 1;
    options.max_blocking_threads = 2;
    auto made = runtime::Runtime::create(options);
    if (!made) {
      return std::unexpected(
          LmError::message("no runtime for the synthesis gateway: " + std::string(runtime::message(made.error()))));
    }
    network = std::move(*made);
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<SplitLm>(new SplitLm(std::move(*tokenizer), std::move(network), std::move(gateway_url),
                                              library, paths, context_size, std::move(time)));
}

std::size_t SplitLm::text_token_count(std::string_view text) {
  auto tokens = tokenizer_.encode(text);
  // Text that cannot be encoded counts as 0 tokens instead of raising an error.
  return tokens ? tokens->size() : 0;
}

std::expected<void, LmError> SplitLm::set_prompt(const std::optional<VoicePrompt>& prompt) {
  // The prompt is kept even without a local model, so that a model loaded later can be given it.
  // In that case the call succeeds, and a refusal shows up only when the model is installed.
  prompt_ = prompt;
  if (local_) return local_->set_prompt(prompt_);
  return {};
}

SplitRoute SplitLm::route_state() const {
  SplitRoute route;
  route.gateway_present = client_ != nullptr;
  // The presence test comes first, so without a client the shared route settings are neither read
  // nor written.
  route.cloud_usable = route.gateway_present && cloud_usable();
  route.gpu_tight = cloud::cloud_runtime::gpu_memory_tight();
  // An expired mark is not cleared; it simply stops counting once the clock reaches it.
  route.resting = resting_until_.has_value() && now() < *resting_until_;
  route.local_loaded = local_ != nullptr;
  return route;
}

void SplitLm::log_route(Route route, std::string_view reason) {
  // Only a change of route is logged, not a new reason for the same route. The first call logs in
  // any case, because last_route_ starts empty.
  const bool changed = last_route_ != route;
  last_route_ = route;
  if (!changed) return;
  if (route == Route::split) {
    const gateway::GatewayLink* link = client_ && client_->link() ? &*client_->link() : nullptr;
    KLOG_INFO("[TTS] voice LM route: split (node {})", link != nullptr ? link->node : std::string("-"));
  } else {
    KLOG_INFO("[TTS] voice LM route: local ({})", reason);
  }
}

// ---------------------------------------------------------------- the local model

std::expected<VoiceLm*, LmError> SplitLm::ensure_local() {
  if (!local_) {
    const auto start = Clock::now();
    auto model = CosyLm::load(library_, paths_, context_size_, kGpuLayers);
    if (!model) return std::unexpected(std::move(model.error()));
    model->warm_up();
    // The model is stored only after it has taken the prompt. A refusal discards it, and the next
    // call loads it again from the start.
    if (auto prompted = model->set_prompt(prompt_); !prompted) return std::unexpected(std::move(prompted.error()));
    KLOG_INFO("[TTS] voice LM: local model loaded in {} ms", whole_ms(start));
    local_ = std::make_unique<CosyLm>(std::move(*model));
  }
  // Every call counts as a use, also when the model was already there, and so puts off the idle
  // drop in generate. The returned pointer belongs to local_ and dies with it.
  last_local_use_ = now();
  return local_.get();
}

std::expected<void, LmError> SplitLm::install(std::unique_ptr<VoiceLm> model) {
  if (auto prompted = model->set_prompt(prompt_); !prompted) return std::unexpected(std::move(prompted.error()));
  local_ = std::move(model);
  last_local_use_ = now();
  return {};
}

void SplitLm::start_background_load() {
  // At most one load runs at a time, and none starts beside a loaded model, within the wait after
  // a failure, or while GPU memory is tight.
  if (local_ || background_) return;
  if (retry_not_before_ && now() < *retry_not_before_) return;
  if (cloud::cloud_runtime::gpu_memory_tight()) return;
  split_lm_serving().store(false);
  auto receiver = split::spawn_voice_lm_load(paths_, library_, context_size_);
  if (!receiver) {
    retry_not_before_ = now() + kRetryLoadAfter;  // the failure to start is logged by the spawn
    return;
  }
  background_.emplace(std::move(*receiver));
}

void SplitLm::poll_background() {
  // Once an outcome has been taken the channel is not asked again, since an empty answer would
  // overwrite it.
  if (background_ && !delivered_) delivered_ = background_->try_take();
}

void SplitLm::end_background() {
  if (background_) finished_.push_back(std::move(*background_));
  background_.reset();
  std::erase_if(finished_, [](const VoiceLmReceiver& receiver) { return receiver.abandoned(); });
}

bool SplitLm::background_load_ended() {
  poll_background();
  return background_ && (delivered_ || background_->abandoned());
}

bool SplitLm::load_threads_alive() {
  std::erase_if(finished_, [](const VoiceLmReceiver& receiver) { return receiver.abandoned(); });
  return background_.has_value() || !finished_.empty();
}

void SplitLm::collect_background() {
  if (!background_) return;
  poll_background();
  if (!delivered_ && !background_->abandoned()) return;  // still loading
  // The exchange empties delivered_, so the next load cannot be mistaken for one that has already
  // delivered.
  std::optional<VoiceLmOutcome> outcome = std::exchange(delivered_, std::nullopt);
  end_background();
  if (!outcome) {
    retry_not_before_ = now() + kRetryLoadAfter;  // the thread ended without a word
    return;
  }
  if (!*outcome) {
    KLOG_WARN("[TTS] voice LM: background load failed: {}", outcome->error().text());
    retry_not_before_ = now() + kRetryLoadAfter;
    return;
  }
  // The load has been ended by now, so a refused prompt leaves neither a model nor a load, and the
  // next attempt waits out kRetryLoadAfter like the other failures.
  if (auto installed = install(std::move(**outcome)); installed) {
    KLOG_INFO("[TTS] voice LM: local model ready, taking over from the cloud");
  } else {
    KLOG_WARN("[TTS] voice LM: background model refused the prompt: {}", installed.error().text());
    retry_not_before_ = now() + kRetryLoadAfter;
  }
}

// ---------------------------------------------------------------- warm-up and sentences

void SplitLm::warm_up() {
  // try_remote is true only when client_ exists, so the pointer needs no further check. A good
  // connection returns without waiting for a local model; otherwise the model is loaded on this
  // thread.
  if (route_state().try_remote()) {
    auto connected = client_->connect_now();
    if (connected) {
      start_background_load();
      return;
    }
    KLOG_INFO("[TTS] split: not connected at load ({}); local until it is", connected.error().message);
    const auto wait = connected.error().retry_after.duration();
    if (wait > std::chrono::nanoseconds::zero()) {
      resting_until_ = now() + std::chrono::duration_cast<Duration>(wait);
    }
  }
  if (auto local = ensure_local(); !local) {
    // Not fatal, because generate tries the load again when a sentence needs it.
    KLOG_WARN("[TTS] voice LM: local load at warm-up failed: {}", local.error().text());
  }
}

std::expected<LmOutput, LmError> SplitLm::generate(std::string_view text, ChaChaRng& rng, const TokenSink& on_token) {
  // Must come before the route is read, so that a model which has just become ready counts as
  // loaded for this sentence.
  collect_background();
  const SplitRoute route = route_state();
  if (route.try_remote()) {
    // The seed takes one number from the generator only when the gateway is tried. If the gateway
    // then fails, local generation goes on from the advanced state.
    const std::uint32_t seed = rng.next_u32();
    const std::size_t n = text_token_count(text);
    std::optional<std::string> lang;
    if (prompt_ && !prompt_->language.empty()) lang = prompt_->language;
    auto remote = client_->speak_sentence(text, seed, lang, on_token);
    if (remote) {
      // Set before start_background_load, which clears it again if it gets as far as starting a
      // load. It stays true while loading is held off, for instance by tight memory.
      split_lm_serving().store(!local_ && !background_);
      log_route(Route::split, {});
      start_background_load();
      // A remote sentence with a model loaded means that GPU memory is tight. A model last used at
      // 100 s is kept at 220 s and dropped at 221 s. The drop follows start_background_load, which
      // does nothing while local_ is set; in the other order a new load could begin at once.
      if (local_ && now() - last_local_use_ > kDropIdleLocalAfter) {
        local_.reset();
        KLOG_INFO("[TTS] voice LM: local model dropped (split serving)");
      }
      LmOutput out;
      out.tokens.reserve(remote->tokens.size());
      for (std::int32_t token : remote->tokens) out.tokens.push_back(static_cast<std::uint32_t>(token));
      // A count of 0 from the node means falling back on the count made here, because the caller's
      // runaway check divides the draw by this measure.
      out.text_tokens = remote->text_tokens != 0 ? static_cast<std::size_t>(remote->text_tokens) : n;
      out.token_count = out.tokens.size();
      out.prefill_ms = remote->first_token_ms;
      // Decoding is what remains after the first token: 900 ms in all with 250 ms to the first
      // token gives 650. The clamp keeps it from going negative.
      out.decode_ms = std::max(remote->total_ms - remote->first_token_ms, 0.0);
      out.total_ms = remote->total_ms;
      out.prompted = remote->anchored;
      return out;
    }
    split_lm_serving().store(false);
    const auto wait = remote.error().retry_after.duration();
    KLOG_WARN("[TTS] split: {}; speaking locally (remote retried in {} s)", remote.error().message,
              std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    // Without a positive wait no rest is set, so the next sentence may try the gateway again.
    if (wait > std::chrono::nanoseconds::zero()) {
      resting_until_ = now() + std::chrono::duration_cast<Duration>(wait);
    }
    log_route(Route::local, "remote failed");
  } else if (!route.gateway_present) {
    log_route(Route::local, "no cloud route");
  } else if (route.resting) {
    log_route(Route::local, "remote resting");
  } else {
    log_route(Route::local, "gpu has room");
  }

  if (!local_) {
    if (background_) {
      // Wait for the running load; its model still has to take the prompt. Its failure is
      // dropped here: the model is loaded below.
      while (!background_load_ended()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // A load that failed or ended without an outcome leaves local_ empty and leads to the load
      // below. A model that refuses the prompt ends the sentence with an error instead.
      std::optional<VoiceLmOutcome> outcome = std::exchange(delivered_, std::nullopt);
      end_background();
      if (outcome && *outcome) {
        if (auto installed = install(std::move(**outcome)); !installed) {
          return std::unexpected(std::move(installed.error()));
        }
      }
    }
    if (!local_) {
      // The lane object lives only to the end of this block, so it spans the load and not the
      // generation that follows.
      auto lane = inference::runtime::gpu_lane::acquire("voice");
      if (auto local = ensure_local(); !local) return std::unexpected(std::move(local.error()));
    }
  }
  // The model is present by now, so this call only marks it as used and returns the pointer.
  auto local = ensure_local();
  if (!local) return std::unexpected(std::move(local.error()));
  return (*local)->generate(text, rng, on_token);
}

}  // namespace kavrel::tts::cosy
