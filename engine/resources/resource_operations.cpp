/*
 * Builds the parts of a resource manager and carries out the longer operations on its core:
 * verifying an install, measuring storage, dropping unlisted states, cancelling a download and
 * fetching a checked address. The operations that start from an id validate it first, and their
 * later steps consult the manifest or the state table. Hashing and folder walks go through
 * runtime::run_blocking as self-contained jobs, while state changes are awaited on the coroutine
 * side. Failures travel as ResourceError values, and verification also records its outcome as the
 * resource's state. During a check, VerifyProgress links the hashing loop to the core by updating
 * the in-memory state and sending events.
 */
#include "engine/resources/resource_operations.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "engine/download/download_engine.h"
#include "engine/download/verification.h"
#include "engine/models/integrity.h"
#include "engine/models/roles.h"
#include "engine/resources/download_check.h"
#include "engine/resources/manifest_fetch.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "platform/paths/paths.h"
#include "engine/resources/resource_manager_core.h"
#include "core/contract/events.h"

namespace kavrel::resources {

namespace stdfs = std::filesystem;
namespace rec = ops::records;

namespace {

// Size of one read when hashing. It also bounds how finely progress can advance, since bytes are
// counted once per read.
constexpr std::size_t kChunk = 65536;

ResourceError io_error(const std::error_code& ec) { return ResourceError::io(ec.message()); }

// Folds ASCII letters only, whatever the locale, which is enough for hex digits: "AB3F" becomes
// "ab3f".
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The fraction of the check done, reported at most once per hundredth and once at the end.
// It never waits for the state table: while the table is busy only the event goes out.
class VerifyProgress {
 public:
  VerifyProgress(std::shared_ptr<ResourceManagerCore> core, std::string id, std::uint64_t total)
      : core_(std::move(core)), id_(std::move(id)), total_(total) {}

  // With a 10 MiB total, each 64 KiB piece adds 0.00625. The first piece stays below the 0.01
  // step, the second reaches 0.0125 and is reported, and so on for every second piece up to 1.0.
  // If more bytes arrive than the total promised, the first fraction at or above 1 is reported and
  // later ones are dropped. A zero total counts as complete at the first call.
  void add(std::uint64_t bytes) {
    done_ += bytes;
    const float fraction =
        total_ == 0 ? 1.0f : static_cast<float>(static_cast<double>(done_) / static_cast<double>(total_));
    // The whole is reported once, even when rounding reaches it before the last piece.
    if ((fraction >= 1.0f && last_ < 1.0f) || (fraction < 1.0f && fraction - last_ >= 0.01f)) {
      last_ = fraction;
      report(fraction);
    }
  }

 private:
  void report(float fraction) {
    core_->try_set_state_in_memory(id_, rec::StateVerifying{fraction});
    json::Value payload = json::Value::object();
    payload["resource_id"] = id_;
    // JSON has no number for infinity or NaN, so such a value would go out as null.
    if (std::isfinite(fraction))
      payload["progress"] = static_cast<double>(fraction);
    else
      payload["progress"] = nullptr;
    core_->emit_event(events::kResourceVerificationProgress, payload);
  }

  // Shared ownership, because the check runs as a job on the blocking pool and reports to the core
  // from there.
  std::shared_ptr<ResourceManagerCore> core_;
  std::string id_;
  std::uint64_t total_;
  // Accumulates over the whole life of the object, so one instance passed through several files
  // measures them as a single job.
  std::uint64_t done_ = 0;
  float last_ = 0.0f;
};

// The SHA-256 of one file as lower-case hex, read in 64 KiB pieces; every
// non-empty piece is counted on `progress`. A file that does not exist is
// "File corrupted: <path>".
std::expected<std::string, ResourceError> hash_counted(const stdfs::path& file, VerifyProgress& progress) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Saved before the exists call below, which can overwrite errno. If the stream left it at 0,
    // EIO stands in, so the message still describes a failure.
    const int err = errno;
    std::error_code ec;
    if (!stdfs::exists(file, ec)) return std::unexpected(ResourceError::file_corrupted(file.string()));
    return std::unexpected(ResourceError::io(std::strerror(err != 0 ? err : EIO)));
  }
  download::Sha256Stream sha;
  if (!sha.ok()) return std::unexpected(ResourceError::io("SHA-256 unavailable"));
  std::array<char, kChunk> buf{};
  while (true) {
    in.read(buf.data(), buf.size());
    // The count is used before the stream flags are looked at, because the last read is usually
    // short and still carries data. A file of 100000 bytes gives 65536, then 34464 together with
    // end of file. A file of exactly 65536 bytes needs a second read that returns 0. An empty file
    // adds nothing and so reports no progress.
    const auto n = in.gcount();
    if (n > 0) {
      sha.update(buf.data(), static_cast<std::size_t>(n));
      progress.add(static_cast<std::uint64_t>(n));
    }
    // End of file must be tested before the general failure test: a short read sets both the eof
    // and the fail bit, and the other order would turn every normal end into a read error.
    if (in.eof()) break;
    if (!in) return std::unexpected(ResourceError::io("read error at " + file.string()));
  }
  return sha.finish();
}

