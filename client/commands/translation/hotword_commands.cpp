/*
 * Carries the page's hotword requests to the engine and writes the typed replies back as JSON
 * text. Every command first obtains the shared engine context, then goes through a few helpers:
 * ask performs one operation, change_word returns the entry after an edit, and change_then_null
 * drops the reply. Edits run in a fixed order, engine operation first and biasing refresh second,
 * so a refused edit triggers no refresh. The settings are only read here, under the shared config
 * lock, which is released before anything is awaited.
 */
#include "client/commands/translation/hotword_commands.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_call.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/translation/settings_snapshot.h"
#include "client/config/settings.h"
#include "client/engine_client/engine_ops.h"
#include "client/engine_client/settings_snapshot.h"
#include "core/contract/hotword_records.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "platform/shell/opener/opener.h"

namespace kavrel::commands::hotword::wire {

// The engine's replies (the contract's records).
using ops::records::UserHotword;
using ops::records::HotwordStats;
using ops::records::VocabularyStatus;

}  // namespace kavrel::commands::hotword::wire

namespace kavrel::commands::hotword {

namespace hotword_cmd {

using Ctx = std::shared_ptr<const engine::EngineCommandContext>;

// These texts are handed to the biasing refresh as its reason. In change_then_null the presence of
// a reason is also what switches the refresh on.
constexpr std::string_view kAddedReason = "user vocabulary word added";
constexpr std::string_view kUpdatedReason = "user vocabulary word updated";
constexpr std::string_view kRemovedReason = "user vocabulary word removed";
constexpr std::string_view kClearedReason = "user vocabulary cleared";
constexpr std::string_view kReloadedReason = "hotword dictionaries reloaded";

// Gives a record the form of a command's outcome: its JSON text, or the message of the writing
// error. Only the message is kept from that error.
template <class T>
Outcome written(const T& record) {
  auto text = json::to_text(record);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// The engine operation, read as T.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> ask(const Ctx& ctx, std::string op, json::Value args) {
  // The context is taken by reference and used once the coroutine runs, so callers keep their own
  // copy in a local until the await has finished.
  auto calling = ops::call_op<T>(*ctx->engine, std::move(op), std::move(args));
  co_return co_await std::move(calling);
}

// An operation answered with a boolean that is not used, then (with a
// reason) the biasing refresh; null.
boost::asio::awaitable<Outcome> change_then_null(const Ctx& ctx, std::string op, json::Value args,
                                                 std::optional<std::string_view> reason) {
  // Only a failed call counts as failure. If the engine answers false, for example to a removal,
  // the refresh still runs and the page still gets null.
  auto asking = ask<bool>(ctx, std::move(op), std::move(args));
  auto done = co_await std::move(asking);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The command answers only after the refresh has ended. Nothing the refresh yields is examined,
  // so it cannot turn a completed change into an error reply through its result.
  if (reason) {
    auto refreshing = settings_snapshot::refresh_qwen_biasing(ctx, std::string(*reason));
    co_await std::move(refreshing);
  }
  co_return reply_null();
}

// The lower-case native language of the settings.
std::string native_translation_lang(const client::AppState& state) {
  // The returned string is built before the lock is released, so the native language cannot change
  // while it is being read.
  std::shared_lock held(state.config_lock);
  return client::hotword::translation_lang(state.config.languages.native);
}

// "keep_untranslated", "translation" and "translation_lang" of an addition or change.
std::expected<void, std::string> word_options(const Call& call, const client::AppState& state, json::Value& args) {
  // Two levels are unpacked here: the outer one says whether the argument could be read, the inner
  // one whether it was given. An absent keepUntranslated is sent as null, while an explicit false
  // is sent as false, so the engine can tell the two apart.
  auto keep = call.optional_arg<bool>("keepUntranslated");
  if (!keep) return std::unexpected(std::move(keep.error()));
  auto translation = call.optional_arg<std::string>("translation");
  if (!translation) return std::unexpected(std::move(translation.error()));
  args["keep_untranslated"] = *keep ? json::Value(**keep) : json::Value(nullptr);
  args["translation"] = *translation ? json::Value(std::move(**translation)) : json::Value(nullptr);
  // Sent even when no translation was given. It comes from the settings and not from the page, so
  // the page cannot choose another language for the entry.
  args["translation_lang"] = native_translation_lang(state);
  return {};
}

// The change of one word, then the refresh; the entry as the engine keeps it.
boost::asio::awaitable<Outcome> change_word(const Ctx& ctx, std::string op, json::Value args, std::string_view reason) {
  // The engine's entry is kept across the refresh and written last. The refresh has therefore
  // already run even if writing the entry fails.
  auto asking = ask<wire::UserHotword>(ctx, std::move(op), std::move(args));
  auto word = co_await std::move(asking);
  if (!word) co_return std::unexpected(std::move(word.error()));
  auto refreshing = settings_snapshot::refresh_qwen_biasing(ctx, std::string(reason));
  co_await std::move(refreshing);
  co_return written(*word);
}

// The standard-mode question: true only for a reply object whose "enabled" is true.
bool standard_enabled(const client::engine_client::OpResult& reply) {
  // A failed call, a reply that is not an object, a missing key and a value such as "true" in
  // quotes all give false. The type check comes before get<bool>, which would throw on a value of
  // another type.
  if (!reply || !reply->is_object()) return false;
  auto it = reply->find("enabled");
  return it != reply->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace hotword_cmd

using hotword_cmd::ask;

boost::asio::awaitable<Outcome> hotword_get_stats(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto asking = ask<wire::HotwordStats>(*ctx, "hotword.stats", json::Value::object());
  auto stats = co_await std::move(asking);
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  co_return hotword_cmd::written(*stats);
}

boost::asio::awaitable<Outcome> hotword_reload(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  // Passing no reason leaves out the biasing refresh. The command for dictionary changes further
  // down uses another operation and does pass a reason.
  auto changing = hotword_cmd::change_then_null(*ctx, "hotword.reload", json::Value::object(), std::nullopt);
  co_return co_await std::move(changing);
}

boost::asio::awaitable<Outcome> hotword_open_dir(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto asking = ask<std::string>(*ctx, "hotword.dict_dir", json::Value::object());
  auto dir = co_await std::move(asking);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  // The opener may be absent. This is checked only after the engine has named the folder, so an
  // engine error takes precedence over this one.
  if (!(*ctx)->opener) co_return std::unexpected(std::string("Failed to open directory: this desktop has no file manager opener"));
  const std::filesystem::path path(*dir);
  // A folder that is not there yet is nothing to show; the page is not told.
  std::error_code ec;
  // The error_code overload does not throw on a file system error. A relative path skips this test
  // and goes straight to the opener, since its existence would be judged against the current
  // directory.
  if (path.is_absolute() && !std::filesystem::exists(path, ec)) {
    log::debug("hotword folder not shown: it does not exist yet");
    co_return reply_null();
  }
  auto opened = (*ctx)->opener->open_path(path);
  if (!opened) co_return std::unexpected("Failed to open directory: " + opened.error().message);
  co_return reply_null();
}

// Asks the same operation as hotword_open_dir but touches no folder, so the path is returned even
// when nothing exists there.
boost::asio::awaitable<Outcome> hotword_get_dir(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto asking = ask<std::string>(*ctx, "hotword.dict_dir", json::Value::object());
  auto dir = co_await std::move(asking);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  co_return json_string(*dir);
}

boost::asio::awaitable<Outcome> hotword_get_user(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto asking = ask<std::vector<wire::UserHotword>>(*ctx, "hotword.user_list", json::Value::object());
  auto words = co_await std::move(asking);
  if (!words) co_return std::unexpected(std::move(words.error()));
  // The array is put together from entries written one by one, with a comma before each but the
  // first: no words give [], two give [a,b]. One entry that cannot be written fails the whole
  // command, so the page never gets a partial list.
  std::string out = "[";
  for (std::size_t i = 0; i < words->size(); ++i) {
    auto word = hotword_cmd::written((*words)[i]);
    if (!word) co_return word;
    if (i > 0) out += ',';
    out += *word;
  }
  out += ']';
  co_return out;
}

boost::asio::awaitable<Outcome> hotword_add_user(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto phrase = call.arg<std::string>("phrase");
  if (!phrase) co_return std::unexpected(std::move(phrase.error()));
  json::Value args = json::Value::object();
  args["phrase"] = std::move(*phrase);
  // Adds the three optional fields to the same args object. A failure here returns before the
  // engine is asked, so no word is added with half-read options.
  if (auto read = hotword_cmd::word_options(call, *(*ctx)->state, args); !read)
    co_return std::unexpected(std::move(read.error()));
  auto changing = hotword_cmd::change_word(*ctx, "hotword.user_add", std::move(args), hotword_cmd::kAddedReason);
  co_return co_await std::move(changing);
}

// Asks the engine twice: first whether standard mode is enabled for the current settings, then for
// the vocabulary status with that answer and the two languages.
boost::asio::awaitable<Outcome> custom_vocabulary_status(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  // One view of the settings: the two languages and the snapshot the
  // standard-mode question is asked with.
  json::Value languages = json::Value::array();
  json::Value standard_args = json::Value::object();
  {
    // The block ends before the first await on purpose of the lock: a shared_mutex has to be
    // released by the thread that took it, and a coroutine may resume on another. Everything
    // needed later is copied out here.
    std::shared_lock held((*ctx)->state->config_lock);
    const auto& config = (*ctx)->state->config;
    // The microphone language goes first and the desktop language second. Equal values are not
    // merged, so the same language can appear twice.
    languages.push_back(config.languages.mic_language);
    languages.push_back(config.languages.desktop_language);
    standard_args["settings"] = json::to_value(config::engine_settings(config));
  }
  auto asking_mode = (*ctx)->engine->call("asr.standard_enabled", std::move(standard_args));
  auto mode = co_await std::move(asking_mode);
  // A failed question does not end the command. It counts as false, and the status is still asked
  // for.
  const bool accurate = hotword_cmd::standard_enabled(mode);

  json::Value args = json::Value::object();
  args["languages"] = std::move(languages);
  args["accurate_mode"] = accurate;
  auto asking = ask<wire::VocabularyStatus>(*ctx, "hotword.user_status", std::move(args));
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return hotword_cmd::written(*status);
}

boost::asio::awaitable<Outcome> hotword_update_user(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  // The id is read before the phrase, so a call that lacks both is refused because of the id.
  auto id = call.arg<std::string>("id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto phrase = call.arg<std::string>("phrase");
  if (!phrase) co_return std::unexpected(std::move(phrase.error()));
  json::Value args = json::Value::object();
  args["id"] = std::move(*id);
  args["phrase"] = std::move(*phrase);
  if (auto read = hotword_cmd::word_options(call, *(*ctx)->state, args); !read)
    co_return std::unexpected(std::move(read.error()));
  auto changing = hotword_cmd::change_word(*ctx, "hotword.user_update", std::move(args), hotword_cmd::kUpdatedReason);
  co_return co_await std::move(changing);
}

boost::asio::awaitable<Outcome> hotword_remove_user(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto id = call.arg<std::string>("id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The nested braces build an object with the single key "id", not an array.
  json::Value args{{"id", std::move(*id)}};
  auto changing = hotword_cmd::change_then_null(*ctx, "hotword.user_remove", std::move(args), hotword_cmd::kRemovedReason);
  co_return co_await std::move(changing);
}

boost::asio::awaitable<Outcome> hotword_clear_user(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto changing =
      hotword_cmd::change_then_null(*ctx, "hotword.user_clear", json::Value::object(), hotword_cmd::kClearedReason);
  co_return co_await std::move(changing);
}

boost::asio::awaitable<Outcome> reload_hotwords_after_dictionary_change(Call& call) {
  auto ctx = engine::require_engine(call);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto changing = hotword_cmd::change_then_null(*ctx, "hotword.reload_after_change", json::Value::object(),
                                                hotword_cmd::kReloadedReason);
  auto done = co_await std::move(changing);
  // The log line is written only on success. The outcome is then passed on unchanged, whether it
  // is null or an error.
  if (done) log::info("Hotword lifecycle reloaded after dictionary change");
  co_return done;
}

}  // namespace kavrel::commands::hotword
