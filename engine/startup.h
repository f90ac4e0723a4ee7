#pragma once

#include <string_view>
// Engine creation, second half: the engine builder record turns into a
// running engine with its services created in a fixed order. Some steps run
// once per process (for the first engine only); start-up never fails.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoints/endpoints.h"
#include "core/http/client_identity.h"
#include "core/records/settings.h"
#include "engine/engine.h"

namespace kavrel::startup {

// What the engine builder fills from the host record and the creation options.
struct EngineBuilder {
  std::shared_ptr<host::HostHooks> hooks;
  // Required: the engine's host link and task runtime (the C interface's). The first runtime of
  // the process is also where code without an engine reference spawns its work.
  runtime::Runtime* runtime = nullptr;
  std::optional<SdkEndpoints> endpoints;
  std::optional<http::ClientIdentity> identity;
  // The host's settings; absent means the defaults.
  std::optional<records::EngineSettings> settings;
  engine::CreateChoices options;
  // The holder of the access token the host pushes (the C interface's).
  std::shared_ptr<auth::HostTokenSource> token_source;
  // The frame source seam over the hooks (the C interface's), taken only with
  // options.frame_source_host.
  std::shared_ptr<host::HostFrameSource> frame_source;
  // The host's clip store seen from the engine (the C interface's, over the hooks). With it the
  // engine builds its sample collector and the clip-store thread; without it the clip operations
  // answer that no clip store is installed.
  std::shared_ptr<host::ClipSink> clip_sink;

  void set_endpoints(SdkEndpoints set) { endpoints = std::move(set); }
  void set_settings(records::EngineSettings s) { settings = std::move(s); }
};

// Creates the engine and its services (never fails; a builder without hooks or runtime is a
// programming error and throws std::invalid_argument). Registers it in the process-wide engine registry; the
// caller removes it again (engine::registry::release_owned) when the engine is destroyed.
std::shared_ptr<engine::Engine> init_session_services(EngineBuilder builder);

}  // namespace kavrel::startup
