/*
 * Fetches the service's signed resource manifest and puts it in force. ManifestSync takes the busy
 * flag, then run_sync hands the manifest in force to fetch_changes, which may ask for a delta
 * first but returns a whole manifest when there is something to take over. Requests pass through
 * three layers: with_retries repeats a fetch, send_with_refresh renews a rejected token once,
 * send_authorized sends. The result is saved, then put in force, and only then come the Outdated
 * marks and the event. An empty optional means nothing was taken over, without saying why.
 */
#include "engine/resources/manifest_fetch.h"

#include <chrono>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/runtime/timer.h"
#include "core/text/base64.h"
#include "engine/host/network_monitor.h"
#include "engine/resources/download_check.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_reconcile.h"
#include "core/contract/events.h"

namespace kavrel::resources {

namespace {

// Only 2xx counts: a 304 or a redirect that reaches this point ends as a server error like a 500
// does.
bool is_success(int status) { return status >= 200 && status <= 299; }

// A view, not a copy: the string must stay alive and unchanged while the span is in use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An answer's body checked against the signature in its header.
std::expected<void, ResourceError> verify_answer_signature(const http::Response& answer,
                                                           const std::optional<crypto::PublicKey>& key) {
  // Stays empty when the header is missing, so the check can tell "no signature" from "a signature
  // that does not decode", which reaches it as an empty string.
  std::optional<std::string> signature;
  if (auto header = answer.header(kManifestSignatureHeader)) {
    signature = text::decode_base64(*header, text::Base64Alphabet::standard);
    if (!signature) signature = std::string();  // not base64: fails the check
  }
  return verify_manifest_signature(bytes_of(answer.body), signature, key);
}

// Clears the flag on every way out.
struct BusyGuard {
  // Build the guard only after exchange(true) has answered false. Built earlier, it would clear
  // the flag of the sync that is still running and let a second one in beside it.
  std::atomic<bool>& flag;
  ~BusyGuard() { flag.store(false); }
};

}  // namespace

// The kind chosen here matters beyond the message, since with_retries asks the resulting error
// whether it may be retried. The seconds only go into the timeout error; no limit is set here.
ResourceError http_transport_error(const network::HttpError& e, std::uint64_t timeout_seconds) {
  switch (e.kind) {
    case network::HttpErrorKind::Timeout: return ResourceError::timeout(timeout_seconds);
    case network::HttpErrorKind::Connect: return ResourceError::offline();
    default: return ResourceError::network(e.message);
  }
}

// Only the version and the sha256 make an entry "updated"; a new date or any other field does not.
// With {a:1, b:1} in force and {a:2, c:1} fresh, c is added, a is updated and b is removed.
ManifestChanges diff_manifests(const ResourceManifest& current, const ResourceManifest& fresh) {
  ManifestChanges out;
  for (const auto& [id, entry] : fresh.resources) {
    auto old = current.resources.find(id);
    if (old == current.resources.end())
      out.added.push_back(id);
    else if (old->second.version != entry.version || old->second.sha256 != entry.sha256)
      out.updated.push_back(id);
  }
  for (const auto& [id, entry] : current.resources)
    if (!fresh.resources.contains(id)) out.removed.push_back(id);
  return out;
}

// Wider than diff_manifests: whole entries are compared, so one that kept its version and hash but
// changed another field is listed too. run_sync uses it to drop cached addresses, which such a
// change can make stale. Without a manifest before, every id of the new one is listed.
std::vector<std::string> changed_entries(const std::optional<ResourceManifest>& before, const ResourceManifest& after) {
  std::vector<std::string> out;
  for (const auto& [id, entry] : after.resources) {
    // The end() of `after` is only a filler for the case without `before`. The test of !before
    // comes first in the condition below, so iterators of two different maps are never compared.
    const auto old = before ? before->resources.find(id) : after.resources.end();
    if (!before || old == before->resources.end() || !(old->second == entry)) out.push_back(id);
  }
  // Removed ids belong to the answer as well, otherwise their cached addresses would outlive the
  // entries.
  if (before)
    for (const auto& [id, entry] : before->resources)
      if (!after.resources.contains(id)) out.push_back(id);
  return out;
}

ManifestFetcher::ManifestFetcher(runtime::Runtime& rt, network::Client client, ManifestFetcherConfig config)
    : rt_(rt), client_(std::move(client)), config_(std::move(config)) {}

// Without a source the requests go out with no token, and a 401 is final because nothing can
// refresh it.
void ManifestFetcher::set_token_source(std::shared_ptr<TokenSource> source) { token_source_ = std::move(source); }

boost::asio::awaitable<std::optional<std::string>> ManifestFetcher::current_token() {
  if (!token_source_) co_return std::nullopt;
  std::optional<std::string> token = co_await token_source_->token();
  co_return token;
}

// Sends one GET and judges no status: a 401 or a 500 comes back as an answer, and only a transport
// failure is an error. `delta` changes the Accept header and the wording of the log, nothing else.
boost::asio::awaitable<std::expected<http::Response, ResourceError>> ManifestFetcher::send_authorized(
    std::string url, std::optional<std::string> token, bool delta) {
  network::Request request;
  request.method = "GET";
  request.url = std::move(url);
  if (delta) request.headers.emplace_back("Accept", "application/json");
  if (token)
    request.headers.emplace_back("Authorization", "Bearer " + *token);
  else if (delta)
    KLOG_WARN("Delta fetch: no auth token available, request may be rejected");
  else
    KLOG_WARN("Manifest fetch: no auth token available, request may be rejected");
  auto answer = co_await client_.send_async(rt_, std::move(request));
  if (!answer) co_return std::unexpected(http_transport_error(answer.error(), config_.timeout_seconds));
  co_return std::move(*answer);
}

// Sends at most two requests. A second 401 is handed back as it is, so a token the service keeps
// rejecting cannot cause a loop of refreshes.
boost::asio::awaitable<std::expected<http::Response, ResourceError>> ManifestFetcher::send_with_refresh(
    const std::string& url, bool delta) {
  std::optional<std::string> token = co_await current_token();
  auto answer = co_await send_authorized(url, std::move(token), delta);
  if (!answer || answer->status != 401 || !token_source_) co_return answer;
  if (delta)
    KLOG_INFO("Delta fetch got 401, attempting token refresh and retry");
  else
    KLOG_INFO("Manifest fetch got 401, attempting token refresh and retry");
  const bool refreshed = co_await token_source_->refresh();
  // The first 401 is returned here, so the caller reports the service's own status and body
  // instead of an error about the refresh.
  if (!refreshed) co_return answer;
  // refresh() tells only whether it worked, so the new token has to be read from the source again.
  std::optional<std::string> fresh = co_await current_token();
  auto again = co_await send_authorized(url, std::move(fresh), delta);
  co_return again;
}

// One fetch without retries of its own. The order is status, signature, parse: an error page is
// reported with its status and not as a bad signature, and unsigned bytes never reach the parser.
boost::asio::awaitable<std::expected<ResourceManifest, ResourceError>> ManifestFetcher::fetch_manifest(std::string url) {
  auto answer = co_await send_with_refresh(url, false);
  if (!answer) co_return std::unexpected(answer.error());
  if (!is_success(answer->status))
    co_return std::unexpected(ResourceError::server(static_cast<std::uint16_t>(answer->status), answer->body));
  // The signature vouches for the bytes as they arrived, before anything reads them.
  if (auto signed_ok = verify_answer_signature(*answer, config_.signing_key); !signed_ok)
    co_return std::unexpected(signed_ok.error());
  auto manifest = json::from_text<ResourceManifest>(answer->body);
  if (!manifest)
    co_return std::unexpected(ResourceError::manifest_parse("Failed to parse response: " + manifest.error().text()));
  co_return std::move(*manifest);
}

boost::asio::awaitable<std::expected<ManifestDelta, ResourceError>> ManifestFetcher::fetch_delta(std::string url) {
  auto answer = co_await send_with_refresh(url, true);
  if (!answer) co_return std::unexpected(answer.error());
  if (!is_success(answer->status))
    co_return std::unexpected(ResourceError::server(static_cast<std::uint16_t>(answer->status), answer->body));
  // A delta decides whether the manifest is fetched at all, so it must come
  // from the service as the manifest does: one that does not verify under the
  // same key is not read, and the whole signed manifest is fetched instead.
  if (auto signed_ok = verify_answer_signature(*answer, config_.signing_key); !signed_ok)
    co_return std::unexpected(signed_ok.error());
  // A failure here gives the ManifestParse kind, which fetch_changes takes as the sign to stop
  // asking for deltas.
  auto delta = json::from_text<ManifestDelta>(answer->body);
  if (!delta)
    co_return std::unexpected(ResourceError::manifest_parse("Failed to parse delta: " + delta.error().text()));
  KLOG_INFO("Fetched delta: {} added, {} updated, {} removed", delta->added.size(), delta->updated.size(),
            delta->removed.size());
  co_return std::move(*delta);
}

// Makes max_retries + 1 attempts at most and doubles the pause between them. With a delay of 500
// ms and 3 retries there are four attempts, after waits of 500, 1000 and 2000 ms. An error that is
// not retryable ends it at once.
template <class T, class Attempt>
boost::asio::awaitable<std::expected<T, ResourceError>> ManifestFetcher::with_retries(std::string_view what,
                                                                                      Attempt attempt) {
  std::uint64_t delay = config_.retry_delay_ms;
  std::optional<ResourceError> last;
  for (std::uint32_t n = 0; n <= config_.max_retries; ++n) {
    if (n > 0) {
      KLOG_WARN("Retrying {} fetch (attempt {}/{}), waiting {}ms", what, n, config_.max_retries, delay);
      co_await runtime::sleep(std::chrono::milliseconds(delay));
      delay *= 2;
    }
    std::expected<T, ResourceError> got = co_await attempt();
    if (got) co_return got;
    if (!got.error().is_retryable()) co_return got;
    last = std::move(got.error());
  }
  // `last` is set here: the loop runs at least once even with 0 retries, and an attempt that did
  // not return stored its error.
  co_return std::unexpected(std::move(*last));
}

boost::asio::awaitable<std::expected<ResourceManifest, ResourceError>> ManifestFetcher::fetch_manifest_retrying(
    std::string what, std::string url) {
  // The lambda refers to `url` in this coroutine's frame, which stays alive because the retries
  // are awaited before the function returns. Starting them detached would leave the reference
  // dangling.
  auto one_fetch = [this, &url]() { return fetch_manifest(url); };
  auto fetched = co_await with_retries<ResourceManifest>(what, one_fetch);
  co_return fetched;
}

// Answers an empty optional when there is nothing to save, otherwise the fresh manifest with its
// changes. `elsewhere` says that the manifest in force is not recorded as coming from this service
// address.
boost::asio::awaitable<std::expected<std::optional<ManifestUpdate>, ResourceError>> ManifestFetcher::fetch_changes(
    std::optional<ResourceManifest> current, bool elsewhere) {
  using Result = std::expected<std::optional<ManifestUpdate>, ResourceError>;
  // A delta needs a version to count from. It is skipped for `elsewhere` because a delta without
  // changes would return early and leave the entries of the other address in force.
  if (config_.use_delta_sync && current && !elsewhere && !delta_disabled_.load()) {
    const std::string since = std::to_string(current->version);
    std::string url = config_.api_base + std::string(kManifestPath) + "?since_version=" + since;
    KLOG_INFO("Fetching manifest delta since version {}", since);
    auto one_delta = [this, &url]() { return fetch_delta(url); };
    auto delta = co_await with_retries<ManifestDelta>("delta", one_delta);
    if (delta) {
      // Only the number of changes is used. The ids in the delta are not merged; what changed is
      // worked out again from the full manifest.
      const auto count = delta->added.size() + delta->updated.size() + delta->removed.size();
      if (count == 0) {
        KLOG_INFO("Manifest is up to date");
        co_return Result{std::nullopt};
      }
      KLOG_INFO("Delta sync found {} changes, fetching full manifest", count);
    } else if (delta.error().kind == ResourceError::Kind::ManifestParse) {
      KLOG_WARN("Delta endpoint returned unparseable response, disabling delta sync for this session");
      // Nothing here sets the flag back, so this fetcher asks for whole manifests from now on. The
      // failures in the branch below leave it alone, and the next sync tries a delta again.
      delta_disabled_.store(true);
    } else {
      KLOG_WARN("Delta fetch failed, falling back to full: {}", delta.error().text());
    }
  }

  std::string url = config_.api_base + std::string(kManifestPath);
  KLOG_INFO("Fetching manifest from {}", url);
  auto fresh = co_await fetch_manifest_retrying("manifest", url);
  if (!fresh) co_return std::unexpected(fresh.error());
  KLOG_INFO("Fetched manifest with {} resources (version {})", fresh->resources.size(), fresh->version);

  // No rollback: a service that answers an older manifest than the one in
  // force is refused before anything is compared or stored.
  if (current && fresh->version < current->version) {
    // Equal versions pass: with 12 in force, 11 is refused while another 12 goes on to the
    // comparison. This holds for a manifest from another address too.
    KLOG_WARN("[MANIFEST-SYNC] Refusing manifest version {}: version {} is in force", fresh->version, current->version);
    co_return std::unexpected(ResourceError::invalid_state("resource manifest",
                                                           "version " + std::to_string(fresh->version),
                                                           "version " + std::to_string(current->version) + " or later"));
  }

  ManifestChanges changes;
  if (current)
    changes = diff_manifests(*current, *fresh);
  else
    for (const auto& [id, entry] : fresh->resources) changes.added.push_back(id);
  if (!changes.empty()) co_return Result{ManifestUpdate{std::move(changes), std::move(*fresh)}};
  // The first manifest is kept even with no entries: an empty catalogue is still a manifest.
  if (!current) co_return Result{ManifestUpdate{std::move(changes), std::move(*fresh)}};
  // The new number has to be saved even though no entry is listed as changed. If 41 stayed in
  // force after the service moved to 42, the next delta would still ask for changes since 41.
  if (current->version != fresh->version) {
    KLOG_INFO("No resource changes, but manifest version updated ({} -> {})", current->version, fresh->version);
    co_return Result{ManifestUpdate{std::move(changes), std::move(*fresh)}};
  }
  if (elsewhere) {
    KLOG_INFO("No resource changes, but the manifest in force came from another service address: its download "
              "addresses are replaced");
    co_return Result{ManifestUpdate{std::move(changes), std::move(*fresh)}};
  }
  co_return Result{std::nullopt};
}

void ManifestSync::set_network_monitor(std::shared_ptr<host::NetworkMonitor> monitor) {
  network_monitor_ = std::move(monitor);
}

// Without a monitor the service is taken to be reachable. A forced offline state wins even while
// the monitor sees a connection.
bool ManifestSync::offline() const {
  return network_monitor_ && (network_monitor_->force_offline() || !network_monitor_->online());
}

boost::asio::awaitable<std::expected<std::optional<ManifestUpdate>, ResourceError>> ManifestSync::sync_manifest() {
  using Result = std::expected<std::optional<ManifestUpdate>, ResourceError>;
  // The exchange tests and takes the flag in one step, so of two callers only one gets through.
  // The other returns at once with the same empty answer as "no changes", not with an error.
  if (busy_.exchange(true)) co_return Result{std::nullopt};
  BusyGuard guard{busy_};
  co_return co_await run_sync();
}

// Unlike sync_manifest, this runs a sync of its own after waiting. Waiters poll and are not
// queued: whichever finds the flag clear first goes next.
boost::asio::awaitable<std::expected<std::optional<ManifestUpdate>, ResourceError>>
ManifestSync::sync_manifest_after_running() {
  // The running sync has its own time limits and retries; this one waits them out.
  while (busy_.exchange(true)) co_await runtime::sleep(std::chrono::milliseconds(20));
  BusyGuard guard{busy_};
  co_return co_await run_sync();
}

// Call it only with busy_ held, since it reads the state, awaits several times and then writes,
// and two runs interleaved would overwrite each other's results.
boost::asio::awaitable<std::expected<std::optional<ManifestUpdate>, ResourceError>> ManifestSync::run_sync() {
  using Result = std::expected<std::optional<ManifestUpdate>, ResourceError>;
  if (offline()) {
    KLOG_INFO("Offline - using cached manifest");
    co_return Result{std::nullopt};
  }
  // Keeps the old manifest for the whole run; the comparisons after set_manifest still need it.
  std::optional<ResourceManifest> current = core_.manifest();
  const std::string& here = fetcher_.config().api_base;
  const std::optional<std::string> origin = core_.store().manifest_origin();
  // An origin that was never recorded also differs from `here`, so such a manifest is fetched
  // whole once. The save below then records the address.
  const bool elsewhere = current && origin != here;
  if (elsewhere)
    KLOG_INFO("[MANIFEST-SYNC] The manifest in force came from {}, the service is at {}: fetching the whole manifest",
              origin ? *origin : std::string("an unrecorded address"), here);
  auto fetched = co_await fetcher_.fetch_changes(current, elsewhere);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!*fetched) co_return Result{std::nullopt};
  // Refers into `fetched`, which must therefore not be moved from before the final return.
  ManifestUpdate& update = **fetched;

