/*
 * Fetches the 0.6B decoder, and its encoder when none is installed, while the calling thread
 * waits. The entry point checks the preconditions and disk space, then one task per missing slot
 * runs on the engine's runtime and reports into a shared Branch. The caller polls that Branch
 * together with the runtime generation and the download setting, and withdraws the requests when
 * either changes. The tasks are joined before the files are verified. Functions returning an
 * optional string give none for success and otherwise the reason.
 */
#include "engine/asr/qwen/decoder_download.h"

#include <sys/statvfs.h>

#include <condition_variable>
#include <expected>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/fs/mounts.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/runtime_location.h"
#include "engine/asr/qwen/slots.h"
#include "engine/host/runtime_handle.h"
#include "engine/resources/resource_resolver.h"

namespace kavrel::asr::qwen::download {

namespace {

namespace stdfs = std::filesystem;
using Validator = std::function<bool(const stdfs::path&)>;

constexpr std::uint64_t kGib = std::uint64_t{1} << 30;

struct ProbeSlot {
  std::mutex lock;
  std::optional<DiskProbe> probe;
};

ProbeSlot& probe_slot() {
  static ProbeSlot slot;
  return slot;
}

DiskProbe current_probe() {
  {
    // The probe is copied out under the lock, so its callbacks later run without holding it.
    std::lock_guard lock(probe_slot().lock);
    if (probe_slot().probe) return *probe_slot().probe;
  }
  return system_disk_probe();
}

bool auto_downloads_on() { return cloud::auto_download(); }

// Yields an empty path for an id that does not parse; installed_encoder_dir and free_space_for
// both treat that as nothing found.
stdfs::path install_dir(std::string_view id) {
  auto key = resources::ResourceKey::parse(id);
  // The slot ids are constants with a "/".
  if (!key) return {};
  return loader::resource_resolver().path_for(*key);
}

// The 0.6B encoder slot's folder when it already holds a usable encoder (its files, and a manifest
// that passes when it carries one).
std::optional<stdfs::path> installed_encoder_dir() {
  stdfs::path dir = install_dir(QWEN3_ASR_0_6B.encoder_slot);
  if (dir.empty() || !model_select::small_encoder_installed(dir)) return std::nullopt;
  return dir;
}

// The two acquisitions' results, handed from the engine's runtime to the waiting thread.
struct Branch {
  using Outcome = std::expected<stdfs::path, std::string>;
  // Guards both outcomes. Each stays empty until its task reports, which is how the waiting thread
  // tells "still running" from a result or an error.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Outcome> encoder;
  std::optional<Outcome> decoder;

