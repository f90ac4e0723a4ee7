#pragma once
// Bodies of the hotword commands: the engine's hotword dictionaries (their
// statistics, a reload, their folder) and the user's own vocabulary. After
// each change that recognition has to learn, the engine refreshes its
// recognition biasing before the command answers.
//
// They reach the engine and the settings through the engine commands' context
// (engine_context.h); before it is installed they answer that the service is
// not available.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::engine {
struct EngineCommandContext;
}

namespace kavrel::commands::hotword {

// "hotword_get_stats": {"total_entries", "sources", "version_hash", "last_updated"}.
boost::asio::awaitable<Outcome> hotword_get_stats(Call& call);
// "hotword_reload": null.
boost::asio::awaitable<Outcome> hotword_reload(Call& call);
// "hotword_open_dir": shows the dictionaries' folder in the file manager; null.
boost::asio::awaitable<Outcome> hotword_open_dir(Call& call);
// "hotword_get_dir": the dictionaries' folder as a JSON string.
boost::asio::awaitable<Outcome> hotword_get_dir(Call& call);
// "hotword_get_user": the user vocabulary, an array of entries
// {"id", "phrase", "keep_untranslated", "translation", "translation_lang", "created_at", "updated_at"}.
boost::asio::awaitable<Outcome> hotword_get_user(Call& call);
// "hotword_add_user" {phrase, keepUntranslated?, translation?}: the new entry.
boost::asio::awaitable<Outcome> hotword_add_user(Call& call);
// "custom_vocabulary_status": {"accurate_mode", "uncovered_languages", "count", "max"}.
boost::asio::awaitable<Outcome> custom_vocabulary_status(Call& call);
// "hotword_update_user" {id, phrase, keepUntranslated?, translation?}: the changed entry.
boost::asio::awaitable<Outcome> hotword_update_user(Call& call);
// "hotword_remove_user" {id}: null.
boost::asio::awaitable<Outcome> hotword_remove_user(Call& call);
// "hotword_clear_user": null.
boost::asio::awaitable<Outcome> hotword_clear_user(Call& call);
// "reload_hotwords_after_dictionary_change": null.
boost::asio::awaitable<Outcome> reload_hotwords_after_dictionary_change(Call& call);

}  // namespace kavrel::commands::hotword
