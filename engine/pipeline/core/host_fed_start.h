#pragma once
// The start of a pipeline of its own for a session fed by the host: a fresh
// translation pipeline configured from the session's settings, initialised,
// with an audio router over the session's rings and its router and result
// tasks running. Everything the pipeline sends to the host passes through the
// session's gate; every failure closes the gate before it is returned.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/pipeline/host_fed.h"

namespace kavrel::host {
class HostHooks;
}

namespace kavrel::pipeline {

// What a start takes from the engine. Each optional service that is absent is
// skipped.
struct HostFedServices {
  // The new pipeline's services (runtime, recognition engine configuration,
  // router builder, network monitor, clocks, ...).
  PipelineServices pipeline;
  // The engine's events to its host; none: the pipeline emits nothing.
  std::shared_ptr<host::EventSink> host;
  // The recognizer the audio router reads through, over the pipeline's
  // recognition engine; none: the adapter over that engine.
  std::function<std::shared_ptr<pipeline::intake::RouterRecognizer>(const std::shared_ptr<LockedAsrEngine>&)> recognizer;
  // The engine's switch cell (1 off, 2 on); written when the settings carry a switch.
  std::shared_ptr<std::atomic<std::uint8_t>> engine_switch;
  // The session's utterance-record service over its gated sink and its gate; none: no records.
  std::function<std::shared_ptr<records::Service>(std::shared_ptr<host::EventSink> gated,
                                                  std::shared_ptr<host::HostHooks> gate)>
      records;
  // The engine's collection of microphone clips; none: the session keeps no clips.
  std::shared_ptr<MicAudioCollection> mic_audio;
};

// Events pass to `inner` while the gate is open and are dropped once it is closed.
class SessionGateSink final : public host::EventSink {
 public:
  SessionGateSink(std::shared_ptr<host::EventSink> inner, std::shared_ptr<host::HostHooks> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  void emit(std::string_view name, const json::Value& payload) override;
  std::shared_ptr<host::SynthesisHandle> synthesis_service() const override;

 private:
  std::shared_ptr<host::EventSink> inner_;
  std::shared_ptr<host::HostHooks> gate_;
};

// The session's recognition model: the explicit one, else the catalogue model
// of the desktop language as "sherpa/{id}", else the fallback model.
std::string host_fed_asr_model(const host_fed::SessionConfig& settings);
// The session's translation model: the explicit one, else the default.
std::string host_fed_mt_model(const host_fed::SessionConfig& settings);

// Builds, configures, initialises and starts a pipeline on host-fed rings.
boost::asio::awaitable<host_fed::StartResult> start_host_fed(HostFedServices services,
                                                             host_fed::SessionConfig settings);

// The starter over the services an engine offers.
using HostFedServicesOf = std::function<HostFedServices(const std::shared_ptr<engine::Engine>&)>;
host_fed::Starter host_fed_starter(HostFedServicesOf services_of);

}  // namespace kavrel::pipeline
