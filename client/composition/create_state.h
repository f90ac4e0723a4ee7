#pragma once
// The first step of the composition root: the application state filled and
// the engine created.
//
// Settings: the document starts from config.json (the defaults when the file is
// missing; an unreadable file is kept aside by the settings manager), with the
// persisted recognition mode on top. So what the user chose before (languages,
// devices) is what the engine is created with and what the set-up step applies.

#include <expected>
#include <memory>
#include <string>

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client {

struct AppState;

// Reads the settings, creates the services and the engine. The error is the
// text that ends the start-up ("the engine library refused to create an
// engine: ...").
std::expected<std::shared_ptr<AppState>, std::string> create_app_state(std::shared_ptr<runtime::Runtime> runtime,
                                                                       std::string api_base);

}  // namespace kavrel::client
