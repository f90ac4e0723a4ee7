#pragma once
// 64-bit hashes of texts: SipHash-1-3 over the text's UTF-8 bytes.

#include <cstdint>
#include <string_view>

namespace kavrel::mt {

// SipHash-1-3 of `bytes` under the key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

// The key the router recognises a repeated text by: SipHash-1-3 with a zero
// key over the text's bytes followed by one byte 0xFF. The same in every
// process and on every run.
std::uint64_t text_cache_key(std::string_view text) noexcept;

}  // namespace kavrel::mt
