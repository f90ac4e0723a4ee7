#pragma once
// Naming the calling thread. Linux keeps at most 15 bytes of a thread's name; longer names are cut
// here on purpose, never in the middle of a UTF-8 sequence, so every thread we start carries a
// predictable name.

#include <string>
#include <string_view>

namespace kavrel::runtime {

inline constexpr std::size_t kMaxThreadNameBytes = 15;

// The longest prefix of `name` that fits the kernel's limit, ends on a UTF-8 character boundary and
// stops before any NUL byte.
std::string fit_thread_name(std::string_view name);

// Names the calling thread with fit_thread_name(name). Returns the name that was applied.
std::string set_current_thread_name(std::string_view name);

// The calling thread's name as the system reports it (empty if it cannot be read).
std::string current_thread_name();

}  // namespace kavrel::runtime