// A single installed file: its digest is the manifest's.
std::expected<void, ResourceError> check_file(const std::shared_ptr<ResourceManagerCore>& core, const std::string& id,
                                              const stdfs::path& file, const ResourceMetadata& entry) {
  std::error_code ec;
  // The size is needed up front as the denominator for progress. A missing file is told apart here
  // so that it counts as corrupted rather than as an I/O error.
  const auto size = stdfs::file_size(file, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::unexpected(ResourceError::file_corrupted(file.string()));
  if (ec) return std::unexpected(io_error(ec));
  VerifyProgress progress(core, id, size);
  auto digest = hash_counted(file, progress);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // The computed digest is lower-case, so only the manifest's side is folded. The error quotes the
  // manifest's own spelling.
  if (*digest != lower(entry.sha256)) return std::unexpected(ResourceError::checksum_mismatch(id, entry.sha256, *digest));
  return {};
}

// An installed folder: every file its integrity record names has the recorded
// digest, and nothing the record does not name lies beside them.
std::expected<void, ResourceError> check_folder(const std::shared_ptr<ResourceManagerCore>& core,
                                                const std::string& id, const stdfs::path& folder) {
  namespace integrity = models::integrity;
  auto sidecar = integrity::read_sidecar(folder);
  if (!sidecar) return std::unexpected(ResourceError::file_corrupted(folder.string() + ": " + sidecar.error().text()));
  // The outer result says whether reading worked, the inner one whether a record exists. Without a
  // record there is nothing to compare with, so the folder fails instead of passing unchecked.
  if (!*sidecar)
    return std::unexpected(ResourceError::file_corrupted(folder.string() + ": no integrity record"));
  // Refers into `sidecar`, which therefore has to outlive every use of the record below.
  const integrity::IntegrityRecord& record = **sidecar;
  // A record made for another resource could match its own files perfectly, so the id is compared
  // before any hashing is done.
  if (record.resource_id != id)
    return std::unexpected(ResourceError::file_corrupted(folder.string() + ": the integrity record is that of " +
                                                         record.resource_id));
  // Sums the recorded sizes, not those on disk. Files of 300 and 100 recorded bytes give a total
  // of 400, so finishing the first one stands at 0.75.
  std::uint64_t total = 0;
  for (const auto& f : record.files) total += f.size;
  VerifyProgress progress(core, id, total);
  for (const auto& f : record.files) {
    const stdfs::path file = integrity::locate_file(record, folder, f.path);
    auto digest = hash_counted(file, progress);
    if (!digest) return std::unexpected(std::move(digest.error()));
    // The seal writes lower-case digests; any other spelling is refused, as the
    // whole-folder check always has.
    if (*digest != f.sha256)
      return std::unexpected(ResourceError::checksum_mismatch(id + " (" + f.path + ")", f.sha256, *digest));
  }
  // The digests are checked above; then the sizes, and the files and entries the record does not name.
  auto rest = integrity::verify_sizes(record, folder);
  // Runs only if the sizes passed, so `rest` keeps the first failure.
  if (rest) rest = integrity::verify_entries(record, folder);
  if (!rest) return std::unexpected(ResourceError::file_corrupted(folder.string() + ": " + rest.error().text()));
  return {};
}

// An absent folder measures 0 rather than failing. That also covers one that disappears between
// the caller's existence test and this call. ENOTDIR means that a parent in the path is not a
// folder, which is treated as absence too.
std::expected<std::uint64_t, ResourceError> measure_if_present(const stdfs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::uint64_t{0};
    return std::unexpected(ResourceError::io(std::strerror(errno)));
  }
  return dir_size(folder);
}

