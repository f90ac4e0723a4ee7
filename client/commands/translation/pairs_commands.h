#pragma once
// Body of the command that tells the page, before a session starts, how this
// computer translates each language pair its pickers make: on a model here,
// through English on two models here, by the cloud service, or not at all.
// It forwards the pairs to the engine's "mt.pairs", which reads the installed
// model folders; it reaches the engine through the engine commands' context
// (engine_context.h).

#include <boost/asio/awaitable.hpp>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::pairs {

// "translation_pairs" {pairs: [{source, target}, ...]}: {pairs: [{source, target, status}, ...]},
// one answer per pair in the order asked, status "same_language", "unknown", "on_device",
// "through_english", "service", "service_untried", "refused" or "none" as the engine says; while the
// sign-in lets no session start (session::sign_in_lets_start), every pair but "same_language" is
// kSignedOut. At most 16 pairs, each code a string of at most 35 bytes, each target a language:
// anything else is refused as invalid arguments.
boost::asio::awaitable<Outcome> translation_pairs(Call& call);

inline constexpr std::string_view kSignedOut = "signed_out";

}  // namespace kavrel::commands::pairs