  void finish(bool is_encoder, Outcome outcome) {
    {
      std::lock_guard held(lock);
      (is_encoder ? encoder : decoder) = std::move(outcome);
    }
    changed.notify_all();
  }
};

// Runs one acquisition on the engine's runtime and reports it to the branch.
runtime::JoinHandle<void> start_acquisition(runtime::Runtime& tasks,
                                            const std::shared_ptr<resources::ResourceManager>& manager,
                                            resources::AcquireRequest request, std::shared_ptr<Branch> branch,
                                            bool is_encoder) {
  return tasks.spawn([manager, request = std::move(request), branch = std::move(branch),
                      is_encoder]() mutable -> boost::asio::awaitable<void> {
    Branch::Outcome outcome;
    // An exception becomes an error outcome like any other; if it escaped, the task would end
    // without reporting and the waiter would blame a stopped runtime instead of giving the real
    // cause.
    try {
      auto got = co_await manager->acquire(std::move(request));
      if (got)
        outcome = std::move(*got);
      else
        outcome = std::unexpected(got.error().fmt());
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    branch->finish(is_encoder, std::move(outcome));
  });
}

}  // namespace

std::string disk_space_refusal(std::uint64_t gib) {
  return "local model needs at least " + std::to_string(gib) + " GiB of free disk space";
}

resources::AcquireRequest acquisition_request(std::string_view resource_id, Validator validator) {
  resources::AcquireRequest request;
  request.id = std::string(resource_id);
  request.stall_timeout = kSlotStallTimeout;
  request.queue_wait_cap = kSlotQueueWaitCap;
  request.ready = std::move(validator);
  return request;
}

std::optional<std::string> fetch_base_decoder(const BaseDecoderFetcher& fetcher, std::uint64_t generation) {
  // The weak references are locked for the whole call, so the runtime and the manager stay alive
  // until the download has ended, even if their other owners let go meanwhile.
  const auto runtime = fetcher.runtime.lock();
  if (!runtime) return std::string(kShuttingDown);
  const auto manager = fetcher.manager.lock();
  if (!manager) return std::string(kManagerShuttingDown);
  // An installed decoder counts as success before the generation, the setting or the disk is
  // looked at.
  if (model_select::small_decoder_installed()) return std::nullopt;
  if (runtime->generation() != generation) return std::string(kGenerationChanged);
  if (!auto_downloads_on()) return std::string(kDownloadsDisabled);
  // The space needed depends on whether the encoder has to be fetched too. The figure is in GiB
  // and is scaled to bytes for the comparison: 3 would mean 3221225472 bytes.
  const std::uint64_t need = installed_encoder_dir() ? kNeedWithEncoderGib : kNeedWithoutEncoderGib;
  const auto free = free_space_for(install_dir(QWEN3_ASR_0_6B.decoder_slot));
  // Free space that cannot be determined is refused with the same message as too little.
  if (!free || *free < need * kGib) return disk_space_refusal(need);
  return acquire_base_slots(manager, *runtime, generation);
}

std::optional<std::string> acquire_base_slots(const std::shared_ptr<resources::ResourceManager>& manager,
                                              const QwenRuntimeState& runtime, std::uint64_t generation) {
  runtime::Runtime* tasks = host::global();
  if (tasks == nullptr) return std::string("the engine's task runtime is not available");
  // Waiting here on a thread of the runtime that runs the acquisitions could starve them.
  if (tasks->in_runtime()) return std::string("the decoder download cannot wait on the engine's own threads");

  // Both requests carry this one token, so a single cancel withdraws whichever acquisitions were
  // started.
  const runtime::CancellationToken withdrawn;
  auto branch = std::make_shared<Branch>();
  const std::optional<stdfs::path> encoder_dir = installed_encoder_dir();
  std::optional<runtime::JoinHandle<void>> encoder_task;
  if (!encoder_dir) {
    auto request = acquisition_request(QWEN3_ASR_0_6B.encoder_slot, model_select::small_encoder_slot_valid);
    request.withdrawn = withdrawn;
    encoder_task = start_acquisition(*tasks, manager, std::move(request), branch, true);
  }
  auto request = acquisition_request(QWEN3_ASR_0_6B.decoder_slot, model_select::small_decoder_slot_valid);
  request.withdrawn = withdrawn;
  runtime::JoinHandle<void> decoder_task = start_acquisition(*tasks, manager, std::move(request), branch, false);
  KLOG_INFO("[ASR] downloading the local decoder{}", encoder_dir ? "" : " and its encoder");

  std::optional<std::string> failure;
  // An encoder already installed counts as done from the outset, with its folder filled in for the
  // verification at the end; encoder_task then stays empty.
  stdfs::path encoder_path = encoder_dir.value_or(stdfs::path());
  stdfs::path decoder_path;
  bool encoder_done = encoder_dir.has_value();
  bool decoder_done = false;
  // Takes what arrived; false when nothing new did.
  auto take = [&] {
    // Must run with the branch lock held, as it does both as the wait's predicate and when called
    // directly. The done flags make sure each outcome is taken once. The encoder is looked at
    // first, and its failure keeps a decoder error from replacing it.
    bool any = false;
    if (!encoder_done && branch->encoder) {
      any = encoder_done = true;
      if (*branch->encoder)
        encoder_path = **branch->encoder;
      else
        failure = "encoder: " + branch->encoder->error();
    }
    if (!failure && !decoder_done && branch->decoder) {
      any = decoder_done = true;
      if (*branch->decoder)
        decoder_path = **branch->decoder;
      else
        failure = branch->decoder->error();
    }
    return any;
  };
  std::unique_lock held(branch->lock);
  while (!failure && !(encoder_done && decoder_done)) {
    // The wait releases the lock while sleeping, which lets the tasks report. It returns true as
    // soon as something was taken, and the loop condition is then tested again; a timeout leads to
    // the checks below, so a withdrawal is noticed within about one poll interval.
    if (branch->changed.wait_for(held, kWithdrawalPoll, take)) continue;
    // A task reports before it ends: one that ended without a report was dropped by its runtime,
    // which is shutting down.
    if ((!encoder_done && encoder_task->is_finished()) || (!decoder_done && decoder_task.is_finished())) {
      if (!take()) failure = std::string("the engine's task runtime stopped the download");
      continue;
    }
    if (runtime.generation() != generation || !auto_downloads_on()) failure = std::string(kNoLongerRequested);
  }
  // The lock has to be released before the joins: a task that has yet to report needs it in
  // finish, and joining that task while holding it would deadlock.
  held.unlock();
  // Withdrawn on failure: the acquisitions end at their next look (a transfer already running
  // goes on in the downloader). Either way they are waited for: a task left running would hold
  // the resource manager and go on touching its store after this call, and after whoever owns
  // them has torn both down.
  if (failure) withdrawn.cancel();
  if (encoder_task) (void)encoder_task->join();
  (void)decoder_task.join();
  if (failure) return failure;
  // The two folders are checked as a pair, since the encoder may have been there long before this
  // decoder arrived. The next check then asks whether a decoder is found where the engine looks
  // for it, which the downloaded path alone does not show.
  if (!model_select::slot_files_verified(QWEN3_ASR_0_6B, encoder_path, decoder_path))
    return std::string(kDecoderMismatch);
  if (!model_select::current_decoder_installed()) return std::string(kDecoderNotWhereRead);
  KLOG_INFO("[ASR] local decoder downloaded to {}", decoder_path.string());
  return std::nullopt;
}

DiskProbe system_disk_probe() {
  DiskProbe probe;
  probe.mount_points = [] {
    std::vector<stdfs::path> out;
    for (auto& mount : kavrel::fs::system_mounts()) out.push_back(std::move(mount.mount_point));
    return out;
  };
  probe.available = [](const stdfs::path& mount) -> std::optional<std::uint64_t> {
    struct statvfs st {};
    if (::statvfs(mount.c_str(), &st) != 0) return std::nullopt;
    // Blocks open to unprivileged users times the fragment size, so space reserved for root is not
    // counted: 1000000 blocks of 4096 bytes give 4096000000. Both factors are widened first, so
    // the product cannot overflow 32 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  };
  return probe;
}

// Passing none brings the system probe back.
void set_disk_probe(std::optional<DiskProbe> probe) {
  std::lock_guard lock(probe_slot().lock);
  probe_slot().probe = std::move(probe);
}

std::optional<std::uint64_t> free_space_for(const stdfs::path& target) {
  std::error_code ec;
  // The target need not exist yet: the path is only made absolute, and the space is asked of the
  // mount that holds it. An empty target stays empty and ends in none.
  const stdfs::path absolute = target.empty() ? target : stdfs::absolute(target, ec);
  if (ec || absolute.empty()) return std::nullopt;
  const DiskProbe probe = current_probe();
  if (!probe.mount_points || !probe.available) return std::nullopt;
  const std::vector<stdfs::path> points = probe.mount_points();
  // The result is an index into points, so the lookup below must use this same list; a fresh query
  // could return the mounts in another order.
  const auto held = kavrel::fs::holding_mount(points, absolute);
  if (!held) return std::nullopt;
  return probe.available(points[*held]);
}

}  // namespace kavrel::asr::qwen::download
