#include "core/app/privacy.h"

#include <cstddef>

#include "core/text/utf8.h"

namespace kavrel::privacy {

std::string mask_email(std::string_view email) {
  const std::size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return "***";
  // The first character whole; a malformed first byte stands alone.
  std::size_t first = 1;
  if (static_cast<unsigned char>(email[0]) >= 0x80) {
    if (auto c = text::decode_utf8_at(email, 0)) first = c->length;
  }
  if (first > at) first = at;
  std::string out(email.substr(0, first));
  out.append("***@");
  out.append(email.substr(at + 1));
  return out;
}

}  // namespace kavrel::privacy
