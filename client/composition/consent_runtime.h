#pragma once
// What a consent record read or changed does to data collection at run time:
// the collection flags follow it, a withdrawal purges every buffer and queue of
// collected data and has the engine drop its parked clips and start a new
// collection session, and the engine's host state is pushed again.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "client/commands/account/consent_commands.h"

namespace kavrel::client {

struct AppState;

boost::asio::awaitable<void> apply_consent_flags(std::weak_ptr<AppState> state, commands::consent::ConsentFlags flags);

// The collector's application facts: the settings' languages as they are when
// an utterance ends ({"native", "desktop_language", "recognition_languages"
// (listed under multi-language recognition only), "conversation_mode",
// "primary_language"}).
void install_collection_facts(const std::shared_ptr<AppState>& state);

}  // namespace kavrel::client
