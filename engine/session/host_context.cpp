#include "engine/session/host_context.h"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::session {

namespace {

bool domain_part_ok(std::string_view part) {
  if (part.empty() || part.size() > 64) return false;
  for (std::size_t i = 0; i < part.size();) {
    auto ch = text::decode_utf8_at(part, i);
    if (!ch) return false;
    const char32_t cp = ch->code_point;
    const bool ok = cp == '_' || cp == '-' || cp == '.' || u_isalpha(static_cast<UChar32>(cp)) ||
                    u_isdigit(static_cast<UChar32>(cp));
    if (!ok) return false;
    i += ch->length;
  }
  return true;
}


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
  const std::string_view trimmed = text::trim_white_space(domain);
  const auto colon = trimmed.find(':');
  std::string_view category = trimmed;
  std::string_view context = "general";
  if (colon != std::string_view::npos) {
    category = text::trim_white_space(trimmed.substr(0, colon));
    context = text::trim_white_space(trimmed.substr(colon + 1));
  }
  if (!domain_part_ok(category) || !domain_part_ok(context)) {
    return std::unexpected(
        fmt::format("`{}` is not `category` or `category:context` (letters, digits, `_`, `-`, `.`)", trimmed));
  }
  return DomainParts{std::string(category), std::string(context)};
}

std::string asr_profile_for(const HostContext& context, bool game_named) {
  if (context.asr_profile) return *context.asr_profile;
  return game_named ? "gaming" : "meeting";
}

}  // namespace kavrel::session