  std::map<std::string, std::string> local_versions;
  if (current)
    for (const auto& [id, entry] : current->resources) local_versions[id] = entry.version;

  // Put in force only once saved: a manifest that did not reach the disk
  // leaves the old one in force, so the next sync finds the same changes.
  auto saved = co_await core_.store().save_manifest(update.manifest, here);
  if (!saved) co_return std::unexpected(saved.error());
  // What is on disk and whole at its seal is installed before the new entries are in force, so
  // nothing asks for them meanwhile.
  auto taking = take_back_installs(core_, fetcher_.runtime(), update.manifest, !current, update.changes.added);
  co_await std::move(taking);
  core_.set_manifest(update.manifest);
  // An address cached under the old entry may point where the resource no longer is.
  if (urls_)
    for (const auto& id : changed_entries(current, update.manifest)) urls_->forget(id);

  // Entries that are not Ready keep their state, as there is no finished copy to declare old. A
  // state that cannot be saved is only logged, because the manifest is already in force and the
  // sync still counts as done.
  for (const auto& id : update.changes.updated) {
    if (!std::holds_alternative<ops::records::StateReady>(core_.get_resource(id))) continue;
    // An updated id was in both manifests, so this lookup finds its old version and the at() below
    // cannot throw.
    const std::string& local = local_versions[id];
    const std::string& server = update.manifest.resources.at(id).version;
    KLOG_INFO("[MANIFEST-SYNC] Marking {} as Outdated ({} -> {}): Ready state invalidated so next "
              "ensure_resource_ready re-downloads",
              id, local, server);
    StateRecord outdated = ops::records::StateOutdated{local, server};
    auto marked = co_await core_.set_state(id, std::move(outdated));
    if (!marked)
      KLOG_WARN("[MANIFEST-SYNC] Failed to mark {} as Outdated: {} (stale file may still be used)", id,
                marked.error().text());
  }

