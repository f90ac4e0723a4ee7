#pragma once
// The cloud-first check: whether the speech gateway decodes for this machine and
// account right now. A check runs on its own thread ("qwen-cloud-check"): it opens
// (or reuses) the gateway session, waits until it is connected or has failed, stores
// the verdict under the generation it started with and keeps the connected session
// for the cloud route, then wakes the tier task. A failure schedules the re-check.
//
// The verdict cache itself (generation, freshness, kept session) is the process-wide
// state of engine/asr/cloud/route_state.h; this module is what fills it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/decode.h"
#include "engine/asr/qwen/cloud/session.h"

namespace kavrel::asr::qwen::cloud {

struct ProbeOutcome {
  // None with a handle: connected. None without one: the check was outdated and gave up.
  std::optional<std::string> reason;
  std::optional<SessionHandle> handle;
};

// Opens the session of `url` ("kasr/1") and waits, polling every `poll`, until it is connected
// (no reason), its failure record names a reason other than "network" (that reason), a
// "network" failure outlasts `timeout` ("network"), or `timeout` passes ("timeout"). A session
// due again is sent `Connect`. Gives up without a handle once the verdict generation is no
// longer `generation`.
ProbeOutcome probe_stream_gateway(bool cpu_only, std::chrono::milliseconds timeout, std::uint64_t generation,
                                  std::string_view url,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The check thread's body for one request (the gateway URLs come from the endpoint set).
void cloud_first_check(const asr::cloud::availability::CheckRequest& request);

// Starts "qwen-cloud-check" for the request; false (logged) when no thread could start.
bool start_cloud_first_check(const asr::cloud::availability::CheckRequest& request);

// Makes the cloud recognizer part of this engine: the check starter is installed and the route
// counts as present (`asr::cloud::is_configured` can then answer true).
void install_cloud_checks();

// The session a successful check kept, taken out of the cache (the verdict stays Available).
std::optional<SessionHandle> take_live_session();

// A cloud route on the session of `url` ("kasr/1"; shared with every other holder of that URL).
std::shared_ptr<CloudRoute> connect_route(std::shared_ptr<SharedEncoder> encoder, std::string_view url, bool cpu_only);
// A cloud route around a session that is already connected (the one `take_live_session` gave).
std::shared_ptr<CloudRoute> route_with_session(std::shared_ptr<SharedEncoder> encoder, SessionHandle session);
// Asks a connected route's session to close (nothing when it is not connected or already gone).
void request_close(const CloudRoute& route);

}  // namespace kavrel::asr::qwen::cloud
