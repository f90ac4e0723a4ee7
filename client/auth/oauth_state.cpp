#include "client/auth/oauth_state.h"

#include <array>
#include <mutex>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace kavrel::client::oauth_state {

namespace {

struct Pending {
  std::string value;
  std::chrono::steady_clock::time_point created;
};

struct Slot {
  std::mutex mutex;
  std::optional<Pending> pending;
  Clock clock;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::chrono::steady_clock::time_point now_locked(Slot& s) {
  return s.clock ? s.clock() : std::chrono::steady_clock::now();
}

}  // namespace

std::string begin() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.pending = Pending{text, now_locked(s)};
  return text;
}

bool take_valid(std::string_view presented) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.pending) return false;
  if (now_locked(s) - s.pending->created >= kLifetime) {
    s.pending.reset();
    return false;
  }
  const std::string& want = s.pending->value;
  bool same = !presented.empty() && presented.size() == want.size() &&
              CRYPTO_memcmp(presented.data(), want.data(), want.size()) == 0;
  if (!same) return false;
  s.pending.reset();
  return true;
}

void set_clock_for_tests(Clock clock) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
}

void set_pending_for_tests(std::string state) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.pending = Pending{std::move(state), now_locked(s)};
}

void clear_for_tests() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.pending.reset();
}

}  // namespace kavrel::client::oauth_state
