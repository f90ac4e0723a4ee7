#pragma once
// IP and socket addresses as the resolver hands them to the HTTP client.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::dns {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes, in network order.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
  // The whole text must be one address in standard text form: dotted IPv4
  // without leading zeros, or IPv6 (compressed forms and embedded IPv4
  // allowed; no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);
  static std::optional<IpAddress> parse_v4(std::string_view text);
  static std::optional<IpAddress> parse_v6(std::string_view text);

  std::string to_string() const;  // "203.0.113.7", "2001:db8::1"
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  std::string to_string() const;  // "203.0.113.7:443", "[2001:db8::1]:443"
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

using AddressList = std::vector<SocketAddress>;

// True when an address from outside the machine's own DNS path may be used:
// public unicast only. IPv4: not 0/8, 10/8, 127/8, 224/3 and up, 100.64/10,
// 169.254/16, 172.16/12, 192.168/16. IPv6: an IPv4-mapped address is judged by
// its IPv4 part; anything else must lie in 2000::/3.
bool is_public_address(const IpAddress& ip) noexcept;

}  // namespace kavrel::dns
