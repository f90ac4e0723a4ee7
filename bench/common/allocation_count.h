#pragma once
// Counts every operator new of the benchmark program that links
// bench/common/allocation_count.cpp (it replaces the global operators), so a
// benchmark of a real-time path can fail when that path allocated.

#include <cstdint>

namespace kavrel::bench {

// Allocations so far in the whole program.
std::uint64_t allocations() noexcept;

}  // namespace kavrel::bench
