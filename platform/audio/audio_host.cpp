/*
 * Two pure lookups over SampleFormat, one for its short name and one for its sample size, each
 * with a fallback for values outside the enumeration.
 */
#include "platform/audio/audio_host.h"

namespace kavrel::platform::audio {

std::string_view format_name(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

// Multiply by channels and frames for a block's size: 480 stereo frames of I24 take 480 × 2 × 3 =
// 2880 bytes.
std::size_t format_bytes(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24: return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  // Reached only by a value cast from outside the enumeration; being nonzero, it can still be
  // divided by.
  return 4;
}

}  // namespace kavrel::platform::audio
