/*
 * Keeps the local studio document and the account's server copy in step. An edit enters through
 * schedule_push, which marks the sidecar dirty and starts a delayed push; pull_after_auth starts a
 * round without delay. Both paths take the round lock, then either push directly or let
 * reconcile_locked fetch the server copy and choose to upload, settle or take it. A 409 answer to
 * an upload ends in apply_remote, just as a take does. The sidecar in the store carries the
 * outcome from one round to the next.
 */
#include "client/overlay/studio_sync.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "client/auth/account_tokens.h"
#include "client/config/api_endpoint.h"
#include "client/records/studio_remote.h"
#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "network/api_client.h"
#include "network/http_client.h"

namespace kavrel::client::overlay {

namespace {

constexpr const char* kPresetsChanged = events::kStudioPresetsChanged;
constexpr const char* kConflict = events::kStudioSyncConflict;

void emit_windows(const StudioSyncContext& ctx, const char* name, const json::Value& payload) {
  if (ctx.publisher.emit_all) (void)ctx.publisher.emit_all(name, payload.dump());
}

void emit_presets(const StudioSyncContext& ctx) { emit_windows(ctx, kPresetsChanged, ctx.store->presets()); }

network::Client client_of(const StudioSyncContext& ctx) { return ctx.http ? ctx.http() : http::api_client(); }

http::HeaderMap bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// What the GET found: the copy, none (404), or the error text.
struct Fetched {
  std::optional<RemoteDoc> copy;
};

boost::asio::awaitable<std::expected<Fetched, std::string>> fetch(const StudioSyncContext& ctx) {
  auto token = co_await ctx.tokens->get_valid_token();
  if (!token) co_return std::unexpected("not signed in: " + token.error());
  network::Request req;
  req.method = "GET";
  req.url = studio_setting_url(ctx);
  req.headers = bearer(*token);
  const network::Client client = client_of(ctx);
  auto sent = co_await client.send_async(*ctx.runtime, std::move(req));
  if (!sent) co_return std::unexpected("request failed: " + sent.error().message);
  // 404 means no copy is stored, which reconcile_locked may answer with an upload; an error ends
  // its round.
  if (sent->status == 404) co_return Fetched{};
  if (sent->status < 200 || sent->status > 299) co_return std::unexpected("HTTP " + std::to_string(sent->status));
  auto doc = json::from_text<RemoteDoc>(sent->body);
  if (!doc) co_return std::unexpected("bad document: " + doc.error().message);
  co_return Fetched{std::move(*doc)};
}

// The outcome of an upload: nothing (done) or the error text.
boost::asio::awaitable<std::expected<void, std::string>> upload(const StudioSyncContext& ctx,
                                                                 const std::string& account,
                                                                 std::optional<std::uint64_t> base) {
  // Read before the document is built: an edit scheduled during the request moves the counter, say
  // from 7 to 8, and record_synced then keeps the dirty mark.
  const std::uint64_t ticket = ctx.store->edit_counter.load();
  json::Value document = local_document(*ctx.config, *ctx.store);
  auto token = co_await ctx.tokens->get_valid_token();
  if (!token) co_return std::unexpected("not signed in: " + token.error());
  nlohmann::ordered_json body;
  if (base) body["base_version"] = *base;
  body["data"] = nlohmann::ordered_json::parse(document.dump());
  network::Request req;
  req.method = "PUT";
  req.url = studio_setting_url(ctx);
  req.headers = bearer(*token);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.dump();
  const network::Client client = client_of(ctx);
  auto sent = co_await client.send_async(*ctx.runtime, std::move(req));
  if (!sent) co_return std::unexpected("request failed: " + sent.error().message);
  const int status = sent->status;
  if (status == 409) {
    auto conflict = json::from_text<Conflict>(sent->body);
    if (!conflict) co_return std::unexpected("bad conflict body: " + conflict.error().message);
    const RemoteDoc& current = conflict->detail.current;
    KLOG_WARN("[STUDIO-SYNC] push conflicted: server v{} written elsewhere; taking the server copy", current.version);
    // Applied before the event goes out, so a window that reacts finds the server copy in the
    // store. The upload then counts as done, so push_locked logs no failure.
    apply_remote(ctx, account, current);
    emit_windows(ctx, kConflict, json::Value{{"version", current.version}});
    co_return std::expected<void, std::string>{};
  }
  if (status >= 200 && status <= 299) {
    auto stored = json::from_text<RemoteDoc>(sent->body);
    if (!stored) co_return std::unexpected("bad response: " + stored.error().message);
    ctx.store->record_synced(account, stored->version, ticket);
    KLOG_INFO("[STUDIO-SYNC] pushed v{}", stored->version);
    co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected("HTTP " + std::to_string(status));
}

// Stores an empty presets list and tells the windows when that changed anything.
void clear_presets(const StudioSyncContext& ctx) {
  if (ctx.store->set_presets(json::Value::array())) emit_presets(ctx);
}

}  // namespace

std::string studio_setting_url(const StudioSyncContext& ctx) {
  std::string base = ctx.api_base ? ctx.api_base() : config::endpoints::get_or_init().base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1/users/me/settings/" + kStudioSettingKey;
}

void schedule_push(const StudioSyncContext& ctx) {
  if (auto session = ctx.tokens->get_session()) {
    // The counter and the mark come before the task is spawned, since push_after_delay gives up
    // when the sidecar is not dirty.
    ctx.store->edit_counter.fetch_add(1);
    ctx.store->update_sidecar(sidecar_change::MarkDirty{session->user_id});
  } else {
    KLOG_WARN("[STUDIO-SYNC] edit with no signed-in owner; not marked for sync");
  }
  // fetch_add returns the old value, so adding 1 gives this call's own ticket. Edits in quick
  // succession push once: ticket 5 wakes, finds 6 and quits, and ticket 6 goes on.
  const std::uint64_t ticket = ctx.store->push_ticket.fetch_add(1) + 1;
  ctx.runtime->spawn(push_after_delay(ctx, ticket)).detach();
}

boost::asio::awaitable<void> push_after_delay(StudioSyncContext ctx, std::uint64_t ticket) {
  co_await runtime::sleep(ctx.push_delay);
  if (ctx.store->push_ticket.load() != ticket) co_return;
  auto session = ctx.tokens->get_session();
  if (!session) co_return;
  const std::string u = session->user_id;
  auto guard = co_await ctx.store->round_lock.lock();
  // Tested again because the wait for the lock can span another round's network requests, and a
  // newer edit may have come meanwhile.
  if (ctx.store->push_ticket.load() != ticket) co_return;
  const StudioSyncSidecar snap = ctx.store->snapshot();
  if (!snap.dirty) co_return;
  // With own edits on a known base the GET is skipped. Version 0, another account's dirty mark or
  // a changed account needs the server copy first.
  if (snap.user_id == u && snap.dirty_for == u && snap.version != 0) {
    co_await push_locked(ctx, u, snap.version);
  } else {
    co_await reconcile_locked(ctx, u);
  }
}

boost::asio::awaitable<void> pull_after_auth(StudioSyncContext ctx) {
  auto session = ctx.tokens->get_session();
  if (!session) co_return;
  const std::string u = session->user_id;
  auto guard = co_await ctx.store->round_lock.lock();
  co_await reconcile_locked(ctx, u);
}

boost::asio::awaitable<void> reconcile_locked(StudioSyncContext ctx, std::string u) {
  // The caller holds round_lock. The decisions below rest on this one snapshot, even after the
  // store has been changed.
  const StudioSyncSidecar snap = ctx.store->snapshot();
  const bool same = snap.user_id == u;
  // An empty user_id is neither same nor changed: no account has claimed this copy yet, so its
  // content may be uploaded as u's.
  const bool changed_account = !snap.user_id.empty() && snap.user_id != u;
  const bool own_edits = snap.dirty && snap.dirty_for == u;
  const std::uint64_t v = snap.version;
  if (changed_account) KLOG_INFO("[STUDIO-SYNC] account changed; local sync state does not carry over");

  auto fetched = co_await fetch(ctx);
  if (!fetched) {
    KLOG_WARN("[STUDIO-SYNC] pull failed: {}", fetched.error());
    co_return;
  }
  // Built after the fetch, so an edit made during the request counts.
  const bool content = has_content(local_document(*ctx.config, *ctx.store));

  enum class Action { upload, settle, take } action;
  std::optional<std::uint64_t> base;
  if (!fetched->copy) {
    // Own edits with content go up, and so does content no account has claimed. The same account
    // without edits settles, so a copy gone from the server is not put back.
    if ((same && own_edits && content) || (!same && own_edits && content) ||
        (!same && !changed_account && !own_edits && content))
      action = Action::upload;
    else
      action = Action::settle;
  } else {
    const std::uint64_t r = fetched->copy->version;
    // With v = 5 and the same account, r = 5 settles, or uploads on base 5 when u has edits; r = 7
    // uploads on base 7 with edits and is taken without. With v = 0 or another account's sidecar,
    // the server copy is taken.
    if (same && v != 0 && v == r && !own_edits) {
      action = Action::settle;
    } else if (same && v != 0 && v == r && own_edits) {
      action = Action::upload;
      base = v;
    } else if (same && v != 0 && v != r && own_edits) {
      action = Action::upload;
      base = r;
    } else {
      action = Action::take;
    }
  }

  switch (action) {
    case Action::upload: {
      // Presets last written by another account must not go up as u's. Once u has saved some,
      // presets_for equals u and they stay.
      if (changed_account && snap.presets_for != u) clear_presets(ctx);
      if (same && base && *base != v)
        KLOG_WARN("[STUDIO-SYNC] local edits (based on v{}) overwrite server v{}: offline edits win by design", v, *base);
      co_await push_locked(ctx, u, base);
      break;
    }
    case Action::settle: {
      std::uint64_t now = v;
      // Another account's state is reset and its presets emptied. An unclaimed store is only
      // adopted, which keeps a dirty mark, and the same account needs no write.
      if (changed_account) {
        ctx.store->update_sidecar(sidecar_change::ResetFor{u});
        clear_presets(ctx);
        now = 0;
      } else if (snap.user_id.empty()) {
        ctx.store->adopt_owner(u);
        now = 0;
      }
      KLOG_INFO("[STUDIO-SYNC] in sync at v{}", now);
      break;
    }
    case Action::take: {
      apply_remote(ctx, u, *fetched->copy);
      // own_edits was computed before apply_remote cleared the dirty mark, so the windows can
      // still be told of the loss.
      if (own_edits) {
        KLOG_WARN("[STUDIO-SYNC] local edit on an unsynced machine lost to server v{}", fetched->copy->version);
        emit_windows(ctx, kConflict, json::Value{{"version", fetched->copy->version}});
      }
      break;
    }
  }
}

boost::asio::awaitable<void> push_locked(StudioSyncContext ctx, std::string account, std::optional<std::uint64_t> base) {
  auto done = co_await upload(ctx, account, base);
  // A failed upload leaves the sidecar as it was, so the dirty mark brings a later round back to
  // the same edits.
  if (!done) KLOG_WARN("[STUDIO-SYNC] push failed ({}); will retry on next change or sign-in", done.error());
}

void apply_remote(const StudioSyncContext& ctx, const std::string& account, const RemoteDoc& copy) {
  const json::Value& data = copy.data;
  std::optional<json::Value> studio;
  // A copy without presets, or whose data is not an object, empties the local list rather than
  // leaving the old one.
  json::Value presets = json::Value::array();
  if (data.is_object()) {
    if (auto s = data.find("studio"); s != data.end() && !s->is_null()) studio = *s;
    if (auto p = data.find("presets"); p != data.end()) presets = *p;
  }
  const bool presets_changed = ctx.store->set_presets(std::move(presets));
  ctx.config->set_studio(std::move(studio));
  // Recorded after both parts are handed over, so the sidecar does not name a version before its
  // content is applied. Passing no ticket clears the dirty mark.
  ctx.store->record_synced(account, copy.version, std::nullopt);
  KLOG_INFO("[STUDIO-SYNC] applied server copy v{}", copy.version);
  republish(ctx.publisher, *ctx.config);
  if (presets_changed) emit_presets(ctx);
}

}  // namespace kavrel::client::overlay
