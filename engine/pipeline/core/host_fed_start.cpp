/*
 * Starts a separate translation pipeline for a session whose audio the host supplies.
 * start_host_fed puts a gate between pipeline and host, applies the settings, initialises the
 * pipeline, checks that speech can be recognised and then sets it running over fresh rings. On
 * success the caller receives the rings, the gate, the model names and the pipeline behind a small
 * adapter. On any earlier exit a scope guard closes the gate and destroys the pipeline.
 * host_fed_starter wraps all this as a callable that collects the services anew for each start.
 */
#include "engine/pipeline/core/host_fed_start.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.h"
#include "engine/asr/stream/model_catalogue.h"
#include "engine/pipeline/intake/engine_recognizer.h"
#include "engine/host/host_hooks.h"

namespace kavrel::pipeline {

namespace {

constexpr std::uint8_t kSwitchOff = 1;
constexpr std::uint8_t kSwitchOn = 2;

// The session's side of a started pipeline: stop and profile changes go to the pipeline.
class HostFedPipeline final : public host_fed::Pipeline {
 public:
  explicit HostFedPipeline(std::unique_ptr<TranslationPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  std::expected<void, PipelineError> stop() override { return pipeline_->stop(); }
  void switch_profile(std::string_view profile) override { pipeline_->switch_profile(profile); }

 private:
  // Sole owner: destroying the session's side destroys the pipeline.
  std::unique_ptr<TranslationPipeline> pipeline_;
};

// The models the streams of a pipeline without a usable recognizer ask for; models whose files
// were refused are named with what is wrong with them.
PipelineError missing_model(const TranslationPipeline& pipeline) {
  // Refused files are reported ahead of absent models, so the second message appears only when no
  // problem is listed.
  if (auto problems = pipeline.recognizer_problems(true, true); !problems.empty()) {
    return PipelineError::other(fmt::format("Speech-recognition model not usable: {}", fmt::join(problems, "; ")));
  }
  std::vector<std::string> models;
  if (const auto engine = pipeline.asr_engine()) {
    // The engine is shared, so its lock is held while both streams are asked.
    std::lock_guard lock(engine->lock);
    for (std::uint32_t stream : {0U, 1U}) {
      auto model = engine->engine->model_for_stream(stream);
      // Two streams that ask for the same model name it once.
      if (!model.empty() && std::ranges::find(models, model) == models.end()) models.push_back(std::move(model));
    }
  }
  // Without an engine, or when neither stream names a model, the pipeline's configured model
  // stands in.
  if (models.empty()) models.push_back(pipeline.asr_model());
  return PipelineError::other(fmt::format("Speech-recognition model not available: {}", fmt::join(models, ", ")));
}

}  // namespace

void SessionGateSink::emit(std::string_view name, const json::Value& payload) {
  // The guard stays alive until the forwarded call returns, so it covers the delivery as well as
  // the check.
  auto guard = gate_->enter();
  if (!guard) return;
  inner_->emit(name, payload);
}

std::shared_ptr<host::SynthesisHandle> SessionGateSink::synthesis_service() const {
  auto guard = gate_->enter();
  if (!guard) return nullptr;
  return inner_->synthesis_service();
}

std::string host_fed_asr_model(const host_fed::SessionConfig& settings) {
  // An explicit identifier is used verbatim, without the "sherpa/" prefix, and the catalogue is
  // then not built at all.
  if (settings.asr_model_id) return *settings.asr_model_id;
  if (auto id = asr::stream::ModelCatalogue::build().find(settings.desktop)) return "sherpa/" + *id;
  return std::string(host_fed::kFallbackAsrModel);
}

std::string host_fed_mt_model(const host_fed::SessionConfig& settings) {
  return settings.mt_model_id.value_or(std::string(TranslationPipeline::kDefaultMtModel));
}

// Both arguments are taken by value, so the coroutine frame owns them across its suspension
// points.
boost::asio::awaitable<host_fed::StartResult> start_host_fed(HostFedServices services,
                                                             host_fed::SessionConfig settings) {
  auto gate = std::make_shared<host::HostHooks>(nullptr, nullptr, nullptr);
  std::shared_ptr<host::EventSink> gated;
  // Without a host, `gated` stays null, and both the records and the event sink are skipped.
  if (services.host) gated = std::make_shared<SessionGateSink>(services.host, gate);
  // The session's utterance records leave through its gate, like its events.
  if (services.records && gated) services.pipeline.records = services.records(gated, gate);
  // This moves the pipeline's services away, so the records have to be placed in them beforehand.
  auto pipeline = std::make_unique<TranslationPipeline>(std::move(services.pipeline));
  // Until the start succeeds, leaving this frame closes the gate and drops the pipeline.
  struct CloseOnFailure {
    std::shared_ptr<host::HostHooks> gate;
    // A reference to the local pointer, so the guard acts on whatever it holds when the frame is
    // left.
    std::unique_ptr<TranslationPipeline>& pipeline;
    bool started = false;
    ~CloseOnFailure() {
      if (started) return;
      // The gate closes first, so events sent while the pipeline is torn down no longer reach the
      // host.
      gate->close();
      pipeline.reset();
    }
  } failure{gate, pipeline};

  // Attached before init, so events sent during initialisation also go through the gate.
  if (gated) pipeline->set_event_sink(gated);
  if (services.mic_audio) pipeline->set_mic_audio_collection(std::move(services.mic_audio));

  pipeline->update_languages(settings.native, settings.mic, settings.desktop);
  pipeline->set_recognition_languages(settings.recognition_languages);
  pipeline->set_conversation_mode(settings.conversation_mode);
  pipeline->set_transcription_only(settings.transcription_only);
  if (settings.engine_switch && services.engine_switch) {
    // Without a switch in the settings the engine's cell keeps its value; false stores 1 and true
    // stores 2.
    services.engine_switch->store(*settings.engine_switch ? kSwitchOn : kSwitchOff);
  }

  // Kept in a local because the model names are handed back in the result after init has used
  // them.
  PipelineConfig config{host_fed_asr_model(settings), host_fed_mt_model(settings),
                        MtRouterConfig{2048, 30, 70.0F, 80.0F, true}};
  if (auto init = pipeline->init(config); !init) co_return std::unexpected(std::move(init.error()));
  // The recognition engine exists only after init, so the profile follows it.
  pipeline->switch_profile(settings.profile);

  // The engine's own recognizer needs a model it could load.
  if (!services.recognizer && !pipeline->has_usable_recognizer(true, true)) {
    co_return std::unexpected(missing_model(*pipeline));
  }

  auto sources = audio::AudioSources::create();
  // The microphone ring is new, while the desktop ring is the one the sources already hold. It
  // must be read here, before `sources` is moved into the pipeline; the host then fills the same
  // rings the pipeline reads.
  auto buffers = std::make_shared<audio::StreamBuffers>(
      audio::StreamBuffers{audio::CaptureRing::create(), sources->desktop()->ring});
  const auto make_recognizer = services.recognizer ? services.recognizer : &engine_recognizer;
  // Made after init, because either factory is given the pipeline's recognition engine.
  auto recognizer = make_recognizer(pipeline->asr_engine());
  if (auto run = pipeline->start_host_fed(std::move(recognizer), buffers->mic, std::move(sources)); !run) {
    co_return std::unexpected(std::move(run.error()));
  }

  host_fed::Started started;
  started.asr_model_id = std::move(config.asr_model_id);
  started.mt_model_id = std::move(config.mt_model_id);
  started.buffers = std::move(buffers);
  started.gate = gate;
  started.pipeline = std::make_unique<HostFedPipeline>(std::move(pipeline));
  // Set last: otherwise the guard would close the gate of a running session, and an exception
  // before this point still counts as a failed start.
  failure.started = true;
  co_return started;
}

host_fed::Starter host_fed_starter(HostFedServicesOf services_of) {
  // `services_of` lives in the starter object and not in the coroutine's frame, so the starter
  // must stay alive while its awaitable runs.
  return [services_of = std::move(services_of)](std::shared_ptr<engine::Engine> engine,
                                                 host_fed::SessionConfig settings)
             -> boost::asio::awaitable<host_fed::StartResult> {
    co_return co_await start_host_fed(services_of(engine), std::move(settings));
  };
}

}  // namespace kavrel::pipeline
