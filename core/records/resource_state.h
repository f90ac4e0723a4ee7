#pragma once
// The byte-count texts shown next to resources and downloads. (The state of a
// resource and its display text are the contract's: core/contract/resource_records.h.)

#include <cstdint>
#include <string>

namespace kavrel::resource {

// "999 B", "1.5 KB", "1.0 MB", "5.0 GB": below 1000 the count itself, then
// KB, MB and GB (powers of 1000, as the units say) with one decimal.
std::string format_bytes(std::uint64_t bytes);

}  // namespace kavrel::resource
