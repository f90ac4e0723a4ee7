/*
 * Turns what the host sends into session values: blank texts become absent, a domain string is
 * split and checked by the game module, and a recognition profile is chosen by whether a game is
 * named.
 */
#include "engine/session/host_context.h"

#include <fmt/format.h>

#include "core/text/white_space.h"
#include "engine/game/game_domain.h"

namespace kavrel::session {

namespace {

// Trims only to test for content; a text that passes is returned as given, with any surrounding
// white space still on it.
std::optional<std::string> meaningful_text(const std::optional<std::string>& text) {
  if (!text || text::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<GameContext> game_context(const ops::records::SetGameArgs& args) {
  if (!args.id) return std::nullopt;
  return GameContext{*args.id, meaningful_text(args.exe), meaningful_text(args.display_name), args.pid,
                     args.gaming, args.manual};
}

std::expected<DomainParts, std::string> parse_domain(std::string_view domain) {
  auto parts = game::split_domain(domain);
  if (!parts) {
    return std::unexpected(
        fmt::format("`{}` is not `category` or `category:context` (letters, digits, `_`, `-`, `.`)", parts.error()));
  }
  return DomainParts{std::move(parts->category), std::move(parts->context)};
}

std::string asr_profile_for(const HostContext& context, bool game_named) {
  return game::pipeline_profile(context.asr_profile, game_named);
}

}  // namespace kavrel::session
