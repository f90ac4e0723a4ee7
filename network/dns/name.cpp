#include "network/dns/name.h"

namespace kavrel::dns {
namespace {

bool is_label_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool valid_label(std::string_view label) noexcept {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!is_label_byte(c)) return false;
  return true;
}

}  // namespace

std::optional<std::string> normalize_dns_name(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_label(label)) return std::nullopt;  // also refuses non-ASCII bytes
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_within_domain(std::string_view host, std::string_view domain) {
  auto name = normalize_dns_name(host);
  if (!name || domain.empty()) return false;
  if (*name == domain) return true;
  return name->size() > domain.size() && name->ends_with(domain) &&
         (*name)[name->size() - domain.size() - 1] == '.';
}

}  // namespace kavrel::dns
