/*
 * Builds the settings and game context that engine calls carry, and pushes tier, biasing and
 * language changes to the engine. A push that fails is logged and remembered in one slot per kind
 * instead of being reported to the caller. Each later entry point first checks that the remembered
 * pushes belong to its application state, sends them again, and then does its own work. A success
 * empties the slot; a failure fills it again.
 */
#include "client/commands/translation/settings_snapshot.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/engine_client/engine_ops.h"
#include "core/log/log.h"

namespace kavrel::commands::settings_snapshot {

namespace {

using json::Value;

// These names serve both as the operations called and as the entries failed_pushes reports.
constexpr std::string_view kTierOp = "session.reevaluate_tier";
constexpr std::string_view kBiasingOp = "asr.refresh_biasing";
constexpr std::string_view kLanguagesOp = "session.apply_recognition_languages";
constexpr std::string_view kNoEngine = "the engine is not available";

enum class Kind { Tier, Biasing, Languages };

// The pushes whose last attempt failed, with what they were sent for.
struct Kept {
  // One slot, so a newer failure replaces the older reason and notify. The game is not remembered.
  std::optional<std::pair<std::string, bool>> tier;  // reason, notify
  std::optional<std::string> biasing;                // reason
  bool languages = false;
};

// Guards g_kept and g_owner. It is held for short copies and assignments, never across a co_await.
std::mutex g_kept_lock;
Kept g_kept;
// The application state the kept pushes belong to: a push made for another
// state (a new one, as in tests) starts from nothing kept.
std::weak_ptr<const client::AppState> g_owner;

// Has to run before send_kept, or pushes remembered for one state would go out with another's
// settings. The weak pointer does not prolong the old state's life; once that is gone, lock()
// gives null, which differs from the new state and empties the slots. A context without a state
// changes nothing.
void adopt(const Context& c) {
  if (!c || !c->state) return;
  std::lock_guard held(g_kept_lock);
  if (g_owner.lock() == c->state) return;
  g_owner = c->state;
  g_kept = Kept{};
}

void keep_tier(std::string reason, bool notify) {
  std::lock_guard held(g_kept_lock);
  g_kept.tier.emplace(std::move(reason), notify);
}
void keep_biasing(std::string reason) {
  std::lock_guard held(g_kept_lock);
  g_kept.biasing = std::move(reason);
}
void keep_languages(bool failed) {
  std::lock_guard held(g_kept_lock);
  g_kept.languages = failed;
}
void clear(Kind kind) {
  std::lock_guard held(g_kept_lock);
  switch (kind) {
    case Kind::Tier: g_kept.tier.reset(); break;
    case Kind::Biasing: g_kept.biasing.reset(); break;
    case Kind::Languages: g_kept.languages = false; break;
  }
}

// The state is required too, since the pushes take their settings from it.
bool has_engine(const Context& c) { return c && c->engine && c->state; }

// {"settings": snapshot} of the context's settings; an empty snapshot object
// without settings (a context never installed with a state).
Value settings_of(const Context& c) {
  if (c && c->state) return engine::settings_args(*c->state);
  Value out = Value::object();
  out["settings"] = Value::object();
  return out;
}

// A game or the NPC filter makes the context "gaming". A game "g1" with the filter off gives
// gaming true and game_id "g1"; no game with the filter on gives gaming true and game_id null.
// Without an engine the filter counts as off.
boost::asio::awaitable<Value> build_context(const Context& c, std::optional<std::string> game_id) {
  bool npc_filter = false;
  if (has_engine(c)) {
    auto asking = c->engine->call("npc.status", Value(nullptr));
    auto status = co_await std::move(asking);
    if (!status) {
      KLOG_WARN("[GAMING] game.ui_status failed: {}", status.error().message());
    } else if (status->is_object()) {
      auto enabled = status->find("enabled");
      // The type is tested before get<bool>, which throws on a value that is not a boolean; a
      // missing or odd "enabled" leaves the filter off.
      npc_filter = enabled != status->end() && enabled->is_boolean() && enabled->get<bool>();
    }
  }
  // Taken after the await, so the snapshot holds the settings as they are once the engine has
  // answered.
  Value out = settings_of(c);
  out["gaming"] = game_id.has_value() || npc_filter;
  out["game_id"] = game_id ? Value(std::move(*game_id)) : Value(nullptr);
  co_return out;
}

// The context comes by reference, here and in the other helpers. That holds because the public
// functions keep their own copy in their frame and await the helper to its end.
boost::asio::awaitable<void> push_tier(const Context& c, std::string reason, bool notify,
                                       std::optional<std::string> game_id) {
  if (!has_engine(c)) {
    KLOG_WARN("[ASR-MODE] tier decision not re-run ({}): {}", reason, kNoEngine);
    keep_tier(std::move(reason), notify);
    co_return;
  }
  auto building = build_context(c, std::move(game_id));
  Value args = co_await std::move(building);
  // Copied, not moved: the warning and the slot below still need the reason if the call fails.
  args["reason"] = reason;
  args["notify"] = notify;
  auto calling = c->engine->call(std::string(kTierOp), std::move(args));
  auto done = co_await std::move(calling);
  if (done) {
    clear(Kind::Tier);
    co_return;
  }
  KLOG_WARN("[ASR-MODE] tier decision not re-run ({}): {}", reason, done.error().message());
  keep_tier(std::move(reason), notify);
}

// Works like push_tier but sends just the settings and the reason, so the engine is not asked for
// the NPC filter first.
boost::asio::awaitable<void> push_biasing(const Context& c, std::string reason) {
  if (!has_engine(c)) {
    KLOG_WARN("[ASR] Qwen3-ASR biasing not refreshed ({}): {}", reason, kNoEngine);
    keep_biasing(std::move(reason));
    co_return;
  }
  Value args = settings_of(c);
  args["reason"] = reason;
  auto calling = c->engine->call(std::string(kBiasingOp), std::move(args));
  auto done = co_await std::move(calling);
  if (done) {
    clear(Kind::Biasing);
    co_return;
  }
  KLOG_WARN("[ASR] Qwen3-ASR biasing not refreshed ({}): {}", reason, done.error().message());
  keep_biasing(std::move(reason));
}

boost::asio::awaitable<void> push_languages(const Context& c) {
  if (!has_engine(c)) {
    KLOG_WARN("[LANG-SWITCH] recognition languages not applied: {}", kNoEngine);
    keep_languages(true);
    co_return;
  }
  // Nothing but the settings travels, which is why a plain flag is enough to repeat this push
  // later.
  auto calling = c->engine->call(std::string(kLanguagesOp), settings_of(c));
  auto done = co_await std::move(calling);
  if (done) {
    clear(Kind::Languages);
    co_return;
  }
  KLOG_WARN("[LANG-SWITCH] recognition languages not applied: {}", done.error().message());
  keep_languages(true);
}

// Sends again what failed before, except `own` (the push about to be made
// carries the same kind with the current settings).
boost::asio::awaitable<void> send_kept(const Context& c, std::optional<Kind> own) {
  // Works on a copy so the lock is free during the awaits; the pushes below take it themselves to
  // clear or refill their slot. This is a single pass: what fails again waits for the next entry
  // point.
  Kept kept;
  {
    std::lock_guard held(g_kept_lock);
    kept = g_kept;
  }
  if (!has_engine(c)) co_return;  // still nobody to send them to: they stay kept
  // An empty own differs from every kind, so nothing is skipped. With own set to Tier and both
  // tier and biasing kept, only biasing goes out here, and the caller's new tier push settles the
  // other.
  if (kept.tier && own != Kind::Tier) {
    KLOG_INFO("[ASR-MODE] sending the tier decision that failed before ({})", kept.tier->first);
    // The old game may have ended, so none is passed; "gaming" then depends on the NPC filter
    // alone.
    auto again = push_tier(c, kept.tier->first, kept.tier->second, std::nullopt);
    co_await std::move(again);
  }
  if (kept.biasing && own != Kind::Biasing) {
    KLOG_INFO("[ASR] sending the biasing refresh that failed before ({})", *kept.biasing);
    auto again = push_biasing(c, *kept.biasing);
    co_await std::move(again);
  }
  if (kept.languages && own != Kind::Languages) {
    KLOG_INFO("[LANG-SWITCH] sending the recognition languages that failed before");
    auto again = push_languages(c);
    co_await std::move(again);
  }
}

}  // namespace

// Building a context replaces none of the pushes, so no kind is skipped. A failed resend is only
// logged, and the caller still gets its context.
boost::asio::awaitable<Value> gaming_context(Context context, std::optional<std::string> game_id) {
  adopt(context);
  auto resending = send_kept(context, std::nullopt);
  co_await std::move(resending);
  auto building = build_context(context, std::move(game_id));
  co_return co_await std::move(building);
}

// The older pushes go first and the new decision last. If the new one fails too, its reason and
// notify take the slot.
boost::asio::awaitable<void> reevaluate_tier_with(Context context, std::string reason, bool notify,
                                                  std::optional<std::string> game_id) {
  adopt(context);
  auto resending = send_kept(context, Kind::Tier);
  co_await std::move(resending);
  auto pushing = push_tier(context, std::move(reason), notify, std::move(game_id));
  co_await std::move(pushing);
}

boost::asio::awaitable<void> refresh_qwen_biasing(Context context, std::string reason) {
  adopt(context);
  auto resending = send_kept(context, Kind::Biasing);
  co_await std::move(resending);
  auto pushing = push_biasing(context, std::move(reason));
  co_await std::move(pushing);
}

boost::asio::awaitable<void> apply_recognition_languages(Context context) {
  adopt(context);
  auto resending = send_kept(context, Kind::Languages);
  co_await std::move(resending);
  auto pushing = push_languages(context);
  co_await std::move(pushing);
}

// Lists the operations in a fixed order: tier, biasing, languages. The list is empty when nothing
// waits to be sent again.
std::vector<std::string> failed_pushes() {
  std::lock_guard held(g_kept_lock);
  std::vector<std::string> out;
  if (g_kept.tier) out.emplace_back(kTierOp);
  if (g_kept.biasing) out.emplace_back(kBiasingOp);
  if (g_kept.languages) out.emplace_back(kLanguagesOp);
  return out;
}

void forget_failed_pushes() {
  std::lock_guard held(g_kept_lock);
  g_kept = Kept{};
  // Without an owner, the next push adopts its state as new and starts with empty slots.
  g_owner.reset();
}

}  // namespace kavrel::commands::settings_snapshot
