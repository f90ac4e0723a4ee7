#include "network/dns/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace kavrel::dns {

IpAddress IpAddress::v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

namespace {

// inet_pton of one family. It wants a terminated string; texts longer than the
// family's longest address cannot be one.
std::optional<IpAddress> parse_family(std::string_view text, int family) {
  constexpr std::size_t kLongest = 45;  // INET6_ADDRSTRLEN - 1; IPv4 texts are shorter
  if (text.empty() || text.size() > (family == AF_INET ? 15 : kLongest)) return std::nullopt;
  char buf[kLongest + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress ip;
  ip.v6 = family == AF_INET6;
  if (inet_pton(family, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse_v4(std::string_view text) { return parse_family(text, AF_INET); }

std::optional<IpAddress> IpAddress::parse_v6(std::string_view text) { return parse_family(text, AF_INET6); }

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v4 = parse_v4(text)) return v4;
  return parse_v6(text);
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  std::string host = ip.to_string();
  if (ip.v6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

namespace {

bool is_public_v4(const std::uint8_t* b) noexcept {
  const std::uint8_t a = b[0];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && (b[1] & 0xC0) == 64) return false;   // 100.64.0.0/10
  if (a == 169 && b[1] == 254) return false;           // 169.254.0.0/16
  if (a == 172 && (b[1] & 0xF0) == 16) return false;   // 172.16.0.0/12
  if (a == 192 && b[1] == 168) return false;           // 192.168.0.0/16
  return true;
}

}  // namespace

bool is_public_address(const IpAddress& ip) noexcept {
  if (!ip.v6) return is_public_v4(ip.bytes.data());
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip.bytes.data(), kMappedPrefix, 12) == 0) return is_public_v4(ip.bytes.data() + 12);
  return (ip.bytes[0] & 0xE0) == 0x20;  // 2000::/3
}

}  // namespace kavrel::dns
