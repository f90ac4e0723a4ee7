/*
 * Takes a resource from its manifest entry to a sealed, installed copy. UrlManager finds and
 * caches the address, download_resource() decides whether a download is needed and submits it, and
 * ResourceDownloadHandler receives the downloader's reports. The resource's state in the core
 * links the halves: Pending is set before the address is asked for, and the handler moves it on to
 * Downloading, Verifying and then Ready or an error. On completion the order is fixed: verify the
 * file, install it under the folder's lock, rewrite hotword dictionaries, seal, and only then
 * report Ready.
 */
#include "engine/resources/resource_downloads.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/endpoints/endpoints.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/timer.h"
#include "core/url/url.h"
#include "platform/paths/paths.h"
#include "engine/download/download_engine.h"
#include "engine/host/event_sink.h"
#include "engine/inference/gpu/gpu_census.h"
#include "engine/models/integrity.h"
#include "engine/models/roles.h"
#include "engine/resources/archive_install.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/download_check.h"
#include "engine/resources/manifest_fetch.h"
#include "engine/resources/resource_manager_core.h"
#include "core/contract/events.h"

namespace kavrel::resources {

namespace stdfs = std::filesystem;
namespace rec = ops::records;
using namespace std::chrono_literals;

namespace {

// An address with this much time or less left counts as expired, so that a download does not start
// on one about to lapse.
constexpr auto kExpiryMargin = std::chrono::seconds(300);

bool is_success(int status) { return status >= 200 && status <= 299; }

// Compares the normalised paths as text, so neither needs to exist. The folder itself counts as
// under it. For the folder /a/b, /a/b/c gives "c" and is inside, /a/x gives "../x" and is not; an
// empty result means the two cannot be related.
bool under(const stdfs::path& path, const stdfs::path& folder) {
  auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The address the entry names (none for one the service hands out).
std::optional<std::string> entry_address(const UrlConfig& config) {
  if (auto* cdn = std::get_if<CdnUrl>(&config)) return cdn->url;
  if (auto* pre = std::get_if<PresignedUrl>(&config)) return pre->url;
  return std::nullopt;
}

}  // namespace

// ---- addresses ----

UrlManager::UrlManager(runtime::Runtime& rt, network::Client client, std::string api_base,
                       std::uint64_t timeout_seconds, std::int64_t lifetime_seconds)
    : rt_(rt),
      client_(std::move(client)),
      api_base_(std::move(api_base)),
      timeout_seconds_(timeout_seconds),
      lifetime_seconds_(lifetime_seconds) {}

// An entry must pass two limits: its own expiry with the margin, if it has one, and its age since
// it was stored. With a lifetime of 3600 s, one stored 3600 s ago is still served and one of 3601
// s is not. Stale entries stay in the map, as readers share the lock; the next store_url for the
// id replaces them.
std::optional<std::string> UrlManager::cached_url(std::string_view id) const {
  const auto now = now_();
  std::shared_lock r(lock_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  const CachedUrl& c = it->second;
  if (c.expires_at && c.expires_at->time <= now.time + kExpiryMargin) return std::nullopt;
  if (now.time - c.stored_at.time > std::chrono::seconds(lifetime_seconds_)) return std::nullopt;
  return c.url;
}

void UrlManager::store_url(std::string id, std::string url, std::optional<json::Timestamp> expires_at) {
  const auto now = now_();
  std::unique_lock w(lock_);
  cache_.insert_or_assign(std::move(id), CachedUrl{std::move(url), now, expires_at});
}

void UrlManager::forget(std::string_view id) {
  std::unique_lock w(lock_);
  if (auto it = cache_.find(id); it != cache_.end()) cache_.erase(it);
}

// Nothing is put between base and endpoint, so one of the two has to bring the slash.
std::string UrlManager::endpoint_url(const std::string& endpoint) const {
  return endpoint.starts_with("http") ? endpoint : api_base_ + endpoint;
}

// Tries the cache, then the entry's own address, and asks the service only when neither will do.
// lock_ is not held during a request, so two calls for one id may both ask the service; the
// address stored last stays in the cache.
boost::asio::awaitable<std::expected<std::string, ResourceError>> UrlManager::download_url(std::string id,
                                                                                          UrlConfig config) {
  if (auto cached = cached_url(id)) co_return *cached;
  if (auto* cdn = std::get_if<CdnUrl>(&config)) {
    // Stored without an expiry, so only the lifetime limits it.
    store_url(id, cdn->url, std::nullopt);
    co_return cdn->url;
  }
  if (auto* pre = std::get_if<PresignedUrl>(&config)) {
    // The exact opposite of the test in cached_url: with 300 s left both refuse the address, with
    // 301 s both accept it, so what is stored here can be served at once.
    if (pre->expires_at.time > now_().time + kExpiryMargin) {
      store_url(id, pre->url, pre->expires_at);
      co_return pre->url;
    }
    // An expired address without an endpoint to renew it cannot be saved by a retry; it takes a
    // newer manifest entry.
    if (!pre->refresh_endpoint) co_return std::unexpected(ResourceError::url_expired(id));
    std::string endpoint = *pre->refresh_endpoint;
    auto fresh = co_await refresh(id, std::move(endpoint));
    co_return fresh;
  }
  // The other two kinds have returned above; std::get would throw for them.
  std::string endpoint = std::get<ServerGeneratedUrl>(config).endpoint;
  auto generated = co_await generate(id, std::move(endpoint));
  co_return generated;
}

boost::asio::awaitable<std::expected<std::string, ResourceError>> UrlManager::generate(std::string id,
                                                                                      std::string endpoint) {
  std::string target = endpoint_url(endpoint);
  // An endpoint that already has a query is extended with "&", any other begins one with "?".
  target += target.find('?') == std::string::npos ? "?" : "&";
  target += "resource_id=" + url::percent_encode(id);
  network::Request request;
  request.url = std::move(target);
  auto answer = co_await client_.send_async(rt_, std::move(request));
  if (!answer) co_return std::unexpected(http_transport_error(answer.error(), timeout_seconds_));
  if (!is_success(answer->status))
    co_return std::unexpected(ResourceError::server(static_cast<std::uint16_t>(answer->status), answer->body));
  auto reply = json::from_text<UrlRefreshResponse>(answer->body);
  if (!reply) co_return std::unexpected(ResourceError::manifest_parse("Invalid URL response: " + reply.error().text()));
  // Stored only once the reply has parsed, so a failed request leaves the cache as it was.
  store_url(id, reply->url, reply->expires_at);
  co_return reply->url;
}

// Renews a presigned address. Unlike generate(), it posts the id as JSON and reports each failure
// as refresh_failed, whether transport, status or an unreadable reply.
boost::asio::awaitable<std::expected<std::string, ResourceError>> UrlManager::refresh(std::string id,
                                                                                     std::string endpoint) {
  network::Request request;
  request.method = "POST";
  request.url = endpoint_url(endpoint);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = nlohmann::json{{"resource_id", id}}.dump();
  auto answer = co_await client_.send_async(rt_, std::move(request));
  if (!answer) co_return std::unexpected(ResourceError::refresh_failed(id, answer.error().message));
  if (!is_success(answer->status))
    co_return std::unexpected(
        ResourceError::refresh_failed(id, "Server returned " + std::to_string(answer->status) + ": " + answer->body));
  auto reply = json::from_text<UrlRefreshResponse>(answer->body);
  if (!reply) co_return std::unexpected(ResourceError::refresh_failed(id, "Invalid response: " + reply.error().text()));
  store_url(id, reply->url, reply->expires_at);
  co_return reply->url;
}

// Every address passes here before the downloader gets it, both the first one and those from
// on_url_refresh_needed, because an address can come from the manifest or from a service reply.
std::expected<void, ResourceError> check_download_url(std::string_view id, std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed)
    return std::unexpected(ResourceError::download_failed(std::string(id), "Resolved download URL is not a valid URL"));
  if (endpoint::is_trusted_download_url(*parsed)) return {};
  // Only scheme and host are logged: a full presigned address would let a reader of the log
  // download with it.
  const std::string host = parsed->has_host() ? std::string(parsed->host()) : "<none>";
  KLOG_WARN("Rejecting download URL: not an allowed https Kavrel endpoint (resource_id={}, scheme={}, host={})", id,
            parsed->scheme(), host);
  return std::unexpected(
      ResourceError::download_failed(std::string(id), "Resolved download URL is not an allowed https Kavrel endpoint"));
}

// Takes the last segment of the path, without the query, as the name of the installed file:
// /packs/a/model.zip gives "model.zip", /packs/ gives none. Names that could point outside the
// install folder, such as ".." or ones with a backslash or colon, are refused, and so are
// percent-encoded ones, which could hide such characters. The caller then falls back on a fixed
// name.
std::optional<std::string> file_name_from_url(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  std::string path(parsed->path());
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('%') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
    return std::nullopt;
  return name;
}

// ---- submission ----

boost::asio::awaitable<std::expected<void, ResourceError>> download_resource(
    ResourceManagerCore& core, UrlManager& urls, download::DownloadEngine* engine, std::string id,
    std::optional<BundlePlaces> places) {
  using Done = std::expected<void, ResourceError>;
  // Success means that nothing more is needed from the caller: the resource is Ready, already on
  // its way, or now submitted. It does not mean that the download has finished.
  if (auto valid = validate_resource_id(id); !valid) co_return std::unexpected(valid.error());
  if (!places) places = bundle_places(platform::PathEnv::from_process());
  // Comes before the manifest is asked for, so a bundled resource becomes Ready even when no
  // manifest is cached.
  if (qwen_asr_files_present(*places, id)) {
    const StateRecord now = core.get_resource(id);
    if (std::holds_alternative<rec::StateReady>(now)) co_return Done{};
    if (std::holds_alternative<rec::StateOutdated>(now)) {
      KLOG_INFO("Resource '{}' is bundled locally but marked Outdated; bypassing bundle short-circuit and proceeding "
                "with upgrade download",
                id);
    } else {
      KLOG_INFO("Resource '{}' found in installer bundle; marking Ready without download", id);
      StateRecord ready = rec::StateReady{json::Timestamp::now()};
      auto set = co_await core.set_state(id, std::move(ready));
      co_return set;
    }
  }
  auto manifest = core.manifest();
  if (!manifest) co_return std::unexpected(ResourceError::manifest_not_available());
  auto found = manifest->resources.find(id);
  if (found == manifest->resources.end()) co_return std::unexpected(ResourceError::not_found(id));
  const ResourceMetadata entry = found->second;
  // Refusals up to here return without touching the stored state; from the location check on, they
  // are recorded as an error the user interface and waiting callers can see.
  if (auto checked = check_manifest_entry(id, entry); !checked) co_return std::unexpected(checked.error());

  const StateRecord state = core.get_resource(id);
  const bool under_way = std::holds_alternative<rec::StatePending>(state) ||
                         std::holds_alternative<rec::StateDownloading>(state) ||
                         std::holds_alternative<rec::StateVerifying>(state);
  if (packs::served_by_installed_pack(core, id)) {
    // A download under way is left to finish; on_completed then finds the pack, discards the file
    // and marks the resource Ready.
    if (under_way || std::holds_alternative<rec::StateReady>(state)) co_return Done{};
    KLOG_INFO("Resource '{}' is served by an installed secure pack; marking Ready without download", id);
    StateRecord ready = rec::StateReady{json::Timestamp::now()};
    auto set = co_await core.set_state(id, std::move(ready));
    co_return set;
  }
  if (under_way) co_return Done{};

  // An entry the layout would quarantine is not fetched at all: nothing of it
  // reaches the disk.
  const stdfs::path destination = core.storage_layout(entry);
  if (under(destination, core.quarantine_dir())) {
    auto refusal = ResourceError::invalid_path("Refusing to download " + id + ": its manifest entry names an unsafe location");
    KLOG_WARN("{}", refusal.text());
    // Not recoverable, as the same entry would be refused again. Failures to get an address or to
    // submit are marked recoverable.
    StateRecord error = rec::StateError{refusal.text(), false};
    if (auto set = co_await core.set_state(id, std::move(error)); !set) co_return set;
    co_return std::unexpected(refusal);
  }

  StateRecord pending = rec::StatePending{json::Timestamp::now()};
  // Set before the address request, which may take long: a second call meanwhile sees Pending and
  // returns, and a cancellation during it can be noticed by the state having changed. If the state
  // cannot be stored, nothing is submitted.
  if (auto set = co_await core.set_state(id, std::move(pending)); !set) co_return set;

  auto address = co_await urls.download_url(id, entry.url_config);
  if (!address) {
    StateRecord error = rec::StateError{"Failed to get download URL: " + address.error().text(), true};
    // Should storing the error fail as well, that failure is returned in place of the original
    // one.
    if (auto set = co_await core.set_state(id, std::move(error)); !set) co_return set;
    co_return std::unexpected(address.error());
  }
  if (auto vetted = check_download_url(id, *address); !vetted) {
    StateRecord error = rec::StateError{vetted.error().text(), false};
    if (auto set = co_await core.set_state(id, std::move(error)); !set) co_return set;
    co_return std::unexpected(vetted.error());
  }
  // The state is changed to an error here, since a resource left Pending without an engine would
  // seem queued for good.
  if (!engine) {
    StateRecord error = rec::StateError{"Download engine not initialized", true};
    if (auto set = co_await core.set_state(id, std::move(error)); !set) co_return set;
    co_return std::unexpected(ResourceError::internal("Download engine not initialized"));
  }
  // The engine may hold the id although the state read above did not say so; it is not given the
  // same id twice.
  if (engine->is_active(id)) co_return Done{};
  // Cancelled while its address was asked for.
  if (!std::holds_alternative<rec::StatePending>(core.get_resource(id)))
    co_return std::unexpected(ResourceError::download_cancelled(id));

  download::DownloadTask task;
  task.resource_key = id;
  task.download_url = *address;
  task.expected_checksum = entry.sha256;
  task.dest_dir = destination;
  task.expected_size = entry.size_bytes;
  task.priority = entry.required ? 0 : 10;
  if (auto* pre = std::get_if<PresignedUrl>(&entry.url_config)) {
    task.url_expires_at = pre->expires_at.time;
    task.url_type = download::UrlType::Presigned;
  }
  auto submitted = co_await engine->submit(std::move(task));
  if (!submitted) {
    // Another submission got in between is_active and here. Its download serves this call too, so
    // the state is not turned into an error.
    if (submitted.error().kind == download::DownloadError::Kind::AlreadyDownloading) co_return Done{};
    const std::string text = "Failed to submit download: " + submitted.error().text();
    StateRecord error = rec::StateError{text, true};
    if (auto set = co_await core.set_state(id, std::move(error)); !set) co_return set;
    co_return std::unexpected(ResourceError::internal(text));
  }
  KLOG_INFO("Resource {} queued for download", id);
  co_return Done{};
}

boost::asio::awaitable<std::vector<std::string>> download_updates(ResourceManagerCore& core, UrlManager& urls,
                                                                  download::DownloadEngine* engine) {
  // The ids are collected first, because each download_resource call changes the states being
  // listed.
  std::vector<std::string> outdated;
  for (const auto& [id, state] : core.all_states())
    if (std::holds_alternative<rec::StateOutdated>(state)) outdated.push_back(id);
  std::vector<std::string> queued;
  // One after another; a refused resource is logged and left out of the result, and the others
  // still get their turn.
  for (const auto& id : outdated) {
    auto submitting = download_resource(core, urls, engine, id);
    auto submitted = co_await std::move(submitting);
    if (!submitted) {
      KLOG_WARN("[UPDATE] The new release of {} was not queued: {}", id, submitted.error().text());
      continue;
    }
    KLOG_INFO("[UPDATE] {} has a new release: queued, the installed copy serves until it is in place", id);
    queued.push_back(id);
  }
  co_return queued;
}

// ---- installation follow-ups ----

std::expected<std::size_t, std::string> stage_runtime_libraries(const stdfs::path& install) {
  // Despite the name nothing is copied: the libraries stay where they are, and the result is how
  // many there are. The count is given only for a folder whose contents match its sidecar, so a
  // damaged or unsealed install gives an error instead.
  auto record = models::integrity::read_sidecar(install);
  if (!record) return std::unexpected(record.error().text());
  if (!*record) return std::unexpected("no integrity seal in " + install.string());
  if (auto whole = models::integrity::verify_contents(**record, install, (*record)->resource_id); !whole)
    return std::unexpected(whole.error().text());
  std::size_t libraries = 0;
  std::error_code ec;
  // Looks at the top level only. A read error ends the loop and is reported after it, rather than
  // returning a count that is too low.
  for (stdfs::directory_iterator it(install, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string ext = it->path().extension().string();
    // The cast matters: std::tolower is undefined for negative char values. "Foo.DLL" counts,
    // while "libfoo.so.1" has the extension ".1" and does not.
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".dll" || ext == ".so") ++libraries;
  }
  if (ec) return std::unexpected("read " + install.string() + ": " + ec.message());
  return libraries;
}

namespace {

// Must be held for every use of installed_sealer(), which hands out a reference to shared state.
std::mutex& sealer_lock() {
  static std::mutex lock;
  return lock;
}
DictionarySealer& installed_sealer() {
  static DictionarySealer sealer;
  return sealer;
}

// Hex digests may come in either case, so "AB12" equals "ab12".
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

// Replaces the sealer for the whole process; an empty one switches sealing off, and
// seal_dictionaries_at_rest then returns an error.
void set_dictionary_sealer(DictionarySealer sealer) {
  std::lock_guard lock(sealer_lock());
  installed_sealer() = std::move(sealer);
}

std::expected<std::vector<SealedDictionary>, std::string> seal_dictionaries_at_rest(const stdfs::path& folder) {
  DictionarySealer sealer;
  {
    std::lock_guard lock(sealer_lock());
    // Copied so that the sealer runs without the lock: a slow run does not block
    // set_dictionary_sealer, and a run that calls it does not deadlock.
    sealer = installed_sealer();
  }
  if (!sealer) return std::unexpected(std::string("hotword dictionaries cannot be sealed at rest: not available"));
  return sealer(folder);
}

// Brings an integrity record in line with dictionaries that were rewritten in place, and returns
// how many entries changed. The caller has to write the record back.
std::size_t apply_sealed_dictionaries(models::integrity::IntegrityRecord& record,
                                      const std::vector<SealedDictionary>& files) {
  std::size_t changed = 0;
  for (auto& f : record.files) {
    for (const auto& d : files) {
      // The digest from before must match as well as the path. An entry that recorded other
      // contents is left alone, so the record does not come to vouch for a file it never
      // described.
      if (d.path == f.path && same_digest(d.sha256_before, f.sha256)) {
        f.size = d.size;
        f.sha256 = d.sha256_after;
        ++changed;
        break;
      }
    }
  }
  return changed;
}

// Seals the dictionaries of an install and updates its sidecar to match, returning the number of
// files rewritten. Failure is logged and not passed on: the pack remains installed with its
// dictionaries as they were.
boost::asio::awaitable<std::size_t> seal_hotword_pack(runtime::Runtime& rt, const std::string& key,
                                                     const stdfs::path& install) {
  auto seal = [install] { return seal_dictionaries_at_rest(install); };
  auto sealed = co_await runtime::run_blocking(rt, std::move(seal));
  // Two levels can fail: the blocking job itself, and the sealer inside it. The outer one has to
  // be tested first.
  if (!sealed || !*sealed) {
    KLOG_INFO("[HOTWORD] dictionaries of {} not sealed at rest: {}", key,
              !sealed ? sealed.error().message : sealed->error());
    co_return 0;
  }
  const auto rewritten = static_cast<std::size_t>(
      std::ranges::count_if(**sealed, [](const SealedDictionary& d) { return d.rewritten; }));
  // With no file changed the sidecar still matches, and need not be written.
  if (rewritten == 0) co_return 0;
  auto update = [install, files = std::move(**sealed)]() -> std::expected<void, std::string> {
    auto record = models::integrity::read_sidecar(install);
    if (!record) return std::unexpected(record.error().text());
    // Without a sidecar there is nothing to correct; on_completed seals the folder after this step
    // anyway.
    if (!*record) return {};
    if (apply_sealed_dictionaries(**record, files) == 0) return {};
    auto text = models::integrity::sidecar_text(**record);
    if (!text) return std::unexpected(text.error().text());
    if (auto written = models::integrity::write_sidecar(install / std::string(models::integrity::kSidecarName), *text);
        !written)
      return std::unexpected(written.error().text());
    return {};
  };
  auto updated = co_await runtime::run_blocking(rt, std::move(update));
  if (!updated || !*updated)
    KLOG_WARN("[INTEGRITY] Sealed a hotword pack but could not update its sidecar: {}",
              !updated ? updated.error().message : updated->error());
  co_return rewritten;
}

// ---- the downloader's reports ----

ResourceDownloadHandler::ResourceDownloadHandler(ResourceManagerCore& core, runtime::Runtime& rt,
                                                 std::shared_ptr<UrlManager> urls,
                                                 std::optional<crypto::PublicKey> signing_key)
    : core_(core), rt_(rt), urls_(std::move(urls)), signing_key_(std::move(signing_key)) {}

// Gives all resources that install into one folder the same lock, such as two ids whose paths
// normalise to /r/b. The map holds weak pointers, so a lock lives only as long as a caller keeps
// the returned pointer; it must be kept for as long as the lock is held. Entries no one uses are
// dropped at each call.
std::shared_ptr<runtime::AsyncMutex<bool>> ResourceDownloadHandler::folder_lock(const stdfs::path& install) {
  std::lock_guard lock(folder_locks_mutex_);
  std::erase_if(folder_locks_, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<runtime::AsyncMutex<bool>>& slot = folder_locks_[install.lexically_normal().string()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<runtime::AsyncMutex<bool>>(false);
    // Stored before the mutex is released, so the next caller finds this lock and does not make a
    // second one.
    slot = held;
  }
  return held;
}

// The downloader's reports have no result to return, so a state that could not be stored is only
// logged.
boost::asio::awaitable<void> ResourceDownloadHandler::set_state(std::string key, rec::ResourceState state) {
  auto set = co_await core_.set_state(key, std::move(state));
  if (!set) KLOG_WARN("Failed to persist state for {}: {}", key, set.error().text());
}

boost::asio::awaitable<void> ResourceDownloadHandler::fail(std::string key, std::string message, bool recoverable) {
  StateRecord error = rec::StateError{std::move(message), recoverable};
  co_await set_state(std::move(key), std::move(error));
}

boost::asio::awaitable<void> ResourceDownloadHandler::on_started(std::string key, std::uint64_t expected_size,
                                                                 bool resumed) {
  KLOG_INFO("Download started: {} ({} bytes, resume={})", key, expected_size, resumed);
  // A resumed download also starts at 0 bytes here; the first progress report brings the real
  // count.
  StateRecord downloading = rec::StateDownloading{0.0f, 0, 0, expected_size};
  co_await set_state(std::move(key), std::move(downloading));
}

// Sets the state in memory only, without the stored write that set_state reports on, since these
// reports come often and the next one replaces them. A percentage of 37.5 becomes the fraction
// 0.375.
boost::asio::awaitable<void> ResourceDownloadHandler::on_progress(std::string key, download::DownloadProgress p) {
  const float fraction = p.percent / 100.0f;
  core_.set_state_in_memory(key, rec::StateDownloading{fraction, p.speed_bps, p.downloaded_bytes, p.total_bytes});
  json::Value payload = json::Value::object();
  payload["resource_id"] = key;
  // JSON has no NaN or infinity, so such a fraction is sent as null.
  payload["progress"] = std::isfinite(fraction) ? json::Value(fraction) : json::Value(nullptr);
  payload["speed_bps"] = p.speed_bps;
  payload["eta_seconds"] = p.eta_seconds ? json::Value(*p.eta_seconds) : json::Value(nullptr);
  core_.emit_event(events::kResourceDownloadProgress, payload);
  co_return;
}

// Installs a finished download. Each way out after the path test leaves a final state, Ready or an
// error, because callers waiting on the state would otherwise run into their timeout.
boost::asio::awaitable<void> ResourceDownloadHandler::on_completed(std::string key, download::DownloadResult result) {
  KLOG_INFO("Download completed: {} in {}ms", key, result.duration_ms);
  if (!result.path) co_return;
  const stdfs::path file = *result.path;
  auto manifest = core_.manifest();
  const ResourceMetadata* found = nullptr;
  // `found` points into the local manifest copy, which has to outlive it; the entry is copied out
  // below.
  if (manifest)
    if (auto it = manifest->resources.find(key); it != manifest->resources.end()) found = &it->second;
  if (!found) {
    KLOG_WARN("Download completed for {} but resource not found in manifest", key);
    std::string message = "Resource not found in manifest after download";
    co_await fail(key, std::move(message), true);
    co_return;
  }
  const ResourceMetadata entry = *found;
  std::error_code ignored;
  // The checks of download_resource are made again, as the manifest may have been replaced while
  // the transfer ran. A refused file is removed, and a retry would not help.
  if (auto checked = check_manifest_entry(key, entry); !checked) {
    stdfs::remove(file, ignored);
    std::string message = checked.error().text();
    co_await fail(key, std::move(message), false);
    co_return;
  }
  const stdfs::path install = core_.storage_layout(entry);
  if (under(install, core_.quarantine_dir())) {
    stdfs::remove(file, ignored);
    std::string message = "Refusing to install " + key + ": its manifest entry names an unsafe location";
    co_await fail(key, std::move(message), false);
    co_return;
  }
  // The pack may have been installed during the transfer.
  if (packs::served_by_installed_pack(core_, key)) {
    KLOG_INFO("Resource {} downloaded, but a secure pack now serves its slot; discarding the download", key);
    stdfs::remove(file, ignored);
    StateRecord ready = rec::StateReady{json::Timestamp::now()};
    co_await set_state(key, std::move(ready));
    co_return;
  }

  // Nothing counts as installed before its bytes match the manifest's digest
  // (and native code its signature), whatever the downloader checked.
  StateRecord verifying = rec::StateVerifying{0.0f};
  co_await set_state(key, std::move(verifying));
  auto key_copy = signing_key_;
  // The downloader's digest of the file stands in for reading it again: the
  // file is the one it wrote and checked, under its lock until this returns.
  auto verify = [entry, file, key_copy, digest = result.sha256] { return verify_artifact(entry, file, key_copy, digest); };
  // Reading and hashing a large file would hold up a runtime worker, so it runs as a blocking job.
  // The closure owns copies of all it uses.
  auto verified = co_await runtime::run_blocking(rt_, std::move(verify));
  if (!verified || !*verified) {
    const std::string why = !verified ? verified.error().message : verified->error().text();
    KLOG_ERROR("Downloaded file of {} refused: {}", key, why);
    stdfs::remove(file, ignored);
    co_await fail(key, why, true);
    co_return;
  }

  // Held to the end: the folder is written and sealed by one resource at a time.
  const std::shared_ptr<runtime::AsyncMutex<bool>> folder = folder_lock(install);
  auto locking = folder->lock();
  // Awaited rather than blocked on, so a worker is free while another resource installs into the
  // folder.
  auto folder_held = co_await std::move(locking);
  stdfs::create_directories(install, ignored);
  if (ignored) {
    KLOG_ERROR("Failed to create install dir for {}: {}", key, ignored.message());
    // A second error code, because the message of the first is still needed below.
    std::error_code removed;
    stdfs::remove(file, removed);
    std::string message = "Failed to create install directory: " + ignored.message();
    co_await fail(key, std::move(message), true);
    co_return;
  }
  // The cached address comes first, as it is the one the service gave for this file; the entry's
  // own is used when the cache no longer has it. Without a usable name from either, the file is
  // called "resource.bin".
  std::optional<std::string> address = urls_ ? urls_->cached_url(key) : std::nullopt;
  if (!address) address = entry_address(entry.url_config);
  std::string name = address ? file_name_from_url(*address).value_or("resource.bin") : "resource.bin";
  // The storage-roles catalogue may give the files of this key other names.
  const storage::roles::StorageRole* row = storage::roles::find(key);
  // Null when the catalogue has no row for the key or the row has no rule; the server's names are
  // then kept.
  const storage::roles::RenameRule rule = row ? row->rename : nullptr;
  // The installed download with its checked digest, while it is the very file the downloader wrote.
  std::optional<models::integrity::FileRecord> installed_file;

  if (name.size() >= 4 && name.ends_with(".zip")) {
    std::error_code size_error;
    std::uint64_t size = stdfs::file_size(file, size_error);
    // With the size on disk unknown, the manifest's size decides the limit.
    if (size_error) size = 0;
    const std::uint64_t base = std::max(size, entry.size_bytes);
    constexpr std::uint64_t kMin = 256ull << 20, kMax = 32ull << 30;
    // Limits what the archive may unpack to: 20 times its size, but between 256 MiB and 32 GiB. 5
    // MiB would give 100 MiB and is raised to 256 MiB, 100 MiB gives 2000 MiB, and 2 GiB is held
    // at 32 GiB. Comparing with kMax / 20 first keeps a huge size in the manifest from overflowing
    // the product.
    const std::uint64_t limit = base > kMax / 20 ? kMax : std::clamp(base * 20, kMin, kMax);
    // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
    std::optional<StagedSeal> seal = StagedSeal{key, entry.version};
    auto installing = install_archive(rt_, file, install, limit, 20000, rule, std::move(seal));
    auto installed = co_await std::move(installing);
    if (!installed) {
      KLOG_ERROR("Failed to extract resource {}: {}", key, installed.error());
      // A refused archive is not kept: the next attempt downloads it again.
      stdfs::remove(file, ignored);
      std::string message = "Failed to extract ZIP: " + installed.error();
      co_await fail(key, std::move(message), true);
      co_return;
    }
    KLOG_INFO("Resource {} extracted {} files to {}", key, *installed, install.string());
    stdfs::remove(file, ignored);
    // A recognition model now on disk: the engine decides its builds anew.
    if (row && row->key.starts_with("lg_")) inference::gpu_provider::bump_upgrade_epoch("asr model archive installed");
  } else {
    // A rule that gives no name, or one that is not a safe relative path, leaves the server's name
    // in place.
    std::string final_name = name;
    if (rule)
      if (auto renamed = rule(name); renamed && is_safe_relative_path(*renamed)) final_name = *renamed;
    const stdfs::path target = install / final_name;
    // The final name may contain folders of its own.
    stdfs::create_directories(target.parent_path(), ignored);
    std::error_code moved;
    // Within one file system this puts the file in place in a single step. It fails across file
    // systems, and the copy below takes over.
    stdfs::rename(file, target, moved);
    // Only a moved file is known to be the one whose digest was checked. After a copy this stays
    // empty, and the seal reads the new file itself.
    if (!moved && result.sha256)
      installed_file = models::integrity::FileRecord{stdfs::path(final_name).generic_string(), entry.size_bytes,
                                                     *result.sha256};
    if (moved) {
      // Copied under another name, such as model.bin.installing, and renamed when complete, so an
      // interrupted copy never stands under the final name.
      const stdfs::path staging = install / (final_name + ".installing");
      stdfs::remove(staging, ignored);
      std::error_code copied;
      stdfs::copy_file(file, staging, stdfs::copy_options::overwrite_existing, copied);
      // Uses the same error code as the copy, so the test below covers both steps.
      if (!copied) stdfs::rename(staging, target, copied);
      if (copied) {
        stdfs::remove(staging, ignored);
        KLOG_ERROR("Failed to install resource {}: {}", key, copied.message());
        std::string message = "Failed to move file: " + copied.message();
        co_await fail(key, std::move(message), true);
        co_return;
      }
      stdfs::remove(file, ignored);
    }
    KLOG_INFO("Resource {} installed to {}", key, target.string());
    // No copy under the server's name is left beside the renamed file.
    if (final_name != name) stdfs::remove(install / name, ignored);
  }

  const bool hotword = key.starts_with("hotword/") || entry.category == ResourceCategory::Hotword;
  if (hotword) {
    // Has to come before the seal, which must record the rewritten files and not the ones that
    // were downloaded.
    auto sealing = seal_hotword_pack(rt_, key, install);
    (void)co_await std::move(sealing);
    installed_file.reset();  // its dictionaries may have been rewritten
  }

  // The seal records what was installed; a folder that cannot be sealed and
  // checked whole is not Ready. The installed download's digest is the one
  // checked above; every other file is read. The seal has just read or checked
  // every digest it records, so the check after it compares the sizes and the
  // entries, without reading every file a third time. Native code keeps the
  // service's signature of what it installs in its seal, once that signature
  // verifies over what this install holds (its libraries load only from such a
  // seal).
  std::optional<std::string> contents_signature;
  // Any other kind of resource leaves this none, and its seal is finished after the size and entry
  // checks.
  if (is_native_code(entry)) contents_signature = entry.contents_signature;
  auto seal = [install, key, version = entry.version, known = std::move(installed_file),
               contents_signature = std::move(contents_signature),
               signing_key = signing_key_]() -> std::expected<void, std::string> {
    std::vector<models::integrity::FileRecord> given;
    // Hands over the digest already checked, so a large single file is not hashed again.
    if (known) given.push_back(*known);
    auto record = models::integrity::seal(install, key, version, given);
    if (!record) return std::unexpected(record.error().text());
    if (record->resource_id != key) return std::unexpected("the seal names " + record->resource_id);
    if (auto sizes = models::integrity::verify_sizes(*record, install); !sizes)
      return std::unexpected(sizes.error().text());
    if (auto entries = models::integrity::verify_entries(*record, install); !entries)
      return std::unexpected(entries.error().text());
    if (!contents_signature) return {};
    // Put into the record before the check, which looks at the record with its signature.
    record->signature = contents_signature;
    if (auto signed_ok = models::integrity::verify_signature(*record, signing_key); !signed_ok) {
      // Native code the service did not sign as installed is not kept.
      std::error_code removed;
      stdfs::remove_all(install, removed);
      return std::unexpected(signed_ok.error().text());
    }
    // So far the signature is only in the record in memory. integrity_failed later compares the
    // sidecar's signature with the manifest's, and without this write it would ask for the same
    // download again.
    auto text = models::integrity::sidecar_text(*record);
    if (!text) return std::unexpected(text.error().text());
    if (auto written = models::integrity::write_sidecar(install / std::string(models::integrity::kSidecarName), *text);
        !written)
      return std::unexpected(written.error().text());
    return {};
  };
  auto sealed = co_await runtime::run_blocking(rt_, std::move(seal));
  // The files stay in the folder but the resource is not Ready; a later attempt installs over
  // them.
  if (!sealed || !*sealed) {
    const std::string why = !sealed ? sealed.error().message : sealed->error();
    KLOG_ERROR("Failed to record integrity sidecar for {}: {}", key, why);
    std::string message = "Failed to seal installed files: " + why;
    co_await fail(key, std::move(message), true);
    co_return;
  }
  // Runtime libraries count as staged only once sealed; they stay in the install.
  if (std::ranges::find(kRuntimeLibraryPackages, key) != std::end(kRuntimeLibraryPackages)) {
    // A failure here is only logged: the install is already sealed, and the resource still becomes
    // Ready.
    auto stage = [install] { return stage_runtime_libraries(install); };
    auto staged = co_await runtime::run_blocking(rt_, std::move(stage));
    if (!staged || !*staged) {
      KLOG_WARN("[DLL-REPAIR] {} staging failed: {}", key, !staged ? staged.error().message : staged->error());
    } else if (**staged > 0) {
      // The event tells listeners that a restart is needed; it is sent only when at least one
      // library was found.
      KLOG_INFO("[DLL-REPAIR] {} staged {} DLL(s); restart required to load them", key, **staged);
      json::Value payload = json::Value::object();
      payload["resource_key"] = key;
      payload["staged"] = static_cast<std::uint64_t>(**staged);
      core_.emit_event(events::kResourceRuntimeRepairStaged, payload);
    }
  }
  StateRecord ready = rec::StateReady{json::Timestamp::now()};
  // The last step of the install, since wait_for_download hands the path out as soon as it sees
  // Ready. The folder's lock is held until this method returns.
  co_await set_state(key, std::move(ready));
  if (entry.category == ResourceCategory::Hotword && core_.has_event_sink()) schedule_hotword_reload(key);
}

// Turns a run of hotword installs into one reload request. Each install takes a number and waits
// for the settle time; only the one whose number is still the latest sends the event. With
// installs 1, 2 and 3 close together, 1 and 2 find the counter at 3 and stop, and 3 sends.
void ResourceDownloadHandler::schedule_hotword_reload(const std::string& key) {
  const std::uint64_t mine = hotword_installs_->fetch_add(1, std::memory_order_acq_rel) + 1;
  // Captures what it needs and not `this`, so the waiting coroutine does not use the handler's
  // members.
  auto batch = [installs = hotword_installs_, mine, settle = hotword_settle_, sink = core_.event_sink(),
                key]() -> boost::asio::awaitable<void> {
    co_await runtime::sleep(settle);
    if (installs->load(std::memory_order_acquire) != mine || !sink) co_return;
    KLOG_INFO("[HOTWORD-DL] install batch settled ({} file(s)); requesting one reload", mine);
    json::Value payload = json::Value::object();
    payload["trigger"] = "hotword-installed";
    payload["resource_id"] = key;
    if (auto sent = host::emit_with(*sink, kReloadHotwordsEvent, payload); !sent)
      KLOG_WARN("Failed to emit '{}': {}", kReloadHotwordsEvent, sent.error());
  };
  rt_.spawn(std::move(batch)).detach();  // on_completed does not wait for the batch
}

// Recorded as recoverable so the download may be tried again, and also sent as an event, which
// fail() alone does not do.
boost::asio::awaitable<void> ResourceDownloadHandler::on_failed(std::string key, std::string error_text,
                                                                std::uint32_t attempts) {
  KLOG_ERROR("Download failed: {} after {} retries: {}", key, attempts, error_text);
  co_await fail(key, error_text, true);
  json::Value payload = json::Value::object();
  payload["resource_id"] = key;
  payload["message"] = error_text;
  payload["recoverable"] = true;
  core_.emit_event(events::kResourceError, payload);
}

// There is no separate cancelled state: it is stored as a recoverable error, which ends a
// wait_for_download on this id and tells download_resource that its Pending was taken away.
boost::asio::awaitable<void> ResourceDownloadHandler::on_cancelled(std::string key) {
  KLOG_INFO("Download cancelled: {}", key);
  std::string message = "Download cancelled";
  co_await fail(std::move(key), std::move(message), true);
}

boost::asio::awaitable<std::expected<download::UrlRefresh, download::DownloadError>>
ResourceDownloadHandler::on_url_refresh_needed(std::string key) {
  using Answer = std::expected<download::UrlRefresh, download::DownloadError>;
  KLOG_WARN("URL refresh requested for: {}", key);
  // Kept for the whole method, because `entry` points into it across the awaits.
  auto manifest = core_.manifest();
  const ResourceMetadata* entry = nullptr;
  if (manifest)
    if (auto it = manifest->resources.find(key); it != manifest->resources.end()) entry = &it->second;
  if (!entry || !urls_)
    co_return Answer{std::unexpect, download::DownloadError::of(download::DownloadError::Kind::InternalError,
                                                                "no download address known for " + key)};
  // The address the downloader was refused is not asked again from the cache.
  urls_->forget(key);
  // A copy, as the entry's own config is read again further down.
  UrlConfig config = entry->url_config;
  auto fresh = co_await urls_->download_url(key, std::move(config));
  if (!fresh)
    co_return Answer{std::unexpect,
                     download::DownloadError::of(download::DownloadError::Kind::InternalError, fresh.error().text())};
  // A renewed address has to meet the same conditions as the first; otherwise the downloader gets
  // an error and no address.
  if (auto vetted = check_download_url(key, *fresh); !vetted)
    co_return Answer{std::unexpect,
                     download::DownloadError::of(download::DownloadError::Kind::InternalError, vetted.error().text())};
  download::UrlRefresh refresh;
  refresh.download_url = *fresh;
  if (auto* pre = std::get_if<PresignedUrl>(&entry->url_config)) {
    refresh.url_type = download::UrlType::Presigned;
    refresh.url_expires_at = pre->expires_at.time;
  }
  co_return refresh;
}

boost::asio::awaitable<void> ResourceDownloadHandler::on_storage_error(std::string, std::string text) {
  KLOG_ERROR("Storage error: {}", text);
  co_return;
}

// Has no effect; state and events follow the totals that on_progress receives.
boost::asio::awaitable<void> ResourceDownloadHandler::on_worker_progress(std::string, std::uint64_t, std::uint64_t) {
  co_return;
}

}  // namespace kavrel::resources
