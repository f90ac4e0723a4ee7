#pragma once
// The resource manager's start-up work, run once by "resource.initialize"
// after the manager is built. It opens the store and takes over what it holds,
// takes back installed folders that a lost or unreadable states file forgot (each
// checked whole against its seal),
// seals and marks the model folders the bundle migration moved into the
// engine's storage, resets downloads a killed run left in progress (their
// partial files stay, so the next download resumes), marks resources the
// manifest has replaced as outdated, checks installed folders against the
// sizes their seal recorded, starts the downloader (and reclaims partial
// downloads older than a week), and marks the copies shipped with the
// application. Every step after the store is opened is best effort: a failure
// is logged and start-up goes on. No step downloads anything: a download never
// holds up the start.

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/resources/bundle_copies.h"
#include "engine/resources/bundle_migration.h"
#include "engine/resources/resource_error.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::resources {

class ResourceManagerCore;
struct ResourceManifest;
struct ManagerParts;
struct ManagerServices;

// The local version an outdated resource is given.
inline constexpr std::string_view kUnknownLocalVersion = "unknown";
// The shipped copies start-up looks at, in this order.
inline constexpr std::array<std::string_view, 7> kBundledStartupList{
    "asr/zipformer-en",           "asr/zipformer-zh",        "vad/silero_vad",
    "runtime/paddleocr-v6-small", "runtime/llama-metal",     "asr/qwen3-asr-0_6b-fp16",
    "asr/qwen3-asr-0_6b-encoder-v1"};
// Installed folders the state table knows nothing of, taken back against `manifest`: an install
// cut short between the renames of its swap is put back, and a folder whole at its seal naming
// its resource is installed (Ready at the manifest's version, Outdated at another); a folder
// missing, unsealed or changed in any file stays forgotten. `first`: the first manifest this
// manager puts in force (at start-up, or from the service when none was saved), and every
// resource of it is looked at; otherwise only those `added` are, and never a swap, which a
// running install may be making. A resource asked for while its folder is checked keeps that
// request's state.
boost::asio::awaitable<void> take_back_installs(ResourceManagerCore& core, runtime::Runtime& rt,
                                                const ResourceManifest& manifest, bool first,
                                                const std::vector<std::string>& added);
// The version label of a sealed shipped copy: "bundle-" and the engine's version.
std::string bundle_version_label();

// Where start-up finds the process's migrations and shipped copies.
struct StartupPlaces {
  // Runs the bundle migration (once per process) and gives its outcomes.
  std::function<boost::asio::awaitable<std::vector<bundle_migration::Outcome>>(runtime::Runtime&)> migrate;
  // The packages the storage layout migration retired; none while it has not completed.
  std::function<std::optional<std::vector<std::string>>()> retired;
  bundle_migration::Roots roots;
  BundlePlaces bundle;
};
StartupPlaces process_startup_places();

// `parts` holds the core, the address manager, the manifest sync and the
// download handler, and no download engine: start-up creates and starts it
// (`parts.engine`) with a client built from `services.http`. Fails only when
// the store cannot be opened ("Failed to create store dir: ..."); the caller
// then drops the manager. The bundle migration runs only for a manager with
// an event sink that is not isolated.
boost::asio::awaitable<std::expected<void, ResourceError>> initialize_manager(ManagerParts& parts,
                                                                              runtime::Runtime& rt,
                                                                              const ManagerServices& services);
boost::asio::awaitable<std::expected<void, ResourceError>> initialize_manager(ManagerParts& parts,
                                                                              runtime::Runtime& rt,
                                                                              const ManagerServices& services,
                                                                              const StartupPlaces& places);

// True while the installed application bundle still serves any of its
// resources: an entry the bundle migration has not made durable yet whose
// shipped copy is complete, or whose move is under way (its staging folder
// exists, even when the shipped copy is gone). Moves, creates and deletes
// nothing. The first form reads this installation's places.
bool bundle_still_serving();
bool bundle_still_serving(const BundlePlaces& places, const bundle_migration::Roots& roots);

}  // namespace kavrel::resources
