#pragma once
// A property the fuzz target asserts about its input: when it does not hold,
// the target says which and aborts, and libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kavrel::fuzz {

[[noreturn]] inline void property_failed(const char* what, std::string_view detail, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace kavrel::fuzz

// KAVREL_FUZZ_CHECK(condition) or KAVREL_FUZZ_CHECK(condition, detail text).
#define KAVREL_FUZZ_CHECK(cond, ...)                                                             \
  do {                                                                                           \
    if (!(cond)) ::kavrel::fuzz::property_failed(#cond, std::string_view{__VA_ARGS__}, __FILE__, __LINE__); \
  } while (0)
