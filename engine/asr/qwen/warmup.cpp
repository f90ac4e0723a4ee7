/*
 * Runs the first decodes on a newly built backend and decides from them what the caller is told.
 * In hand-over mode a failed warm-up or check becomes an error; otherwise a failed warm-up is just
 * logged and the call still succeeds. Timings go into the shared runtime state after that
 * decision. An owed full-size warm-up is taken out of the same state and run separately.
 */
#include "engine/asr/qwen/warmup.h"

#include <chrono>
#include <string>

#include "core/log/log.h"
#include "engine/asr/qwen/decode_health.h"
#include "engine/asr/qwen/handover.h"
#include "engine/asr/qwen/qwen_runtime.h"

namespace kavrel::asr::qwen::loader {

namespace {

using Clock = MonoClock;

std::string stages_of(const QwenTranscript& t) {
  return t.stages ? decode_health::stage_text(*t.stages) : std::string("none");
}

// Sets the encoder's warming mode for the ladder and clears it whatever the ladder's outcome.
struct Warming {
  // May be null, in which case both the constructor and the destructor do nothing.
  HandoverEncoder* encoder;
  explicit Warming(HandoverEncoder* e) : encoder(e) {
    if (encoder) encoder->set_warming(true);
  }
  ~Warming() {
    if (encoder) encoder->set_warming(false);
  }
  Warming(const Warming&) = delete;
  Warming& operator=(const Warming&) = delete;
};

}  // namespace

std::expected<void, QwenError> warm_up_and_check(QwenRuntimeState& state, std::uint64_t generation,
                                                 QwenBackend& backend, bool handover, bool llama,
                                                 HandoverEncoder* encoder) {
  if (generation != state.generation()) return {};
  const auto t0 = Clock::now();
  const bool accel = backend.fully_accelerated();

  const auto warm_start = Clock::now();
  // The lambda bounds the lifetime of Warming: the mode is switched off when the ladder returns,
  // so the check decode below runs with it already cleared.
  DecodeResult warm = [&] {
    if (handover && llama) {
      Warming warming(encoder);
      return decode_health::warm_ladder(backend);
    }
    return decode_health::check_decode(backend, accel);
  }();
  const std::uint64_t warm_ms = whole_ms_since(warm_start);

  if (handover) {
    std::optional<std::string> reason;
    if (!warm) {
      reason = "warm-up decode failed (" + warm.error().fmt() + ")";
    } else {
      // With an encoder present the long check is left out, even for an accelerated backend;
      // without one, either llama or full acceleration asks for it.
      const bool long_check = encoder == nullptr && (llama || accel);
      reason = decode_health::check_decode_verdict(backend, long_check);
    }
    if (reason) {
      log::warn("[ASR] Qwen3-ASR local decoder not ready ({}); the cloud keeps serving", *reason);
      return std::unexpected(QwenError::not_ready("local decoder failed its readiness check: " + *reason));
    }
  }

  if (!warm) {
    log::warn("[ASR] Qwen3-ASR warm-up decode failed ({}); publishing anyway", warm.error().fmt());
  } else {
    log::info("[ASR] Qwen3-ASR warm-up decode in {} ms (stages: {})", warm_ms, stages_of(*warm));
    // Reached after the hand-over verdict, so a rejected backend leaves no trace here. The record
    // holds warm_ms, measured before the check decode, and its stages stay empty when the
    // transcript has none.
    state.note_decode_end(Clock::now());
    WarmupRecord record;
    record.total_ms = warm_ms;
    if (const auto& s = warm->stages) record.stages = WarmupRecord::Stages{s->encode_ms, s->prefill_ms, s->generate_ms};
    state.set_warmup(record);
  }

  if (handover) {
    log::info("[ASR] Qwen3-ASR local decoder ready for the handover in {} ms (warm-up and check decode)", whole_ms_since(t0));
  }
  return {};
}

void full_size_warmup(QwenRuntimeState& state) {
  // The locked pointer keeps the backend alive through the decode, even if its other owners let go
  // meanwhile.
  std::shared_ptr<QwenBackend> backend = state.take_deferred_warmup().lock();
  if (!backend) return;
  const auto start = Clock::now();
  DecodeResult result = [&] {
    const auto signal = decode_health::test_signal(decode_health::kLongCheckSamples);
    return backend->decode(signal, decode_health::kSampleRate, std::nullopt);
  }();
  if (!result) {
    log::warn("[ASR] Qwen3-ASR full-size warm-up failed ({})", result.error().fmt());
  } else {
    log::info("[ASR] Qwen3-ASR full-size warm-up before voice output in {} ms (stages: {})", whole_ms_since(start),
              stages_of(*result));
  }
}

}  // namespace kavrel::asr::qwen::loader