// Any stat failure reads as "not there", including a denied lookup. Links are followed, so a
// dangling link does not exist here.
bool exists_now(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<ManagerParts, ResourceError> build_manager(ResourceManagerConfig config, runtime::Runtime& rt,
                                                         const ManagerServices& services) {
  const std::chrono::seconds timeout(config.timeout_seconds);
  // Called twice because each client is moved into its own owner, the address manager or the
  // manifest fetcher. Both builds come before any part is made, so a failure returns with nothing
  // to undo.
  auto client_for_api = [&]() {
    network::ClientBuilder b = services.http ? *services.http : network::client_builder();
    b.timeout(timeout);
    return b.build();
  };
  auto url_client = client_for_api();
  if (!url_client) return std::unexpected(ResourceError::network(url_client.error().message));
  auto manifest_client = client_for_api();
  if (!manifest_client) return std::unexpected(ResourceError::network(manifest_client.error().message));
  const std::optional<crypto::PublicKey> key = services.signing_key ? services.signing_key : built_in_signing_key();

  ManagerParts parts;
  // The address and the timeout are copied out before `config` is moved into the core. Read after
  // that move, they could be empty.
  const std::string api_base = config.api_base_url;
  ManifestFetcherConfig fetch;
  fetch.api_base = api_base;
  fetch.timeout_seconds = config.timeout_seconds;
  fetch.use_delta_sync = config.use_delta_sync;
  fetch.signing_key = key;
  const std::uint64_t seconds = config.timeout_seconds;
  parts.core = std::make_shared<ResourceManagerCore>(std::move(config),
                                                     services.folders ? *services.folders : manager_folders(platform::PathEnv::from_process()), rt);
  parts.urls = std::make_shared<UrlManager>(rt, std::move(*url_client), api_base, seconds);
  parts.fetcher = std::make_shared<ManifestFetcher>(rt, std::move(*manifest_client), std::move(fetch));
  // Comes after the core, the fetcher and the address manager, since it is wired to them.
  parts.sync = std::make_shared<ManifestSync>(*parts.core, *parts.fetcher, parts.urls);
  // Download tasks keep the handler after the engine lets go of its manager (a
  // cancelled one ends on its own): the handler keeps the core it reports to.
  parts.handler = std::shared_ptr<ResourceDownloadHandler>(new ResourceDownloadHandler(*parts.core, rt, parts.urls, key),
                                                           [core = parts.core](ResourceDownloadHandler* h) { delete h; });
  return parts;
}

// Calls itself for each subfolder. A folder with a 100-byte file and a subfolder holding 50 bytes
// gives 150, as the size of the directory entries themselves is not added.
std::expected<std::uint64_t, ResourceError> dir_size(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  std::uint64_t total = 0;
  // A failed increment sets `ec` and turns the iterator into the end iterator, so the loop stops
  // without entering its body again. The check after the loop is what catches that error; without
  // it a partial sum would be returned as complete.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(io_error(ec));
    // Looks at the entry itself, not at a link's target. A link to a folder is therefore not
    // entered, which avoids cycles and counting outside the tree, and lstat below adds the size of
    // the link alone.
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(io_error(ec));
    if (stdfs::is_directory(status)) {
      auto inner = dir_size(it->path());
      if (!inner) return inner;
      total += *inner;
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(ResourceError::io(std::strerror(errno)));
    total += static_cast<std::uint64_t>(st.st_size);
  }
  if (ec) return std::unexpected(io_error(ec));
  return total;
}

boost::asio::awaitable<std::expected<StorageUsage, ResourceError>> storage_usage(runtime::Runtime& rt,
                                                                               const ResourceManagerCore& core) {
  using Category = ops::ResourceCategory;
  // The list is put together here, where the core is at hand, and then moved into the job, which
  // works on paths and a count and does not touch the core.
  struct Place {
    stdfs::path folder;
    Category category;
  };
  std::vector<Place> places;
  const stdfs::path base = core.config().base_dir;
  const stdfs::path resources = base / "resources";
  if (exists_now(resources)) {
    places.push_back({resources / "asr", Category::Asr});
    places.push_back({resources / "mt", Category::Mt});
    places.push_back({resources / "lid", Category::Lid});
    places.push_back({resources / "hotwords", Category::Hotword});
    places.push_back({resources / "runtime", Category::Runtime});
    // The packages without a role folder of their own (the voice-activity model, the sentence
    // segmenter) are installed by category here too.
    places.push_back({resources / "segmenters", Category::Segmenter});
    places.push_back({resources / "other", Category::Other});
  }
  const stdfs::path root = core.data_root() / "kavrel";
  places.push_back({root / "models" / "asr", Category::Asr});
  places.push_back({root / "models" / "mt", Category::Mt});
  places.push_back({root / "data" / "voice_profiles" / "games", Category::NpcProfile});
  places.push_back({root / "models" / "speaker", Category::VoiceProfile});
  places.push_back({root / "data" / "hotwords", Category::Hotword});
  places.push_back({root / "data" / "rnnlm", Category::Rnnlm});
  const stdfs::path content = core.content_dir();
  for (const auto& role : storage::roles::table()) {
    // Starts as Other, so a role category that the switch does not name still has a valid place.
    Category category = Category::Other;
    switch (storage::roles::category_of(role)) {
      case storage::roles::Category::asr: category = Category::Asr; break;
      case storage::roles::Category::segmenter: category = Category::Segmenter; break;
      case storage::roles::Category::voice_profile: category = Category::VoiceProfile; break;
      case storage::roles::Category::mt: category = Category::Mt; break;
      case storage::roles::Category::runtime: category = Category::Runtime; break;
      case storage::roles::Category::other: category = Category::Other; break;
    }
    places.push_back({storage::roles::join_components(role, content), category});
  }
  // Counts the entries in the state table, whatever their state, not the folders found on disk.
  const std::size_t count = core.all_states().size();
  auto work = [places = std::move(places), downloads = base / "downloads",
               count]() -> std::expected<StorageUsage, ResourceError> {
    StorageUsage usage;
    for (const auto& place : places) {
      // Skipping before the map is touched leaves the category out, instead of listing it with 0.
      if (!exists_now(place.folder)) continue;
      auto size = measure_if_present(place.folder);
      if (!size) return std::unexpected(std::move(size.error()));
      usage.total_bytes += *size;
      // Several places can share a category, so sizes are added up. With 300 bytes in
      // resources/asr and 200 in models/asr, Asr holds 500, and the same 500 is in the total.
      usage.by_category[place.category] += *size;
    }
    if (exists_now(downloads)) {
      auto partial = measure_if_present(downloads);
      if (!partial) return std::unexpected(std::move(partial.error()));
      usage.partial_bytes = *partial;
    }
    usage.resource_count = count;
    return usage;
  };
  // The result has two layers: the outer one fails when the job itself did not complete, the inner
  // one carries the measurement or its I/O error.
  auto joined = co_await runtime::run_blocking(rt, std::move(work));
  if (!joined) co_return std::unexpected(ResourceError::internal("storage measurement: " + joined.error().message));
  co_return std::move(*joined);
}

boost::asio::awaitable<std::expected<void, ResourceError>> verify_resource(runtime::Runtime& rt,
                                                                         std::shared_ptr<ResourceManagerCore> core,
                                                                         std::string id) {
  // The checks from here to the path lookup come before any state change, so an unknown id or a
  // missing manifest leaves the recorded state as it was.
  if (auto valid = validate_resource_id(id); !valid) co_return std::unexpected(valid.error());
  const auto manifest = core->manifest();
  if (!manifest) co_return std::unexpected(ResourceError::manifest_not_available());
  const auto found = manifest->resources.find(id);
  if (found == manifest->resources.end()) co_return std::unexpected(ResourceError::not_found(id));
  // A copy, so the job has its own entry and does not depend on the manifest while it runs.
  const ResourceMetadata entry = found->second;
  auto path = core->describe_resource(id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  {
    std::string target = id;
    StateRecord verifying = rec::StateVerifying{0.0f};
    // If Verifying cannot be recorded, the operation ends here, before any file is read.
    auto set = co_await core->set_state(std::move(target), std::move(verifying));
    if (!set) co_return set;
  }

  auto work = [core, id, install = *path, entry]() -> std::expected<void, ResourceError> {
    std::error_code ec;
    // With an error code, is_directory gives false for a missing path. Such an install goes on to
    // check_file, which reports it as corrupted.
    if (stdfs::is_directory(install, ec)) return check_folder(core, id, install);
    return check_file(core, id, install, entry);
  };
  auto joined = co_await runtime::run_blocking(rt, std::move(work));
  // A job that did not complete is turned into a failed check rather than returned at once, so the
  // resource still leaves Verifying and ends in Error.
  std::expected<void, ResourceError> checked;
  if (joined)
    checked = std::move(*joined);
  else
    checked = std::unexpected(ResourceError::internal("verification: " + joined.error().message));
  // Named states and ids: g++ 12 mishandles temporaries inside co_await calls.
  StateRecord outcome;
  if (checked)
    outcome = rec::StateReady{json::Timestamp::now()};
  else
    outcome = rec::StateError{checked.error().text(), false};
  std::string target = id;
  // Set after the job has been joined, so a completed check sends no late progress that could
  // overwrite the outcome. If this change fails, its error is returned in place of the check's
  // result.
  auto set = co_await core->set_state(std::move(target), std::move(outcome));
  if (!set) co_return set;
  if (checked) KLOG_INFO("Resource {} verified successfully", id);
  co_return checked;
}

boost::asio::awaitable<std::expected<std::vector<std::string>, ResourceError>> cleanup_unused(
    ResourceManagerCore& core) {
  const auto manifest = core.manifest();
  // Iterates over its own copy, because the loop waits on the store and the live table may change
  // meanwhile.
  const StateTable states = core.all_states();
  std::vector<std::string> cleaned;
  for (const auto& [id, state] : states) {
    if (manifest && manifest->resources.contains(id)) continue;
    std::string target = id;
    auto removed = co_await core.store().remove_state(std::move(target));
    // Returning here skips forget_states, so the in-memory table keeps even the ids already
    // removed from the file.
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    cleaned.push_back(id);
    KLOG_INFO("Cleaned up unused resource: {}", id);
  }
  core.forget_states(cleaned);
  co_return cleaned;
}

boost::asio::awaitable<std::expected<void, ResourceError>> cancel_download(ResourceManagerCore& core,
                                                                          download::DownloadEngine* engine,
                                                                          std::string id) {
  if (auto valid = validate_resource_id(id); !valid) co_return std::unexpected(valid.error());
  // Without an engine, or when the download is not active in it, the decision falls to the
  // recorded state below. The same happens if the engine refuses the cancel, for instance because
  // the download just ended.
  if (engine && engine->is_active(id)) {
    std::string key = id;
    auto cancelled = co_await engine->cancel(std::move(key));
    if (cancelled) co_return std::expected<void, ResourceError>{};
  }
  // Queued but not handed to the downloader yet (its address is still being
  // asked for): the submission sees the cancellation and does not happen.
  const StateRecord state = core.get_resource(id);
  if (std::holds_alternative<rec::StatePending>(state)) {
    std::string target = id;
    // The true flag marks the error as recoverable, unlike the one a failed verification records.
    StateRecord cancelled = rec::StateError{ResourceError::download_cancelled(id).text(), true};
    auto set = co_await core.set_state(std::move(target), std::move(cancelled));
    if (!set) co_return set;
    co_return std::expected<void, ResourceError>{};
  }
  co_return std::unexpected(ResourceError::invalid_state(id, rec::to_string(state), "Queued or Downloading"));
}

boost::asio::awaitable<std::expected<std::string, ResourceError>> vetted_download_url(const ResourceManagerCore& core,
                                                                                    UrlManager& urls,
                                                                                    std::string id) {
  if (auto valid = validate_resource_id(id); !valid) co_return std::unexpected(valid.error());
  const auto manifest = core.manifest();
  if (!manifest) co_return std::unexpected(ResourceError::manifest_not_available());
  const auto found = manifest->resources.find(id);
  if (found == manifest->resources.end()) co_return std::unexpected(ResourceError::not_found(id));
  // A copy goes into the call because `id` is needed again for the check of the returned address.
  std::string target = id;
  UrlConfig config = found->second.url_config;
  auto url = co_await urls.download_url(std::move(target), std::move(config));
  if (!url) co_return url;
  // The address is handed out only once this check accepts it; a refusal replaces it with the
  // check's error.
  if (auto vetted = check_download_url(id, *url); !vetted) co_return std::unexpected(std::move(vetted.error()));
  co_return url;
}

}  // namespace kavrel::resources
