#include "engine/game/game_domain.h"

#include <unicode/uchar.h>

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::game {

namespace {

bool letter_or_digit(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
           cp == '-' || cp == '.';
  }
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = U_GET_GC_MASK(c);
  return (category & U_GC_N_MASK) != 0;
}

bool part_ok(std::string_view part) {
  if (part.empty() || part.size() > 64) return false;
  for (std::size_t i = 0; i < part.size();) {
    const auto ch = text::decode_utf8_at(part, i);
    if (!ch || !letter_or_digit(ch->code_point)) return false;
    i += ch->length;
  }
  return true;
}

}  // namespace

std::expected<TranslationDomain, std::string> split_domain(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  std::string_view category = trimmed;
  std::string_view context = "general";
  if (const auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    category = text::trim_white_space(trimmed.substr(0, colon));
    context = text::trim_white_space(trimmed.substr(colon + 1));
  }
  if (!part_ok(category) || !part_ok(context)) return std::unexpected(std::string(trimmed));
  return TranslationDomain{std::string(category), std::string(context)};
}

std::expected<TranslationDomain, std::string> TranslationDomain::parse(std::string_view text) {
  auto domain = split_domain(text);
  if (!domain) {
    return std::unexpected("domain `" + domain.error() +
                           "` is not `category` or `category:context` (letters, digits, `_`, `-`, `.`)");
  }
  return domain;
}

std::string TranslationDomain::fmt() const { return category + ":" + context; }

std::optional<TranslationDomain> domain_for(const std::optional<std::string>& explicit_domain,
                                            const std::optional<std::string>& game_id) {
  if (explicit_domain) {
    auto domain = TranslationDomain::parse(*explicit_domain);
    if (!domain) return std::nullopt;
    return std::move(*domain);
  }
  if (game_id) return TranslationDomain{"gaming", *game_id};
  return std::nullopt;
}

std::string pipeline_profile(const std::optional<std::string>& choice, bool in_game) {
  if (choice) return *choice;
  return in_game ? "gaming" : "meeting";
}

void GamingModeObservers::add(GamingModeObserver observer) {
  auto shared = std::make_shared<const GamingModeObserver>(std::move(observer));
  std::unique_lock w(lock_);
  list_.push_back(std::move(shared));
}

std::vector<std::shared_ptr<const GamingModeObserver>> GamingModeObservers::snapshot() const {
  std::shared_lock r(lock_);
  return list_;
}

void GamingModeObservers::notify(bool gaming_on) const {
  for (const auto& observer : snapshot())
    if (*observer) (*observer)(gaming_on);
}

}  // namespace kavrel::game
