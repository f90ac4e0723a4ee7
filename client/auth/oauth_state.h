#pragma once
// The pending browser sign-in: one random nonce created when a sign-in starts
// in the browser, valid for 600 s, consumed by the first callback presenting it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kavrel::client::oauth_state {

inline constexpr std::chrono::seconds kLifetime{600};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Creates a new pending state (replacing any earlier one) and returns it:
// 32 random bytes as lowercase hex.
std::string begin();
// True when `presented` is non-empty, equals the pending state and that state
// is younger than 600 s; the state is then consumed. A state 600 s old or
// older is discarded whatever was presented; a wrong text leaves a younger
// state in place.
bool take_valid(std::string_view presented);

// For tests: a fake clock (empty restores the steady clock) and a fixed state.
void set_clock_for_tests(Clock clock);
void set_pending_for_tests(std::string state);
void clear_for_tests();

}  // namespace kavrel::client::oauth_state
