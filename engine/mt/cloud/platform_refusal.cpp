/*
 * Turns a refused answer into a code, an error and a rule for later requests, and remembers at
 * most one such refusal. The steps build on each other: refusal_code reads the body,
 * classify_refusal picks the disposition and duration from the status, and record stores them. A
 * later check answers from that entry until its time is up or, for a token-bound one, until
 * another token appears. The entry is guarded by a mutex, and a new one replaces the old.
 */
#include "engine/mt/cloud/platform_refusal.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "engine/host/time_source.h"

namespace kavrel::mt::cloud {

namespace {

// b must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

// Feeds the data in as little-endian 64-bit words, built byte by byte so that the result doesn't
// depend on the machine's byte order or on alignment.
std::uint64_t siphash13_zero_key(std::string_view data) {
  SipState s;  // the key is all zero, so the initial state is the constants themselves
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + static_cast<std::size_t>(k)];
    s.compress(m);
  }
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. With 11 bytes, one full word is compressed first, then bytes 8 to 10 fill bits 0 to 23
  // and 11 fills bits 56 to 63.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
  s.compress(last);
  s.v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t token_fingerprint(std::string_view token) {
  std::string bytes(token);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash13_zero_key(bytes);
}

std::string refusal_code(int status, std::string_view body) {
  // With exceptions turned off, a malformed body gives a discarded value and ends in the fallback,
  // such as "http_502".
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto e = doc.find("error");
    if (e != doc.end() && e->is_object()) {
      auto c = e->find("code");
      if (c != e->end() && c->is_string()) {
        const auto& code = c->get_ref<const std::string&>();
        if (!code.empty() && code.size() <= 64) return code;
      }
    }
  }
  return "http_" + std::to_string(status);
}

RefusalVerdict classify_refusal(int status, const std::string& code, std::optional<std::uint64_t> retry_after) {
  // A given wait is held within 1 to 3600 s: 0 becomes 1 and 86400 becomes 3600. Without one, 429
  // falls back to 60 s and 503 to 10 s.
  const std::uint64_t ra = std::clamp<std::uint64_t>(retry_after.value_or(0), 1, 3600);
  const auto st = static_cast<std::uint16_t>(status);
  using D = RefusalDisposition;
  switch (status) {
    case 401:
    case 410: return {CloudMtError::refused(code, st), D::TokenRejected, {}};
    case 402: return {CloudMtError::refused(code, st), D::Account, {}};
    case 403: return {CloudMtError::refused(code, st), D::TokenBound, {}};
    case 404: return {CloudMtError::refused(code, st), D::TimeBound, std::chrono::seconds(3600)};
    case 429: {
      const std::uint64_t s = retry_after ? ra : 60;
      return {CloudMtError::rate_limited(s), D::TimeBound, std::chrono::seconds(s)};
    }
    case 503: return {CloudMtError::refused(code, st), D::TimeBound, std::chrono::seconds(retry_after ? ra : 10)};
    default:
      return {CloudMtError(CloudMtError::Kind::ApiError, std::to_string(status) + ": " + code), D::None, {}};
  }
}

PlatformRefusal::PlatformRefusal(std::shared_ptr<host::TimeSource> time) : time_(std::move(time)) {}

std::shared_ptr<PlatformRefusal> PlatformRefusal::global() {
  static const auto record = std::make_shared<PlatformRefusal>(host::system_time());
  return record;
}

std::optional<CloudMtError> PlatformRefusal::check(std::string_view token) {
  const auto now = time_->monotonic();
  std::lock_guard lock(m_);
  if (!entry_) return std::nullopt;
  // A time-bound entry holds for whichever token is asked about; its fingerprint is not looked at.
  if (entry_->until) {
    if (now >= *entry_->until) {
      entry_.reset();
      return std::nullopt;
    }
    if (entry_->status == 429) {
      // The remaining time is rounded down but reported as at least 1: 59.9 s left gives 59, 0.4 s
      // gives 1.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*entry_->until - now).count();
      return CloudMtError::rate_limited(static_cast<std::uint64_t>(std::max<std::int64_t>(1, left)));
    }
    return CloudMtError::refused(entry_->code, entry_->status);
  }
  // Another token drops the entry for good, so going back to the refused token sends a request
  // again.
  if (token_fingerprint(token) != entry_->fingerprint) {
    entry_.reset();
    return std::nullopt;
  }
  return CloudMtError::refused(entry_->code, entry_->status);
}

void PlatformRefusal::record(int status, const std::string& code, RefusalDisposition disposition,
                             std::chrono::seconds duration, std::string_view token) {
  const auto now = time_->monotonic();
  std::lock_guard lock(m_);
  // The other dispositions store nothing and leave an existing entry in place.
  if (disposition == RefusalDisposition::TimeBound) {
    entry_ = Entry{static_cast<std::uint16_t>(status), code, now + duration, 0};
  } else if (disposition == RefusalDisposition::TokenBound) {
    entry_ = Entry{static_cast<std::uint16_t>(status), code, std::nullopt, token_fingerprint(token)};
  }
}

void PlatformRefusal::clear() {
  std::lock_guard lock(m_);
  entry_.reset();
}

}  // namespace kavrel::mt::cloud
