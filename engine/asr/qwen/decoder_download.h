#pragma once
// The on-demand download of the 0.6B model's local decoder (and of its encoder
// when that is missing too) through the engine's resource manager.
//
// Session control installs a decoder fetcher on the Qwen runtime state
// (`loader::install_decoder_fetcher`); whoever finds the base decoder missing
// calls it through `QwenRuntimeState::fetch_decoder`. The fetcher refuses when
// recognition or the resource manager is shutting down, when the generation it
// was asked for is no longer current, when automatic downloads are off or when
// the volume lacks the room; otherwise it acquires the slots, checks that the
// decoder belongs to the encoder and that the loader now finds it. The call
// blocks its thread until the download is finished or abandoned: never call it
// from a thread of the engine's task runtime.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/resources/resource_manager.h"

namespace kavrel::asr::qwen {
class QwenRuntimeState;

namespace download {

inline constexpr std::chrono::seconds kSlotStallTimeout{3600};
inline constexpr std::chrono::seconds kSlotQueueWaitCap{1800};
// How often a running download asks whether it is still wanted.
inline constexpr std::chrono::milliseconds kWithdrawalPoll{250};
// Free space the download needs, in GiB (2^30 bytes): with the encoder already there, and without.
inline constexpr std::uint64_t kNeedWithEncoderGib = 2;
inline constexpr std::uint64_t kNeedWithoutEncoderGib = 3;

inline constexpr std::string_view kShuttingDown = "recognition is shutting down";
inline constexpr std::string_view kManagerShuttingDown = "resource manager is shutting down";
inline constexpr std::string_view kGenerationChanged = "recognition generation changed";
inline constexpr std::string_view kDownloadsDisabled = "automatic local model downloads are disabled";
inline constexpr std::string_view kNoLongerRequested = "decoder acquisition is no longer requested";
inline constexpr std::string_view kDecoderMismatch = "the local decoder does not match the encoder";
inline constexpr std::string_view kDecoderNotWhereRead = "the local decoder is not where the loader reads it";

// "local model needs at least {gib} GiB of free disk space"
std::string disk_space_refusal(std::uint64_t gib);

// What the fetcher holds: weak references only, so it never keeps recognition or the resource
// manager alive.
struct BaseDecoderFetcher {
  std::weak_ptr<QwenRuntimeState> runtime;
  std::weak_ptr<resources::ResourceManager> manager;
};

// The fetcher's body: none on success, else the reason (the whole message). Blocking.
std::optional<std::string> fetch_base_decoder(const BaseDecoderFetcher& fetcher, std::uint64_t generation);

// The blocking download of the slots: the encoder slot (only when its folder holds no usable
// encoder) and the decoder slot run together while a watch every kWithdrawalPoll ends the wait
// once `generation` is no longer current or automatic downloads were switched off; then the
// decoder must belong to the encoder and be where the loader reads it. It returns only once both
// acquisitions have ended (a withdrawn one at its next look). None on success.
std::optional<std::string> acquire_base_slots(const std::shared_ptr<resources::ResourceManager>& manager,
                                              const QwenRuntimeState& runtime, std::uint64_t generation);

// The acquisition request of one slot: its id, the two time limits and the validator that tells
// whether an installed copy of the slot is intact.
resources::AcquireRequest acquisition_request(std::string_view resource_id,
                                              std::function<bool(const std::filesystem::path&)> validator);

// ---- the free-space check ----

// How the check sees the machine's volumes.
struct DiskProbe {
  // The mount points, in the system's order.
  std::function<std::vector<std::filesystem::path>()> mount_points;
  // The bytes an unprivileged user may still write on the volume mounted at the path; none when
  // that cannot be read.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available;
};
// The system's mounts (/proc/self/mountinfo) and statvfs.
DiskProbe system_disk_probe();
// Replaces the probe the check uses; none: the system's.
void set_disk_probe(std::optional<DiskProbe> probe);
// The free bytes of the volume that holds `target` (the mount with the longest mount point that
// leads its path, the later one on equal length); none when no mounted volume holds it.
std::optional<std::uint64_t> free_space_for(const std::filesystem::path& target);

}  // namespace download
}  // namespace kavrel::asr::qwen
