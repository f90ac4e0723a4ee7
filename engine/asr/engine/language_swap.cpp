#include "engine/asr/engine/asr_engine.h"

// The road of a lane's language change: the switch (the selector's new models, the lanes' audio of
// the old language dropped, the changed lanes' recognizers built in the background), the hold (an
// utterance said in the new language waits for its recognizer, its audio kept whole by the stream
// pipeline) and the decode of that utterance by the new recognizer once it is in.
//
// An utterance is heard by one recognizer from its first sample: a recognizer built while the lane
// is inside an utterance waits staged for the utterance's end, and the utterance's final waits for
// it; the pipeline then gives it the whole utterance, its detector's pre-roll included.

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/log/log.h"
#include "engine/asr/recognizers/model_config.h"

namespace kavrel::asr::engine {

void PipelineAsrEngine::update_model_selection(std::string_view default_language, std::string_view mic_language,
                                               std::string_view desktop_language) {
  constexpr std::string_view kNoModel = "sensevoice_small";
  std::string old_mic, old_desktop, mic, desktop;
  {
    std::lock_guard lock(selector_lock_);
    if (!config_.selector) {
      KLOG_WARN("Pipeline ASR model selection ignored: the engine has no model selector");
      return;
    }
    auto& selector = *config_.selector;
    old_mic = selector.stream_backend(0).value_or(std::string{kNoModel});
    old_desktop = selector.stream_backend(1).value_or(std::string{kNoModel});
    selector.set_stream_language(default_language, mic_language, desktop_language);
    mic = selector.stream_backend(0).value_or(std::string{kNoModel});
    desktop = selector.stream_backend(1).value_or(std::string{kNoModel});
  }
  // Named as the streams run them: a stand-in where the chosen model is not installed, or none.
  const auto running = [this](std::string chosen) {
    std::string model = model_run_for(std::move(chosen));
    if (model == kQwenLocal || !config_.models.resolve) return model;
    const auto config = config_.models.resolve(model);
    return config && !model_files_present(*config) ? std::string("none installed") : model;
  };
  KLOG_INFO("Pipeline ASR model selection updated: mic={}, desktop={}", running(chosen_model(0)),
            running(chosen_model(1)));
  if (mic == old_mic && desktop == old_desktop) return;

  bool any = false;
  recognizers_.for_each([&](std::uint32_t, const StreamRecognizer&) { any = true; });
  if (!any) return;  // the first chunks build what they need
  // The switch is told in the models the streams run, not in models that are not installed (a
  // stream waiting for its model holds a placeholder, which counts above).
  old_mic = running(std::move(old_mic));
  old_desktop = running(std::move(old_desktop));
  mic = running(std::move(mic));
  desktop = running(std::move(desktop));
  // An utterance under way is in the old language: it is dropped with its audio.
  drop_stream_pipelines();
  if (background_swap_mode_->load()) {
    KLOG_INFO("Scheduling background swap for model switch (mic: {} -> {}, desktop: {} -> {})", old_mic, mic,
              old_desktop, desktop);
    rebuild_changed_streams();
    return;
  }
  KLOG_INFO(
      "Clearing recognizers for model switch while idle (mic: {} -> {}, desktop: {} -> {}); preload will rebuild "
      "synchronously",
      old_mic, mic, old_desktop, desktop);
  recognizers_.clear();
}

// A stream whose model the change leaves as it is keeps its recognizer: building the same model
// again would only queue the streams whose model changed behind it for the build permit (a large
// Whisper model takes seconds to load), while they wait to hear their new language. A build it
// still had under way for another model (an earlier change) is given up.
void PipelineAsrEngine::rebuild_changed_streams() {
  std::vector<std::uint32_t> streams;
  recognizers_.for_each([&](std::uint32_t stream, const StreamRecognizer&) { streams.push_back(stream); });
  std::sort(streams.begin(), streams.end());
  for (const std::uint32_t stream : streams) {
    const std::string model = model_for_stream(stream);
    if (model == kQwenLocal) {
      recognizers_.put(stream, StreamRecognizer::placeholder(model));
      continue;
    }
    const bool kept = recognizers_.read(
        stream, [&](const StreamRecognizer* r) { return r != nullptr && r->model_id == model && r->has_recognizer(); });
    if (!kept) {
      language_swaps_.put(stream, LanguageSwap{model, chosen_model(stream), std::nullopt, false, std::nullopt});
      ensure_recognizer(stream, model, has_recognizer(stream));
      continue;
    }
    language_swaps_.erase(stream);
    const bool gave_up = pending_builds_.write(stream, [&](auto& m, std::string* p) {
      if (p == nullptr || *p == model) return false;
      m.erase(stream);
      return true;
    });
    staged_swaps_.write(stream, [&](auto& m, std::shared_ptr<StreamRecognizer>* v) {
      if (v != nullptr && (*v)->model_id != model) m.erase(stream);
    });
    if (gave_up) {
      // The build under way is superseded: it drops its result when it ends.
      build_generations_.write(stream, [&](auto& m, std::uint64_t*) { ++m[stream]; });
      KLOG_INFO("Stream {}: back on {}, which it runs; the build of another model is given up", stream, model);
    }
  }
}

void PipelineAsrEngine::install_staged_swap(std::uint32_t stream) {
  if (speaking_.get(stream).value_or(false)) return;
  auto staged = staged_swaps_.write(stream, [&](auto& m, std::shared_ptr<StreamRecognizer>* v) {
    std::shared_ptr<StreamRecognizer> out;
    if (v != nullptr) {
      out = std::move(*v);
      m.erase(stream);
    }
    return out;
  });
  if (!staged) return;
  const std::string model = staged->model_id;
  recognizers_.put(stream, std::move(*staged));
  pending_builds_.write(stream, [&](auto& m, std::string* p) {
    if (p != nullptr && *p == model) m.erase(stream);
  });
  KLOG_INFO("[ASR] Staged swap installed for stream {} -> {} (utterance ended)", stream, model);
  end_language_swap(stream, model);
}

std::optional<std::pair<std::string, std::optional<std::string>>> PipelineAsrEngine::running_recognizer(
    std::uint32_t stream) const {
  return recognizers_.read(
      stream, [](const StreamRecognizer* r) -> std::optional<std::pair<std::string, std::optional<std::string>>> {
        if (r == nullptr || !r->has_recognizer()) return std::nullopt;
        return std::pair{r->model_id, r->language};
      });
}

void PipelineAsrEngine::end_language_swap(std::uint32_t stream, const std::string& model) {
  const auto swap = language_swaps_.get(stream);
  if (!swap) return;
  const auto coming = config_.models.coming ? config_.models.coming(swap->chosen) : std::nullopt;
  if (model != swap->chosen && (coming || model != model_for_stream(stream))) {
    // A stand-in of the new language is in: the change goes on waiting for the model on its way.
    KLOG_INFO("[ASR] Stream {}: {} stands in for the lane's new language until {} is in", stream, model,
              coming.value_or(model_for_stream(stream)));
    return;
  }
  language_swaps_.write(stream, [&](auto& m, LanguageSwap* s) {
    if (s != nullptr && s->chosen == swap->chosen) m.erase(stream);
  });
}

bool PipelineAsrEngine::builds(std::uint32_t stream, const std::string& model) const {
  return pending_builds_.get(stream) == model ||
         staged_swaps_.read(stream, [&](const std::shared_ptr<StreamRecognizer>* v) {
           return v != nullptr && (*v)->model_id == model;
         });
}

bool PipelineAsrEngine::awaits_language_swap(std::uint32_t stream, const std::string& chosen,
                                             const std::string& running,
                                             const std::optional<std::string>& language) const {
  if (running == chosen) return false;
  const auto swap = language_swaps_.get(stream);
  // Any model of the change's language: the one the lane first ran for it may give way to another
  // (a stand-in to the model whose download has landed) while the change is under way.
  if (!swap) return false;
  const auto wanted = known_language(chosen);
  if (wanted != known_language(swap->model) && wanted != known_language(swap->chosen)) return false;
  // Without a build under way (it failed, or none was asked for) the recognizer in memory is what
  // the lane has: it hears the utterance.
  if (!builds(stream, chosen)) return false;
  return wanted != language;
}

std::optional<std::string> PipelineAsrEngine::waits_for_chosen(std::uint32_t stream, const std::string& running,
                                                            const std::optional<std::string>& language) {
  const auto swap = language_swaps_.get(stream);
  if (!swap || swap->stand_in_hears || running == swap->chosen) return std::nullopt;
  // Only a recognizer of the new language stands in; one of the language the lane left waits for
  // the new one's build (awaits_language_swap) or, with none under way, hears.
  if (!language || known_language(swap->chosen) != language) return std::nullopt;
  if (std::string target = model_for_stream(stream); target != running && builds(stream, target)) return target;
  auto coming = config_.models.coming ? config_.models.coming(swap->chosen) : std::nullopt;
  if (coming && coming != swap->coming) {
    language_swaps_.write(stream, [&](auto&, LanguageSwap* s) {
      if (s != nullptr && s->chosen == swap->chosen) s->coming = coming;
    });
  } else if (!coming && swap->coming) {
    // Its download has landed: the lane takes it within a second or so (once the stand-in is asked
    // again, and the model has been measured where it must be).
    const auto config = config_.models.resolve ? config_.models.resolve(*swap->coming) : std::nullopt;
    if (config && model_files_present(*config)) coming = swap->coming;
  }
  if (!coming || *coming == running) return std::nullopt;
  if (!swap->waited_from || Clock::now() - *swap->waited_from < kChosenModelWait) return coming;
  language_swaps_.write(stream, [&](auto&, LanguageSwap* s) {
    if (s != nullptr && s->chosen == swap->chosen) s->stand_in_hears = true;
  });
  KLOG_WARN("[ASR] Stream {}: {} is still on its way {} s after the language change's first utterance; {} hears "
            "the lane's utterances until it is in",
            stream, *coming, kChosenModelWait.count(), running);
  return std::nullopt;
}

std::optional<std::expected<DecodeResult, std::string>> PipelineAsrEngine::held_for_language_swap(
    std::uint32_t stream, const std::string& model_id, const std::string& running,
    const std::optional<std::string>& language, AsrController& controller, std::mutex& decoding, bool final) {
  const bool other_language = awaits_language_swap(stream, model_id, running, language);
  // A stand-in of the new language shows the utterance's interims; its final waits for the model
  // that comes after it.
  const auto for_chosen = !other_language && final ? waits_for_chosen(stream, running, language) : std::nullopt;
  if (!other_language && !for_chosen) return std::nullopt;
  if (!final) {
    // The lane's language changed and its new recognizer is still loading: the utterance is said
    // in the new language, which the recognizer in memory does not hear. Its interims show nothing.
    DecodeResult empty;
    empty.decoded = true;
    return empty;
  }
  const std::string awaited = for_chosen.value_or(model_id);
  KLOG_INFO("[ASR] Stream {}: the utterance waits for {}, the recognizer of the lane's new language, rather than being "
            "heard by {}",
            stream, awaited, running);
  {
    // The recognizer forgets what it was given of the utterance: whichever decodes the final is
    // given the whole of it.
    std::lock_guard lock(decoding);
    controller.reset();
  }
  return std::unexpected(std::string{"no recognizer loaded yet"});
}

bool PipelineAsrEngine::decodes_now(std::uint32_t stream, const std::string& chosen) {
  if (chosen == kQwenLocal) return has_recognizer(stream);
  const auto running = running_recognizer(stream);
  return running && !awaits_language_swap(stream, chosen, running->first, running->second) &&
         !waits_for_chosen(stream, running->first, running->second);
}

void PipelineAsrEngine::look_at_held(std::uint32_t stream, const std::string& current) {
  // An utterance whose final was held back while the stream had no recognizer for it (none yet,
  // one of the language the lane left, or a stand-in while the chosen one comes) is decoded as soon
  // as one is there, not only with the next speech. Its result comes with this chunk's or a later
  // call.
  if (!pipeline_.holds_final(stream)) return;
  const auto now = Clock::now();
  auto looked = held_looked_.find(stream);
  if (looked != held_looked_.end() && now - looked->second < kHeldLook) return;
  held_looked_.insert_or_assign(stream, now);
  if (!decodes_now(stream, current)) {
    // The wait for a model on its way counts from here: the utterance has ended and is held.
    bool first = false;
    language_swaps_.write(stream, [&](auto&, LanguageSwap* s) {
      if (s == nullptr || s->waited_from) return;
      s->waited_from = now;
      first = true;
    });
    const auto running = running_recognizer(stream);
    if (first && running) {
      if (const auto awaited = waits_for_chosen(stream, running->first, running->second)) {
        KLOG_INFO("[ASR] Stream {}: the utterance waits for {}, on its way, at most {} s rather than being heard by {}",
                  stream, *awaited, kChosenModelWait.count(), running->first);
      }
    }
    return;
  }
  const auto running = running_recognizer(stream);
  KLOG_INFO("[ASR] Stream {}: {} is ready; decoding the utterance held back for it", stream,
            running ? running->first : current);
  pipeline_.decode_held(stream);
}

}  // namespace kavrel::asr::engine
