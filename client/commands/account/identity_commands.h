#pragma once
// The account commands of the identities linked to the account (Google,
// Steam), the sign-in methods on offer, adding an e-mail address, and the
// Steam commands. They reach the account through the account commands'
// context (auth_commands.h); a link ticket is never logged or shown.
//
// No Steam client runs beside this application on this platform, so what
// needs one (its status, its web ticket, the sign-in by its session, a link
// without a browser ticket) answers that it is not available; linking,
// unlinking and registering through the browser flow's ticket work.

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands::steam_auth {

// The error of what needs the local Steam client.
inline constexpr const char* kSteamClientUnavailable = "the Steam client is not available on this platform";

// "steam_auth_status": {"available": false}.
boost::asio::awaitable<Outcome> steam_auth_status(Call& call);
// "steam_get_web_auth_ticket", "steam_session_login": kSteamClientUnavailable.
boost::asio::awaitable<Outcome> steam_get_web_auth_ticket(Call& call);
boost::asio::awaitable<Outcome> steam_session_login(Call& call);
// "steam_register_account" {linkTicket}: a new account for the unbound Steam
// identity, signed in; the session's webview form.
boost::asio::awaitable<Outcome> steam_register_account(Call& call);
// "steam_link_account" {linkTicket?}: null. Without a ticket: kSteamClientUnavailable.
boost::asio::awaitable<Outcome> steam_link_account(Call& call);
// "steam_unlink_account", "cloud_unlink_google": null.
boost::asio::awaitable<Outcome> steam_unlink_account(Call& call);
boost::asio::awaitable<Outcome> cloud_unlink_google(Call& call);
// "cloud_link_google" {linkTicket}: null.
boost::asio::awaitable<Outcome> cloud_link_google(Call& call);
// "cloud_get_identities": the service's identities reply as it is.
boost::asio::awaitable<Outcome> cloud_get_identities(Call& call);
// "cloud_auth_capabilities": {"google", "steam"}.
boost::asio::awaitable<Outcome> cloud_auth_capabilities(Call& call);
// "cloud_add_email" {email}: null; the address is checked before anything is sent.
boost::asio::awaitable<Outcome> cloud_add_email(Call& call);

}  // namespace kavrel::commands::steam_auth
