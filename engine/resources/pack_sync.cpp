#include "engine/resources/pack_sync.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/contract/pack_records.h"
#include "core/endpoints/endpoints.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/url/url.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/pack_sync_gate.h"
#include "engine/resources/resource_manager_core.h"

namespace kavrel::resources::packs {

namespace {

namespace r = ops::records;
using boost::asio::awaitable;

// An HTTP field name: one or more of the token characters.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

bool is_field_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

network::HttpError build_error(std::string message) { return {network::HttpErrorKind::Build, std::move(message), {}}; }

std::optional<std::uint64_t> retry_after(const http::Response& answer) {
  auto value = answer.header("retry-after");
  if (!value) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, seconds);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return seconds;
}

PackSyncReport with_reason(SyncStatus status, std::string_view game, std::string reason) {
  auto report = PackSyncReport::without_packs(status, game);
  report.reason = std::move(reason);
  return report;
}

// The listed packs against the pack state of the client's folder.
PackSyncReport judge_listed(std::string_view game, const std::string& body, const std::filesystem::path& folder) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object() || !parsed->contains("packs") || !(*parsed)["packs"].is_array())
    return with_reason(SyncStatus::Failed, game, "the pack list is not a JSON object with \"packs\"");
  const StateFile state = read_state_file(folder);
  auto report = PackSyncReport::without_packs(SyncStatus::Synced, game);
  for (const json::Value& item : (*parsed)["packs"]) {
    auto entry = json::from_value<r::PackEntry>(item);
    if (!entry) return with_reason(SyncStatus::Failed, game, "pack list: " + entry.error().message);
    const auto installed = state.packs.find(entry->key);
    const bool current = installed != state.packs.end() && installed->second.version == entry->version &&
                         installed->second.kind == entry->kind;
    report.packs.push_back({entry->id, entry->key, entry->kind, entry->version, current ? "up_to_date" : "unsupported"});
  }
  return report;
}

std::string languages_query(const std::vector<std::string>& languages) {
  std::string out;
  for (const auto& language : languages) {
    if (!is_pack_language(language)) continue;
    out += out.empty() ? "?langs=" : ",";
    out += url::percent_encode(language);
  }
  return out;
}

}  // namespace

PackClient::PackClient(std::string api_base, std::shared_ptr<const PackAccount> account,
                       std::filesystem::path packs_folder, network::Client http)
    : api_base_(std::move(api_base)),
      account_(std::move(account)),
      packs_folder_(std::move(packs_folder)),
      http_(std::move(http)) {
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
}

awaitable<std::expected<http::Response, network::HttpError>> PackClient::authorized_get(
    runtime::Runtime& rt, PackGet request, std::string_view access_token) const {
  using Result = std::expected<http::Response, network::HttpError>;
  auto parsed = url::parse(request.url);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http"))
    co_return Result(std::unexpect, network::HttpError{network::HttpErrorKind::Url, "not an http(s) address", {}});
  network::Request get;
  get.method = "GET";
  get.url = std::move(request.url);
  for (auto& [name, value] : request.headers) {
    if (!is_token(name)) co_return Result(std::unexpect, build_error("invalid header name"));
    if (!is_field_value(value)) co_return Result(std::unexpect, build_error("invalid value of header " + name));
    get.headers.emplace_back(std::move(name), std::move(value));
  }
  if (!is_field_value(access_token)) co_return Result(std::unexpect, build_error("invalid access token"));
  get.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  get.timeout = request.timeout;
  co_return co_await http_.send_async(rt, std::move(get));
}

std::shared_ptr<PackClient> pack_client_for_base(std::string_view api_base, std::shared_ptr<const PackAccount> account,
                                                 const std::filesystem::path& data_root) {
  auto http = network::client_builder().max_body_size(kMaxPackListBytes).build();
  if (!http) {
    KLOG_WARN("[PACKS] No HTTP client for the pack service: {}", http.error().message);
    return nullptr;
  }
  return std::make_shared<PackClient>(std::string(api_base), std::move(account), packs_folder(data_root),
                                      std::move(*http));
}

std::shared_ptr<PackClient> pack_client_for_endpoints(std::shared_ptr<const PackAccount> account,
                                                      const std::optional<std::filesystem::path>& data_root) {
  if (!data_root || !account) return nullptr;
  return pack_client_for_base(host::api_base(), std::move(account), *data_root);
}

std::string_view to_word(SyncStatus status) noexcept {
  switch (status) {
    case SyncStatus::Synced: return "synced";
    case SyncStatus::Disabled: return "disabled";
    case SyncStatus::SignedOut: return "signed_out";
    case SyncStatus::Unavailable: return "unavailable";
    case SyncStatus::NotFound: return "not_found";
    case SyncStatus::RateLimited: return "rate_limited";
    case SyncStatus::Untrusted: return "untrusted";
    case SyncStatus::Refused: return "refused";
    case SyncStatus::Failed: return "failed";
  }
  return "failed";
}

