/*
 * Turns a client identity into request headers, dropping a version or install id that fails the
 * byte check, while the distribution text comes from a fixed set and needs none.
 */
#include "core/http/api_headers.h"

#include <string>

#include "core/http/client_identity.h"

namespace kavrel::http {

bool is_valid_header_value(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

HeaderMap api_headers() { return headers_for(client_identity()); }

HeaderMap headers_for(const ClientIdentity& identity) {
  // The copy lets its strings be moved into the map although `identity` is const.
  ClientIdentity id = identity;
  HeaderMap out;
  if (is_valid_header_value(id.version)) out.emplace_back("X-Client-Version", std::move(id.version));
  out.emplace_back("X-Client-Distribution", std::string(distribution_text(id.distribution)));
  if (id.install_id && is_valid_header_value(*id.install_id))
    out.emplace_back("X-Install-Id", std::move(*id.install_id));
  return out;
}

}  // namespace kavrel::http
