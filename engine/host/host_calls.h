#pragma once
// The JSON requests of the host calls that hand data to the host: a frame
// capture request and an OCR sample report (declared in the contract, named
// here), a finished utterance's audio and a chunk of synthesized speech. Any
// byte payload (pixels, audio) travels beside the JSON through
// HostHooks::call. Each to_json builds a JSON value, so the keys reach the
// host in byte order. None of them fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/auto_ocr.h"
#include "core/contract/enums.h"
#include "core/contract/ocr_records.h"
#include "core/json/io.h"
#include "core/json/value_fwd.h"
#include "core/records/screen_rect.h"

namespace kavrel::host {

// The OCR host-call records are the contract's (core/contract/auto_ocr.h).
using CaptureSource = ops::CaptureSourceKind;
using ops::CaptureMargin;
using ops::CapturePurpose;
using ops::CaptureRequest;
using ops::OcrSample;
using LineFate = ops::DropReason;
using TrackedLine = ops::records::TrackedLine;

// "utterance_host.audio": a finished utterance's 16 kHz signed 16-bit audio.
struct UtteranceAudio {
  std::string utterance_id;
  std::uint32_t stream_id = 0;
  std::string source;
  std::uint32_t sample_rate = 16000;
  std::string format = "s16le";
  std::uint64_t samples = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;

  // The request for `audio_bytes` bytes of audio (samples = bytes / 2).
  static UtteranceAudio of(std::string utterance_id, std::uint32_t stream_id, std::string source,
                           std::size_t audio_bytes, std::uint64_t start_ms, std::uint64_t end_ms);
  json::Value to_json() const;
};

// "session" for speech of the session's own results, "request" for a
// synthesis request.
enum class ChunkOrigin { Session, Request };

// "tts_host.audio": one chunk of synthesized mono 32-bit float speech.
struct TtsChunk {
  std::string id;
  std::uint32_t seq = 0;
  std::uint64_t epoch = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 1;
  std::string format = "f32le";
  std::uint64_t samples = 0;
  std::uint32_t piece = 0;
  bool last_in_piece = false;
  bool last = false;
  ChunkOrigin origin = ChunkOrigin::Request;
  std::optional<std::string> utterance_id;  // left out when unknown
  std::optional<std::uint32_t> seg_id;      // left out when unknown

  json::Value to_json() const;
};

}  // namespace kavrel::host

KAVREL_JSON_DECLARE(kavrel::host::UtteranceAudio);
KAVREL_JSON_DECLARE(kavrel::host::ChunkOrigin);
KAVREL_JSON_DECLARE(kavrel::host::TtsChunk);
