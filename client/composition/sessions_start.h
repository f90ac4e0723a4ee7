#pragma once
// Session telemetry at start-up: the process's session statistics (the
// "sessions" queue in the updater data folder, the endpoint on the API base,
// the player's "session statistics" setting as saved), the OCR-session
// queue's settings, and the summary uploader task of a queue, which sends
// nothing before the player has accepted the terms in onboarding.

#include <filesystem>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/telemetry/sessions/collector.h"
#include "client/telemetry/sessions/uploader.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client {

namespace auth {
class AccountTokens;
}

// The configuration of the "sessions" queue; `updater_dir` empty (no data
// folder) keeps session telemetry off.
sessions::Config sessions_config(const std::filesystem::path& updater_dir, std::string api_base,
                                 std::string client_version, bool session_telemetry_enabled);

// Starts the uploader task of one summary queue on `rt`, with the account's
// tokens. `wait_cap` (test builds) shortens every wait between passes to at most that.
void start_summary_uploader(runtime::Runtime& rt, sessions::uploader::UploaderConfig config,
                            std::shared_ptr<auth::AccountTokens> tokens, const std::filesystem::path& updater_dir,
                            std::optional<std::chrono::seconds> wait_cap = std::nullopt);

// sessions::init (a summary queued at the end of a session after its 5 s of
// late events, on `rt`), the OCR-session queue's settings and the session
// queue's uploader.
void start_session_telemetry(runtime::Runtime& rt, sessions::Config config,
                             std::shared_ptr<auth::AccountTokens> tokens, const std::filesystem::path& updater_dir,
                             std::optional<std::chrono::seconds> wait_cap = std::nullopt);

}  // namespace kavrel::client
