#pragma once
// The dot product of the matcher's hot loop, sixteen then four floats at a
// time in SSE-width vectors (GCC vector extensions), then one at a time.

#include <cstddef>
#include <cstring>

namespace kavrel::npc {

using Float4 = float __attribute__((vector_size(16)));

inline Float4 load_float4(const float* p) noexcept {
  Float4 v;
  std::memcpy(&v, p, sizeof v);  // unaligned load
  return v;
}

inline float dot_product(const float* a, const float* b, std::size_t n) noexcept {
  Float4 s0{};
  Float4 s1{};
  Float4 s2{};
  Float4 s3{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += load_float4(a + i) * load_float4(b + i);
    s1 += load_float4(a + i + 4) * load_float4(b + i + 4);
    s2 += load_float4(a + i + 8) * load_float4(b + i + 8);
    s3 += load_float4(a + i + 12) * load_float4(b + i + 12);
  }
  for (; i + 4 <= n; i += 4) {
    s0 += load_float4(a + i) * load_float4(b + i);
  }
  const Float4 s = (s0 + s1) + (s2 + s3);
  float sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace kavrel::npc
