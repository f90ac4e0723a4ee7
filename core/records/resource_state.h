#pragma once
// The install state of one resource, as far as its display needs it, and the
// byte-count texts shown next to downloads.

#include <cstdint>
#include <string>
#include <variant>

namespace kavrel::resource {

struct ResourceState {
  struct Unknown {};
  struct Available {};
  struct Pending {};
  struct Downloading {
    float progress = 0;  // 0..1
  };
  struct Verifying {
    float progress = 0;  // 0..1
  };
  struct Ready {};
  struct Outdated {};
  struct Error {
    std::string message;
  };
  using Value = std::variant<Unknown, Available, Pending, Downloading, Verifying, Ready, Outdated, Error>;

  Value value;

  ResourceState() = default;
  template <class S>
    requires std::is_constructible_v<Value, S&&>
  ResourceState(S&& state) : value(std::forward<S>(state)) {}
};

// "Unknown", "Available", "Queued", "Downloading 42%", "Verifying 100%",
// "Ready", "Update available", "Error: <message>". The percentage is the
// progress times 100 in single precision, without fractional digits.
std::string to_string(const ResourceState& state);

// "1023 B", "1.5 KB", "1.0 MB", "5.0 GB": below 1024 the count itself, then
// KB, MB and GB (powers of 1024) with one decimal.
std::string format_bytes(std::uint64_t bytes);

}  // namespace kavrel::resource
