#pragma once
// Random version-4 UUIDs in their 36-character hyphenated lower-case form.

#include <array>
#include <optional>
#include <string>

namespace kavrel::text {

// The UUID text of 16 bytes, with the version (4) and variant bits set.
std::string uuid_v4_text(std::array<unsigned char, 16> bytes);

// A new UUID from the system's random source; none when the source fails.
std::optional<std::string> random_uuid_v4();

}  // namespace kavrel::text
