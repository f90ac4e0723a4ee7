#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "network/dns/doh.h"
#include "network/dns/lookup.h"

namespace kavrel::dns {

NetworkLookup::NetworkLookup() : settings_(default_doh_settings()) {}
NetworkLookup::NetworkLookup(DohSettings settings) : settings_(std::move(settings)) {}

LookupResult NetworkLookup::system(const std::string& host, std::stop_token) const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(LookupError::other(std::move(text)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  AddressList out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    SocketAddress a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(a.ip.bytes.data(), &sin->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.ip.v6 = true;
      std::memcpy(a.ip.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

LookupResult NetworkLookup::fallback(const std::string& host, std::stop_token stop) const {
  return doh_lookup(settings_, host, std::move(stop));
}

}  // namespace kavrel::dns
