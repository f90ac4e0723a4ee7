#pragma once
// The calling thread's last-error text: empty, or one library-owned C string
// that stays valid until the next call on the same thread sets or clears it.

#include <string_view>

namespace kavrel::capi {

// Stores `message` (NUL bytes become U+FFFD).
void set_last_error(std::string_view message) noexcept;
void clear_last_error() noexcept;
// The text, or null when the slot is empty.
const char* last_error() noexcept;

}  // namespace kavrel::capi
