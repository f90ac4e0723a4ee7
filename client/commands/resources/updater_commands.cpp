/*
 * Runs update checks, switches the release channel, reports the distribution and stores the page's
 * language. Two globals under one mutex, the self-updater's environment and the Steam opener, are
 * the shared state; commands copy them out and go on without the mutex. Channel and language live
 * in the same install record, and a change to either loads, edits and writes it under record_lock.
 * A channel that cannot be stored fails its command, while a language that cannot be stored is
 * logged and the command still succeeds.
 */
#include "client/commands/resources/updater_commands.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/auth/token_manager.h"
#include "client/commands/account/auth_commands.h"
#include "client/obs_bridge/broker.h"
#include "client/telemetry/crash/reporter.h"
#include "core/lang/language_codes.h"
#include "core/text/quoted.h"
#include "client/updater/uninstall_ping.h"
#include "client/updater/install_id.h"
#include "client/updater/retired.h"
#include "core/contract/events.h"
#include "core/log/log.h"

#include "client/updater/distribution.h"
#include "client/updater/standalone.h"
#include "core/runtime/runtime.h"

namespace kavrel::commands::updater {

namespace {

namespace sa = client::updater::standalone;

constexpr std::string_view kNotAvailable = "updater not available on this distribution";
constexpr std::uint64_t kAccountLanguagePushDelaySecs = 3;

// Guards g_env and g_steam_opener. It is held just for a copy or a swap, not while either is used.
std::mutex g_lock;
std::shared_ptr<const sa::Environment> g_env;

// The returned copy shares ownership, so a command keeps its environment alive even when
// install_updater_commands replaces it halfway through.
std::shared_ptr<const sa::Environment> environment() {
  std::lock_guard held(g_lock);
  return g_env;
}

std::function<std::expected<void, std::string>(std::string_view)> g_steam_opener;

std::function<std::expected<void, std::string>(std::string_view)> steam_opener() {
  std::lock_guard held(g_lock);
  return g_steam_opener;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The folder holding the install record: the environment's, else the default data folder.
std::expected<std::filesystem::path, std::string> install_dir(const sa::Environment* env) {
  // An environment without a data_dir function falls through to the default folder; one whose
  // function fails returns that error and the default is not tried.
  if (env && env->data_dir) return env->data_dir();
  auto d = client::install_id::default_data_dir();
  if (!d) return std::unexpected(d.error().text());
  return *d;
}

}  // namespace

void install_updater_commands(std::shared_ptr<const sa::Environment> env) {
  // Declared before the lock guard so that it is destroyed after it: the replaced environment's
  // destructor, if this was the last owner, runs with g_lock already released.
  std::shared_ptr<const sa::Environment> gone;
  std::lock_guard held(g_lock);
  gone = std::exchange(g_env, std::move(env));
}

// The check blocks, so it runs on a worker while this coroutine waits for it. Refusals come first:
// no environment or another distribution, then a reason why checks cannot work here.
boost::asio::awaitable<Outcome> updater_check_now(Call& call) {
  const auto env = environment();
  if (!env || client::updater::distribution() != client::updater::Distribution::Standalone) {
    co_return std::unexpected(std::string(kNotAvailable));
  }
  if (auto impossible = sa::checks_impossible(*env)) co_return std::unexpected(std::move(*impossible));
  runtime::Runtime& rt = call.services().runtime ? *call.services().runtime : app_runtime();
  // env is captured by value, so the worker owns a share of the environment for as long as the
  // check runs.
  auto checking = rt.spawn_blocking([env]() -> Outcome {
    auto outcome = sa::run_check_and_emit(*env);
    if (!outcome) return std::unexpected("update check failed: " + outcome.error().text());
    return reply_null();
  });
  // Two layers of failure: the outer one means the job itself could not be joined, the inner
  // Outcome is the check's own result.
  auto joined = co_await checking.async_join();
  if (!joined) co_return std::unexpected(std::string(runtime::message(joined.error().kind)));
  co_return std::move(*joined);
}

// Stores first and tells afterwards: no window hears of a channel that did not reach install.json.
// Everything after the write is follow-up whose failures do not change the null reply.
boost::asio::awaitable<Outcome> updater_set_channel(Call& call) {
  auto word = call.arg<std::string>("channel");
  if (!word) co_return std::unexpected(std::move(word.error()));
  if (client::updater::distribution() != client::updater::Distribution::Standalone) {
    co_return std::unexpected(std::string("release channels are not available on this distribution"));
  }
  auto channel = client::updater::channel_from_str(*word);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  const auto env = environment();
  auto found = install_dir(env.get());
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::filesystem::path dir = std::move(*found);
  client::InstallRecord record;
  client::updater::Channel previous;
  {
    // Held from load to write, so that another writer taking the same lock cannot have its change
    // overwritten by this older copy. The early returns inside the block release it too.
    std::lock_guard held(client::install_id::record_lock());
    auto loaded = client::install_id::load_or_create_locked(dir);
    if (!loaded) co_return std::unexpected(loaded.error().text());
    previous = loaded->channel;
    loaded->channel = *channel;
    if (auto written = client::install_id::write(dir / client::install_id::kFileName, *loaded); !written) {
      co_return std::unexpected(written.error().text());
    }
    // Kept beyond the block because build_updater needs the record with the new channel in it.
    record = std::move(*loaded);
  }
  // Choosing the current channel again still writes the record, but sends no events and leaves a
  // download or staged package alone.
  if (previous == *channel) co_return reply_null();
  log::info("release channel changed from={} to={}", client::updater::channel_log_form(previous),
            client::updater::channel_log_form(*channel));
  // Without an environment the stored channel is the whole effect.
  if (!env) co_return reply_null();
  if (env->app) {
    (void)env->app->emit_all(events::kUpdaterChannelChanged, json_string(client::updater::channel_text(*channel)));
    // Only going from beta to stable has something to wait for: with current_version "2.1.0" the
    // payload is from "beta", to "stable", waitingFor "2.1.0". The other direction sends JSON null
    // under the same event.
    const nlohmann::json pending =
        previous == client::updater::Channel::Beta && *channel == client::updater::Channel::Stable
            ? nlohmann::json{{"from", "beta"}, {"to", "stable"}, {"waitingFor", env->current_version}}
            : nlohmann::json(nullptr);
    (void)env->app->emit_all(events::kUpdaterPendingChannelSwitch, pending.dump());
  }
  // A failed rebuild is logged and the steps below still run.
  if (auto built = sa::build_updater(*env, record); !built) {
    log::warn("[UPDATER] failed to reconfigure updater after channel switch: {}", built.error().text());
  }
  // The counter is raised and the staged package cleared before the new check is started, so this
  // clean-up cannot remove something that check has staged.
  env->state->generation.fetch_add(1);
  client::updater::clear_staged(*env->state);
  auto check = [env] {
    if (auto outcome = sa::run_check_and_emit(*env); !outcome) {
      log::warn("[UPDATER] post-channel-switch check failed: {}", outcome.error().text());
    }
  };
  // Either way the check is started and not awaited, so the reply does not wait for it and its
  // failure shows up in the log alone.
  if (env->spawn) {
    env->spawn(std::move(check));
  } else {
    runtime::Runtime& rt = call.services().runtime ? *call.services().runtime : app_runtime();
    (void)rt.spawn_blocking(std::move(check));
  }
  co_return reply_null();
}

// Uses read, not load_or_create_locked, and takes no record_lock. A missing data folder is an
// error here, whereas an unreadable record counts as stable.
boost::asio::awaitable<Outcome> updater_get_channel(Call&) {
  const auto env = environment();
  auto found = install_dir(env.get());
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::filesystem::path dir = std::move(*found);
  const auto record = client::install_id::read(dir);
  co_return json_string(client::updater::channel_text(record ? record->channel : client::updater::Channel::Stable));
}

boost::asio::awaitable<Outcome> get_distribution(Call&) {
  const auto found = client::updater::detect_distribution(client::updater::executable_dir());
  co_return json_string(http::distribution_text(found));
}

boost::asio::awaitable<Outcome> updater_get_distribution(Call&) {
  const auto d = client::updater::distribution();
  nlohmann::json reply{{"distribution", http::distribution_text(d)},
                       {"updaterEnabled", d == client::updater::Distribution::Standalone}};
  // Whether this build trusts an update-signing key (null until the updater is
  // set up): without one no check can work, and the page says so up front.
  const auto env = environment();
  // checks_impossible returns a reason when checks cannot work, so an empty result turns into
  // true.
  reply["updateKey"] = env ? nlohmann::json(!sa::checks_impossible(*env)) : nlohmann::json();
  co_return reply.dump();
}

boost::asio::awaitable<Outcome> updater_upgrade_required(Call&) {
  const auto env = environment();
  const bool managed = client::updater::distribution() != client::updater::Distribution::Standalone;
  // Stays empty when no folder can be found; the status is then asked for without one and the
  // command does not fail.
  std::optional<std::filesystem::path> dir;
  if (env && env->data_dir) {
    if (auto d = env->data_dir()) dir = *d;
  } else if (auto d = client::install_id::default_data_dir()) {
    dir = *d;
  }
  // Without an environment the feed base is worked out from an empty argument.
  const std::string base = env ? env->feed_base : sa::feed_base({});
  auto status = client::updater::retired::current_status(managed, base, dir);
  co_return status ? std::move(*status) : reply_null();
}

boost::asio::awaitable<Outcome> updater_report_js_error(Call& call) {
  auto message = call.arg<std::string>("message");
  if (!message) co_return std::unexpected(std::move(message.error()));
  // The outer result fails on a bad argument, the inner optional is empty when the page sent no
  // stack.
  auto stack = call.optional_arg<std::string>("stack");
  if (!stack) co_return std::unexpected(std::move(stack.error()));
  // A view into the string owned by stack, which must outlive the record call below.
  const std::optional<std::string_view> trace = *stack ? std::optional<std::string_view>(**stack) : std::nullopt;
  if (auto recorded = client::crash::record(client::crash::ReportType::Js, *message, trace); !recorded)
    co_return std::unexpected(std::move(recorded.error()));
  co_return reply_null();
}

void install_steam_opener(std::function<std::expected<void, std::string>(std::string_view address)> open) {
  std::lock_guard held(g_lock);
  g_steam_opener = std::move(open);
}

boost::asio::awaitable<Outcome> updater_open_steam_page(Call&) {
  if (client::updater::distribution() == client::updater::Distribution::Standalone)
    co_return std::unexpected(std::string("not a Steam distribution"));
  const std::string address = "steam://nav/games/details/" + std::to_string(client::updater::steam_app_id());
  log::info("opening Steam library page for the managed update: {}", address);
  // The opener is copied out and called without g_lock, so a slow opener does not hold up other
  // commands. An empty function means none is installed.
  const auto open = steam_opener();
  if (!open) co_return std::unexpected(std::string("Failed to open Steam: this desktop has no opener for steam addresses"));
  if (auto opened = open(address); !opened) co_return std::unexpected("Failed to open Steam: " + opened.error());
  co_return reply_null();
}

// For " PT_br-x" the earlier separator is at 3, which leaves " PT", then "PT" after trimming, then
// "pt".
std::expected<std::string, std::string> normalize_ui_language(std::string_view tag) {
  // Must come before the cut below, which would reduce such a tag to plain "zh" and lose the
  // script.
  if (lang::script_of_code(tag) == lang::ZhScript::Traditional) return std::string("zh-Hant");
  // find gives npos, the largest value, for a missing separator, so min picks the one that exists,
  // or the whole tag when there is neither.
  std::string_view primary = tag.substr(0, std::min(tag.find('_'), tag.find('-')));
  while (!primary.empty() && ascii_space(primary.front())) primary.remove_prefix(1);
  while (!primary.empty() && ascii_space(primary.back())) primary.remove_suffix(1);
  std::string code;
  // Folds ASCII letters without regard to the locale; any other byte stays as it is and fails the
  // letters test.
  for (const char c : primary) code += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const bool letters = std::ranges::all_of(code, [](char c) { return c >= 'a' && c <= 'z'; });
  // The empty test is needed because all_of is true for an empty string.
  if (!code.empty() && code.size() <= 8 && letters) return code;
  return std::unexpected("invalid ui language tag: " + text::quoted(code));
}

std::expected<std::optional<std::filesystem::path>, std::string> save_ui_language(const std::filesystem::path& dir,
                                                                                  std::string_view code) {
  // A first look without the lock, so that repeating the current language neither waits nor
  // writes.
  if (const auto record = client::install_id::read(dir); record && record->ui_language == code)
    return std::optional<std::filesystem::path>();
  std::lock_guard held(client::install_id::record_lock());
  // Loaded again under the lock: the record read above may be outdated by now, and writing it back
  // would undo another writer's change.
  auto loaded = client::install_id::load_or_create_locked(dir);
  if (!loaded) return std::unexpected(loaded.error().text());
  loaded->ui_language = std::string(code);
  if (auto written = client::install_id::write(dir / client::install_id::kFileName, *loaded); !written)
    return std::unexpected(written.error().text());
  return std::optional<std::filesystem::path>(dir);
}

boost::asio::awaitable<Outcome> updater_set_ui_language(Call& call) {
  auto tag = call.arg<std::string>("lang");
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  auto code = normalize_ui_language(*tag);
  if (!code) co_return std::unexpected(std::move(code.error()));
  // Told again even when nothing changed: an overlay page may have come since.
  client::obs_bridge::broker::broadcast(events::kUiLanguageResolved, nlohmann::json{{"uiLanguage", *code}}.dump());
  const auto env = environment();
  // Three outcomes are told apart below: an error, success without a path (already stored), and
  // the folder that was written to.
  std::expected<std::optional<std::filesystem::path>, std::string> saved;
  if (env && env->data_dir) {
    auto d = env->data_dir();
    saved = d ? save_ui_language(*d, *code) : std::unexpected(std::move(d.error()));
  } else if (auto d = client::install_id::default_data_dir()) {
    saved = save_ui_language(*d, *code);
  } else {
    saved = std::unexpected(d.error().text());
  }
  if (const auto context = auth::current_context(); context && context->tokens) {
    // A change follows the signed-in account after a short pause (a later change supersedes it).
    const auto set = context->tokens->ui_language().set(*code);
    if (set.changed) context->tokens->schedule_account_language_push(set.change_count, kAccountLanguagePushDelaySecs);
  }
  // Looked at last, so a failed save holds back neither the broadcast nor the account's language.
  if (!saved) {
    log::warn("ui language not saved to install.json: {}", saved.error());
  } else if (*saved) {
    log::info("ui language persisted for updater overlay lang={}", *code);
    // The survey of the uninstall scripts carries the new language.
    if (client::uninstall_ping::exists(**saved)) {
      // Rewrites a script that is already there; a change of language does not create one.
      if (auto refreshed = client::uninstall_ping::write_current(); !refreshed)
        log::warn("failed to refresh uninstall ping script: {}", refreshed.error());
    }
  }
  co_return reply_null();
}

}  // namespace kavrel::commands::updater
