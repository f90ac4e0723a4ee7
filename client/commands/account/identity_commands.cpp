#include "client/commands/account/identity_commands.h"

#include <utility>

#include "client/auth/account_links.h"
#include "client/auth/token_manager.h"
#include "client/commands/account/auth_commands.h"
#include "core/log/log.h"

namespace kavrel::commands::steam_auth {

namespace {

using client::auth::LinkProvider;
using Context = std::shared_ptr<const auth::AuthContext>;

std::expected<Context, std::string> account(const Call& call) {
  auto ctx = auth::current_context();
  if (!ctx || !ctx->tokens) return std::unexpected(not_available_text(call.command(), "account and sign-in"));
  return ctx;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// A required ticket argument that is not blank.
std::expected<std::string, std::string> ticket_arg(const Call& call) {
  auto ticket = call.arg<std::string>("linkTicket");
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  if (is_blank(*ticket)) return std::unexpected(std::string("linkTicket must not be empty"));
  return std::move(*ticket);
}

boost::asio::awaitable<Outcome> link(Call& call, LinkProvider provider, std::string ticket) {
  auto ctx = account(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto linking = client::auth::link_identity((*ctx)->tokens, provider, std::move(ticket));
  auto linked = co_await std::move(linking);
  if (!linked) co_return std::unexpected(linked.error().display());
  co_return reply_null();
}

boost::asio::awaitable<Outcome> unlink(Call& call, LinkProvider provider) {
  auto ctx = account(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto unlinking = client::auth::unlink_identity((*ctx)->tokens, provider);
  auto unlinked = co_await std::move(unlinking);
  if (!unlinked) co_return std::unexpected(unlinked.error().display());
  co_return reply_null();
}

}  // namespace

boost::asio::awaitable<Outcome> steam_auth_status(Call&) { co_return std::string(R"({"available":false})"); }

boost::asio::awaitable<Outcome> steam_get_web_auth_ticket(Call&) {
  co_return std::unexpected(std::string(kSteamClientUnavailable));
}

boost::asio::awaitable<Outcome> steam_session_login(Call&) {
  co_return std::unexpected(std::string(kSteamClientUnavailable));
}

boost::asio::awaitable<Outcome> steam_register_account(Call& call) {
  auto ticket = ticket_arg(call);
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  auto ctx = account(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto registering = client::auth::register_steam_account((*ctx)->tokens, std::move(*ticket));
  auto session = co_await std::move(registering);
  if (!session) co_return std::unexpected(session.error().display());
  if ((*ctx)->follow_ups.auth_succeeded) (*ctx)->follow_ups.auth_succeeded("signup", "steam");
  auto finishing = auth::finish_handed_over_sign_in(*ctx, std::move(*session));
  std::string user = co_await std::move(finishing);
  co_return user;
}

boost::asio::awaitable<Outcome> steam_link_account(Call& call) {
  auto ticket = call.optional_arg<std::string>("linkTicket");
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  // Without a browser ticket the link would take the local Steam client's session.
  if (!*ticket || is_blank(**ticket)) co_return std::unexpected(std::string(kSteamClientUnavailable));
  auto linking = link(call, LinkProvider::Steam, std::move(**ticket));
  auto outcome = co_await std::move(linking);
  co_return outcome;
}

boost::asio::awaitable<Outcome> steam_unlink_account(Call& call) {
  auto unlinking = unlink(call, LinkProvider::Steam);
  auto outcome = co_await std::move(unlinking);
  co_return outcome;
}

boost::asio::awaitable<Outcome> cloud_link_google(Call& call) {
  auto ticket = ticket_arg(call);
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  auto linking = link(call, LinkProvider::Google, std::move(*ticket));
  auto outcome = co_await std::move(linking);
  co_return outcome;
}

boost::asio::awaitable<Outcome> cloud_unlink_google(Call& call) {
  auto unlinking = unlink(call, LinkProvider::Google);
  auto outcome = co_await std::move(unlinking);
  co_return outcome;
}

boost::asio::awaitable<Outcome> cloud_get_identities(Call& call) {
  auto ctx = account(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto fetching = client::auth::fetch_identities((*ctx)->tokens);
  auto identities = co_await std::move(fetching);
  if (!identities) co_return std::unexpected(identities.error().display());
  auto text = json::dump(*identities);
  if (!text) co_return std::unexpected(text.error().text());
  co_return std::move(*text);
}

boost::asio::awaitable<Outcome> cloud_auth_capabilities(Call& call) {
  auto ctx = account(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto fetching = client::auth::fetch_auth_capabilities((*ctx)->tokens);
  auto capabilities = co_await std::move(fetching);
  if (!capabilities) co_return std::unexpected(capabilities.error().display());
  auto text = json::to_text(*capabilities);
  if (!text) co_return std::unexpected(text.error().text());
  co_return std::move(*text);
}

boost::asio::awaitable<Outcome> cloud_add_email(Call& call) {
  auto email = call.arg<std::string>("email");
  if (!email) co_return std::unexpected(std::move(email.error()));
  if (auto message = auth::validate_email(*email)) co_return std::unexpected(std::move(*message));
  auto ctx = account(call);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto adding = client::auth::add_email((*ctx)->tokens, std::move(*email));
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(added.error().display());
  co_return reply_null();
}

}  // namespace kavrel::commands::steam_auth
