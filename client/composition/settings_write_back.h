#pragma once
// The settings files whose contents the running application holds, given to
// the write-back (client/config/write_back.h): the settings, the installation
// record, the overlay's settings and the streaming settings are written back
// from memory when the data folder is deleted while the application runs.

#include <filesystem>
#include <memory>

namespace kavrel::runtime {
class Runtime;
}
namespace kavrel::client {
struct AppState;
namespace obs_bridge {
class Bridge;
}
}  // namespace kavrel::client

namespace kavrel::client {

// Registers the files and runs the passes after a write on `rt`'s blocking pool.
void hold_settings_files(const std::shared_ptr<AppState>& state, const std::shared_ptr<obs_bridge::Bridge>& bridge,
                         runtime::Runtime& rt);

}  // namespace kavrel::client
