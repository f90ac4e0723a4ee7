// Small helpers of the sign-in tests: a user token with a chosen payload, and
// polling for a condition that background work makes true.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace kavrel::testing {

// "h.<payload>.s" whose middle part is `json` in unpadded URL-safe Base64.
inline std::string token_with_payload(const std::string& json) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : json) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  return "h." + out + ".s";
}

// A token whose subject is `sub`.
inline std::string user_token(const std::string& sub) { return token_with_payload(R"({"sub":")" + sub + R"("})"); }

// Polls `condition` until it holds (true) or a minute passes (false): a bound for a stuck test on a loaded
// machine, never a speed target.
template <class F>
bool eventually(F condition) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace kavrel::testing
