#include "engine/auth/credential.h"

#include <nlohmann/json.hpp>

#include "core/text/base64.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

#ifndef KAVREL_SECRET_KEY_PREFIX
#define KAVREL_SECRET_KEY_PREFIX "ksk_"
#endif

namespace kavrel::auth {

namespace {

bool is_trimmed_char(char32_t cp) noexcept {
  return cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || text::is_white_space(cp) || (cp >= 0x200B && cp <= 0x200D) ||
         cp == 0xFEFF;
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view kind_word(CredentialKind kind) noexcept {
  return kind == CredentialKind::ApiKey ? "api_key" : "oauth";
}

std::optional<CredentialKind> kind_from_word(std::string_view word) noexcept {
  if (word == "api_key") return CredentialKind::ApiKey;
  if (word == "oauth") return CredentialKind::OAuth;
  return std::nullopt;
}

std::string_view trim_credential(std::string_view text) noexcept {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto ch = text::decode_utf8_at(text, i);
    const std::size_t len = ch ? ch->length : 1;
    if (!ch || !is_trimmed_char(ch->code_point)) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string_view refusal_code(CredentialRefusal refusal) noexcept {
  switch (refusal) {
    case CredentialRefusal::SecretKey: return "secret_key";
    case CredentialRefusal::Empty: return "empty";
    case CredentialRefusal::TooLong: return "too_long";
    case CredentialRefusal::Malformed: return "malformed";
  }
  return "malformed";
}

std::string_view refusal_text(CredentialRefusal refusal) noexcept {
  switch (refusal) {
    case CredentialRefusal::SecretKey:
      return "a secret key must not be given to an application: use a publishable key, or a session token your "
             "server obtained with the secret key";
    case CredentialRefusal::Empty: return "the credential is empty";
    case CredentialRefusal::TooLong: return "the credential is too long";
    case CredentialRefusal::Malformed: return "the credential has characters no key or token contains";
  }
  return "the credential has characters no key or token contains";
}

std::string_view secret_key_prefix() noexcept { return KAVREL_SECRET_KEY_PREFIX; }

std::optional<CredentialRefusal> check_credential(std::string_view text, CredentialKind) noexcept {
  const std::string_view value = trim_credential(text);
  if (value.empty()) return CredentialRefusal::Empty;
  if (value.size() > kMaxCredentialBytes) return CredentialRefusal::TooLong;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return CredentialRefusal::Malformed;
  }
  const std::string_view prefix = secret_key_prefix();
  if (value.size() >= prefix.size()) {
    bool same = true;
    for (std::size_t i = 0; i < prefix.size(); ++i) same = same && ascii_lower(value[i]) == ascii_lower(prefix[i]);
    if (same) return CredentialRefusal::SecretKey;
  }
  return std::nullopt;
}

std::optional<std::string> token_subject(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view part = token.substr(first + 1);
  part = part.substr(0, part.find('.'));
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  auto decoded = text::decode_base64(part, text::Base64Alphabet::url_safe);
  if (!decoded) return std::nullopt;
  auto doc = nlohmann::json::parse(*decoded, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto sub = doc.find("sub");
  if (sub == doc.end()) return std::nullopt;
  if (sub->is_string()) {
    auto s = sub->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (sub->is_number()) return sub->dump();
  return std::nullopt;
}

}  // namespace kavrel::auth
