#include "network/detail/curl.h"

#include <openssl/crypto.h>

#include <mutex>

namespace kavrel::network::detail {

bool curl_ready() noexcept {
  static const bool ready = [] {
    // Name lookups run on threads that live until the process ends, so a transfer can still be in
    // TLS while the process exits. OpenSSL's own exit-time clean-up would free its state under that
    // transfer; without it the state simply ends with the process. This only takes effect when
    // nothing in the process started OpenSSL earlier.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ready;
}

bool slist_append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string resolve_entry(std::string_view host, std::uint16_t port, const dns::AddressList& addresses) {
  std::string out(host);
  out += ':';
  out += std::to_string(port);
  out += ':';
  bool first = true;
  for (const auto& a : addresses) {
    if (!first) out += ',';
    first = false;
    if (a.ip.v6) {
      out += '[' + a.ip.to_string() + ']';
    } else {
      out += a.ip.to_string();
    }
  }
  return out;
}

std::size_t CappedBody::append(const char* data, std::size_t n) noexcept {
  if (n > limit - text.size()) {
    too_large = true;
    return 0;
  }
  try {
    text.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

size_t CappedBody::write(char* data, size_t size, size_t count, void* self) noexcept {
  return static_cast<CappedBody*>(self)->append(data, size * count);
}

size_t HeaderCollector::callback(char* data, size_t size, size_t count, void* self) noexcept {
  auto* c = static_cast<HeaderCollector*>(self);
  std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      c->headers.clear();  // a new answer begins (after a 1xx or a proxy's CONNECT answer)
      return size * count;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * count;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    c->headers.emplace_back(std::string(name), std::string(value));
  } catch (...) {
    return 0;  // out of memory: abort the transfer
  }
  return size * count;
}

std::string describe(CURLcode code, const char* error_buffer) {
  std::string out = curl_easy_strerror(code);
  if (error_buffer && *error_buffer) {
    out += ": ";
    out += error_buffer;
  }
  return out;
}

}  // namespace kavrel::network::detail