PackSyncReport PackSyncReport::without_packs(SyncStatus status, std::string_view game_id) {
  PackSyncReport report;
  report.status = status;
  // Walks the text by UTF-8 sequences; a byte that starts no valid sequence is dropped.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < game_id.size() && kept < 96;) {
    const auto lead = static_cast<unsigned char>(game_id[i]);
    const std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > game_id.size()) {
      ++i;
      continue;
    }
    const bool c0 = lead < 0x20 || lead == 0x7f;
    // U+0080..U+009F are encoded C2 80..C2 9F.
    const bool c1 = len == 2 && lead == 0xc2 && static_cast<unsigned char>(game_id[i + 1]) < 0xa0;
    if (!c0 && !c1) {
      report.game_id.append(game_id.substr(i, len));
      ++kept;
    }
    i += len;
  }
  return report;
}

json::Value PackSyncReport::to_value() const {
  json::Value packs_out = json::Value::array();
  for (const auto& p : packs)
    packs_out.push_back(
        {{"id", p.id}, {"key", p.key}, {"kind", p.kind}, {"version", p.version}, {"outcome", p.outcome}});
  json::Value out{{"game_id", game_id}, {"status", std::string(to_word(status))}, {"packs", std::move(packs_out)}};
  if (status == SyncStatus::RateLimited) out["retry_after_s"] = retry_after_s ? json::Value(*retry_after_s) : json::Value();
  if (status == SyncStatus::Refused || status == SyncStatus::Failed) out["reason"] = reason.value_or("");
  return out;
}

bool is_recorded(const std::filesystem::path& packs_folder, std::string_view subject) {
  if (subject.empty()) return false;
  const StateFile state = read_state_file(packs_folder);
  return std::ranges::any_of(state.packs, [&](const auto& entry) { return entry.second.sub == subject; });
}

awaitable<PackSyncReport> sync_game_packs(runtime::Runtime& rt, const PackClient& client, std::string game_id,
                                          std::vector<std::string> languages) {
  // "_common" names the packs every game shares.
  if (!is_pack_game(game_id) && game_id != "_common")
    co_return with_reason(SyncStatus::Failed, game_id, "not a pack game id");
  std::optional<std::string> token;
  if (client.account()) token = co_await client.account()->access_token();
  if (!token || token->empty()) co_return PackSyncReport::without_packs(SyncStatus::SignedOut, game_id);
  PackGet get;
  get.url = client.api_base() + std::string(kPacksPath) + url::percent_encode(game_id) + languages_query(languages);
  get.headers.emplace_back("Accept", "application/json");
  auto answer = co_await client.authorized_get(rt, std::move(get), *token);
  if (!answer) {
    if (answer.error().kind == network::HttpErrorKind::Connect || answer.error().is_timeout())
      co_return PackSyncReport::without_packs(SyncStatus::Unavailable, game_id);
    co_return with_reason(SyncStatus::Failed, game_id, answer.error().message);
  }
  switch (answer->status) {
    case 200: co_return judge_listed(game_id, answer->body, client.packs_folder());
    case 401: co_return PackSyncReport::without_packs(SyncStatus::SignedOut, game_id);
    case 403: co_return with_reason(SyncStatus::Refused, game_id, "HTTP 403");
    case 404: co_return PackSyncReport::without_packs(SyncStatus::NotFound, game_id);
    case 429: {
      auto report = PackSyncReport::without_packs(SyncStatus::RateLimited, game_id);
      report.retry_after_s = retry_after(*answer);
      co_return report;
    }
    default: break;
  }
  if (answer->status >= 500) co_return PackSyncReport::without_packs(SyncStatus::Unavailable, game_id);
  co_return with_reason(SyncStatus::Failed, game_id, "HTTP " + std::to_string(answer->status));
}

awaitable<std::optional<PackSyncReport>> background_sync(runtime::Runtime& rt, std::shared_ptr<const PackClient> client,
                                                         std::string game_id, BackgroundSyncHooks hooks) {
  if (!client) co_return std::nullopt;
  auto now = [&] { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); };
  const std::optional<std::string> user = client->account() ? client->account()->user_id() : std::nullopt;
  const bool gated = user && !user->empty();
  if (gated && !PackSyncGate::process().begin(game_id, *user, hooks.owned_slots, hooks.force, now())) {
    KLOG_DEBUG("[PACKS] Pack sync for {} held back (synced recently)", PackSyncReport::without_packs({}, game_id).game_id);
    co_return std::nullopt;
  }
  PackSyncReport report = co_await sync_game_packs(rt, *client, game_id, hooks.languages);
  if (gated) PackSyncGate::process().record_outcome(game_id, *user, to_word(report.status), report.retry_after_s, now());
  const auto installed = std::ranges::count_if(report.packs, [](const auto& p) { return p.outcome == "installed"; });
  KLOG_INFO("[PACKS] Pack sync for {}: {} ({} packs listed, {} installed){}", report.game_id, to_word(report.status),
            report.packs.size(), installed, report.reason ? ": " + *report.reason : std::string());
  if (installed > 0 && hooks.after_install) hooks.after_install();
  co_return report;
}

}  // namespace kavrel::resources::packs