  // An entry whose release is unchanged may still come with a later date (the catalogue made again
  // around another entry's new release): its Ready copy is that release, checked against the
  // manifest now in force, and is recorded so, lest the start-up's comparison of dates take it for
  // an older one and fetch it again.
  if (current) {
    for (const auto& [id, entry] : update.manifest.resources) {
      // The same test as in diff_manifests, turned round: added entries and those just marked
      // Outdated are skipped, so this loop cannot make an outdated copy Ready again.
      const auto before = current->resources.find(id);
      if (before == current->resources.end() || before->second.version != entry.version ||
          before->second.sha256 != entry.sha256)
        continue;
      const StateRecord now = core_.get_resource(id);
      const auto* ready = std::get_if<ops::records::StateReady>(&now);
      // Only a copy checked before the entry's date needs a new stamp. Verified at 09:00 with an
      // entry now dated 10:00, it is recorded again with the present time; verified at 11:00, it
      // is left alone.
      if (!ready || !(entry.updated_at > ready->verified_at)) continue;
      StateRecord checked = ops::records::StateReady{json::Timestamp::now()};
      auto recorded = co_await core_.set_state(id, std::move(checked));
      if (!recorded)
        KLOG_WARN("[MANIFEST-SYNC] {} is unchanged but its check against the new manifest was not recorded: {}", id,
                  recorded.error().text());
    }
  }

  // Carries counts, not ids. All three can be 0, when only the version or the service address
  // changed, and the event is still sent.
  json::Value payload = json::Value::object();
  payload["added"] = static_cast<std::uint64_t>(update.changes.added.size());
  payload["removed"] = static_cast<std::uint64_t>(update.changes.removed.size());
  payload["updated"] = static_cast<std::uint64_t>(update.changes.updated.size());
  core_.emit_event(events::kResourceManifestSynced, payload);
  KLOG_INFO("Manifest synced: {} added, {} updated, {} removed", update.changes.added.size(),
            update.changes.updated.size(), update.changes.removed.size());
  co_return std::move(*fetched);
}

}  // namespace kavrel::resources
