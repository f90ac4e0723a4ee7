#pragma once
// The recognition text helpers' name for the shared SipHash of core/text.

#include "core/text/siphash.h"

namespace kavrel::asr::text {
using kavrel::text::SipHasher;
}  // namespace kavrel::asr::text
