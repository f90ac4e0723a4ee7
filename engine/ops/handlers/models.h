#pragma once
// "models.status", "models.prepare" and "models.cancel": how far the resources
// that a set of capabilities needs for a set of languages are installed,
// fetching the missing ones, and stopping that. The resource manager in the
// engine's slot does the work; the capability and resource knowledge is
// engine/models/engine_knowledge.h.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/contract/shared.h"
#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"
#include "engine/ops/handlers/handler.h"

namespace kavrel::runtime {
template <class T>
class AsyncMutex;
}
namespace kavrel::resources {
struct ManagerParts;
using ResourceManagerSlot = runtime::AsyncMutex<std::optional<ManagerParts>>;
}  // namespace kavrel::resources

namespace kavrel::ops::models {

// What these operations call elsewhere; the defaults are the engine's own. A null hotword
// handler means the hotword service is not part of this build: "models.prepare" then has no
// dictionaries to initialise and skips that step.
struct Ports {
  Handler resource;
  Handler hotword;
  Handler mt;
  // The per-user data folder the resource manager and the hotword dictionaries live in; none
  // when the system has none.
  std::function<std::optional<std::filesystem::path>()> data_folder;
  // The resource's stored folder exists and holds an entry.
  std::function<bool(std::string_view id)> present_on_disk;
  // The local recognition model's word ("ready", "downloading", "not_for_this_device", "absent").
  std::function<std::string()> local_model_state;
};
Ports default_ports();

// True for the three names answered here.
bool serves(std::string_view name) noexcept;

// The process-wide cancel generation: "models.cancel" advances it, a running "models.prepare"
// stops fetching once it changed.
std::atomic<std::uint64_t>& cancel_generation() noexcept;

// The parts of the three operations, on a resource-manager slot (null or empty: no manager).
// The status of each capability's resources, the slot held while they are classified.
boost::asio::awaitable<ModelsStatus> status(std::shared_ptr<resources::ResourceManagerSlot> slot,
                                            std::vector<std::string> capabilities, std::vector<std::string> languages,
                                            Ports ports);
// Acquires (waiting for each) or queues every resource in order until the cancel generation
// moves on; failures are logged and the loop goes on.
boost::asio::awaitable<void> fetch(std::shared_ptr<resources::ResourceManagerSlot> slot,
                                   std::vector<std::string> capabilities, std::vector<std::string> languages, bool wait);
// Advances the cancel generation and cancels each resource's queued or running download;
// answers how many cancellations succeeded.
boost::asio::awaitable<std::uint64_t> cancel_downloads(std::shared_ptr<resources::ResourceManagerSlot> slot,
                                                       std::vector<std::string> capabilities,
                                                       std::vector<std::string> languages);

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name, Ports ports);

}  // namespace kavrel::ops::models
