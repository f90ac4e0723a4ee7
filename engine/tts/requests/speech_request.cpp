/*
 * Runs one request piece by piece through a chain of sources: prepared audio first, then the cloud
 * voice if chosen, then the local engine, with a second path for local audio that hits its length
 * limit. Each source returns a Step that tells the loop in run whether to try the next source,
 * move to the next piece or end. The run's sample rate, sample total and chunk count are shared by
 * these steps, so the rate must be set before a chunk is delivered. Cancellation is polled between
 * and during pieces, and the synth helpers supply the length limits and retry seeds.
 */
#include "engine/tts/requests/speech_request.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log/log.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/synthesis/tempo.h"

namespace kavrel::tts::cosy::request {

std::optional<std::string_view> reason_text(TtsOutcome outcome) noexcept {
  switch (outcome) {
    case TtsOutcome::Cancelled: return "cancelled";
    case TtsOutcome::Runaway: return "runaway";
    case TtsOutcome::StoppedByHost: return "stopped_by_host";
    case TtsOutcome::Error: return "error";
    case TtsOutcome::Unavailable: return "unavailable";
    case TtsOutcome::Ok: return std::nullopt;
  }
  // Reached only by a value outside the enumerators, which then reads as having no reason text.
  return std::nullopt;
}

namespace {

// The next code point of UTF-8 text; a byte that starts no well-formed sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The caller must keep i below text.size(). The leading bits give the sequence length, and 0
  // marks a continuation or invalid lead byte.
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    // Only one byte is skipped, so a valid character right after a broken sequence is still read,
    // and a caller's loop keeps moving forward.
    ++i;
    return 0xFFFD;
  }
  // The shift leaves just the lead byte's payload bits. For E4 B8 AD the length is 3, the mask
  // 0x0F gives 4, and the two following bytes extend it to 0x138 and then 0x4E2D.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (next & 0x3F);
  }
  i += length;
  return c;
}

bool wide(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

bool white_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Cuts the tag at the first "_" or "-", trims it and lowers ASCII letters, so "zh-CN" gives "zh"
// and " EN_us" gives "en". A blank tag gives an empty string, which matches no local language.
std::string base_language(std::string_view tag) {
  std::string base(tag.substr(0, tag.find_first_of("_-")));
  const auto first = base.find_first_not_of(" \t\r\n");
  const auto last = base.find_last_not_of(" \t\r\n");
  base = first == std::string::npos ? std::string{} : base.substr(first, last - first + 1);
  for (char& c : base) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return base;
}

bool local_language(std::string_view tag) {
  const std::string base = base_language(tag);
  return base == "zh" || base == "en" || base == "ja" || base == "ko";
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

constexpr std::string_view kFallbackPreset = "serena";

// The state of one request's run.
class RequestRun {
 public:
  // The service, counters and config are held by reference and the sink and slots by pointer, so
  // all of them must outlive the run. The request itself is owned.
  RequestRun(SpeechRequest request, RequestService& service, RequestCounters& counters, const RequestConfig& config,
             AudioSink* sink, RequestSlots slots)
      : request_(std::move(request)), service_(service), counters_(counters), config_(config), sink_(sink),
        slots_(slots) {}

  void run();

 private:
  // Two signals cancel a request: its own flag, or the service's epoch moving away from the one
  // stamped on the request. The second drops requests of an older epoch without touching their
  // flags. Without a service_epoch only the flag counts.
  bool cancelled() const {
    return request_.cancel->load(std::memory_order_acquire) ||
           (request_.service_epoch && request_.service_epoch->load(std::memory_order_acquire) != request_.epoch);
  }
  // Multiplying before dividing keeps fractions of a second: 36000 samples at 24000 Hz give 1500
  // ms. A rate of 0 is read as 1 to avoid dividing by zero.
  std::uint64_t audio_ms() const { return total_ * 1000 / std::max<std::uint32_t>(rate_, 1); }
  // Each way out of run passes through here once, which also closes the cancel scope. A step that
  // calls it must return Step::Finished so that run does not report a second outcome.
  void finish(TtsOutcome outcome, std::uint64_t audio_ms, bool final) {
    service_.finish_request(request_, outcome, audio_ms, ms_since(request_.start), final);
    cancel::clear_scope();
  }
  // Hands one chunk to the sink; false when the host asked to stop.
  bool deliver(std::vector<float> samples, std::size_t piece, bool last_in_piece, bool last);
  bool last_piece(std::size_t piece) const { return piece + 1 == request_.pieces.size(); }
  // At most one notice goes out per request through this method, however many pieces use the
  // fallback voice.
  void voice_fallback_notice(std::string_view reason) {
    if (notice_given_) return;
    notice_given_ = true;
    service_.emit_voice_fallback(request_, kFallbackPreset, reason);
  }
  bool requested_preset() const { return request_.voice && service_.preset_installed(*request_.voice); }
  // This computer's voice speaks instead of the requested one: a preset only the cloud voice holds,
  // or a recording the talker cannot take.
  bool local_voice_falls_back(const LocalVoice* engine) const {
    if (request_.cloud_preset) return true;
    return request_.voice && !requested_preset() && engine != nullptr && !engine->any_voice();
  }
  void take_stats(LocalVoice& engine);
  // How a piece's step ended: the piece is not spoken yet, it was spoken, the loop stops, or the
  // request was finished.
  enum class Step { Fallthrough, Done, Break, Finished };
  Step speak_prepared(std::size_t piece);
  Step speak_cloud(std::size_t piece);
  Step speak_local(std::size_t piece);
  Step retry_runaway(LocalVoice& engine, std::size_t piece, std::uint32_t max_frames);

  SpeechRequest request_;
  RequestService& service_;
  RequestCounters& counters_;
  const RequestConfig& config_;
  AudioSink* sink_;
  RequestSlots slots_;

  bool cloud_ = false;
  bool cloud_gave_up_ = false;  // a cloud failure without a message ended the loop
  bool notice_given_ = false;
  bool stopped_ = false;
  std::uint32_t rate_ = 24000;
  std::uint32_t chunks_ = 0;
  std::uint64_t total_ = 0;
};

bool RequestRun::deliver(std::vector<float> samples, std::size_t piece, bool last_in_piece, bool last) {
  AudioChunk chunk{.segment_id = request_.segment_id,
                   .request_id = request_.id,
                   .samples = std::move(samples),
                   .epoch = request_.epoch,
                   .utterance_id = request_.utterance_id,
                   .sequence = chunks_,
                   .sample_rate = rate_,
                   .piece = static_cast<std::uint32_t>(piece),
                   .last_in_piece = last_in_piece,
                   .last = last,
                   .origin = request_.origin};
  // Counted before the sink is asked, so a chunk answered with a stop also uses up its sequence
  // number. With no sink, chunks are still counted and nothing can stop the run from here.
  ++chunks_;
  if (sink_ != nullptr && sink_->deliver(chunk)) {
    // Raising the request's shared flag makes later cancelled() checks end the work, while
    // stopped_ remembers that the host was the cause.
    request_.cancel->store(true, std::memory_order_release);
    stopped_ = true;
    return false;
  }
  return true;
}

// Called after each synthesis, retries included, so the totals cover discarded attempts too. The
// stage slots are 0 for lm, 1 for flow and 2 for vocoder; an engine with no measures changes
// nothing.
void RequestRun::take_stats(LocalVoice& engine) {
  const std::optional<SynthStats> stats = engine.take_stats();
  if (!stats) return;
  counters_.pieces_measured.fetch_add(1);
  counters_.synthesis_ms.fetch_add(stats->synthesis_ms);
  counters_.audio_ms.fetch_add(stats->audio_ms);
  counters_.stage_ms[0].fetch_add(stats->lm_ms);
  counters_.stage_ms[1].fetch_add(stats->flow_ms);
  counters_.stage_ms[2].fetch_add(stats->vocoder_ms);
  service_.record_process_stats(*stats);
}

RequestRun::Step RequestRun::speak_prepared(std::size_t piece) {
  if (request_.no_prepared_audio || slots_.prepared == nullptr) return Step::Fallthrough;
  // The exchange empties the slot even when the key does not match, so prepared audio is compared
  // with one piece and then gone.
  std::optional<PreparedAudio> prepared = std::exchange(*slots_.prepared, std::nullopt);
  const std::string& text = request_.pieces[piece];
  if (prepared && prepared->key == service_.prepared_key(request_.voice_identity, request_.language, text, request_.speed)) {
    counters_.prepared_hits.fetch_add(1);
    total_ += prepared->samples.size();
    // The samples go out without stretching, since speed is already one of the inputs to the key
    // that matched.
    return deliver(std::move(prepared->samples), piece, true, last_piece(piece)) ? Step::Done : Step::Break;
  }
  counters_.prepared_misses.fetch_add(1);
  return Step::Fallthrough;
}

RequestRun::Step RequestRun::speak_cloud(std::size_t piece) {
  const bool preset = requested_preset();
  // A cloud-only preset wins, then the file stem of an installed preset; any other voice, or none,
  // is spoken by the fallback preset.
  const std::string voice_name = request_.cloud_preset ? *request_.cloud_preset
                                 : preset             ? request_.voice->stem().string()
                                                      : std::string(kFallbackPreset);
  auto audio = service_.cloud_synthesize(request_.pieces[piece], base_language(request_.language), voice_name,
                                         config_.sampling.seed);
  if (audio) {
    if (!preset && !request_.cloud_preset) voice_fallback_notice("language");
    counters_.cloud_pieces.fetch_add(1);
    rate_ = std::max<std::uint32_t>(audio->sample_rate, 1);
    std::vector<float> out = tempo::stretch(audio->samples, request_.speed);
    total_ += out.size();
    return deliver(std::move(out), piece, true, last_piece(piece)) ? Step::Done : Step::Break;
  }
  // A failure without a message ends the loop without trying the local engine, and run then
  // reports the request as cancelled. A failure with a message goes on to the local engine below.
  if (!audio.error().message) {
    cloud_gave_up_ = true;
    return Step::Break;
  }
  counters_.cloud_misses.fetch_add(1);
  switch (service_.ensure_engine_for(request_.language)) {
    case EngineAvailability::Ready: {
      LocalVoice* engine = service_.engine();
      if (local_voice_falls_back(engine)) voice_fallback_notice("language");
      // The rate must switch to the local engine's before the piece is spoken, because chunks are
      // labelled and length limits measured with it.
      if (engine != nullptr) rate_ = std::max<std::uint32_t>(engine->sample_rate(), 1);
      cloud_ = false;
      return Step::Fallthrough;  // this piece and the rest are spoken here
    }
    case EngineAvailability::LanguageUnavailable:
      counters_.language_unavailable.fetch_add(1);
      service_.emit_language_unavailable(request_);
      finish(TtsOutcome::Unavailable, audio_ms(), true);
      return Step::Finished;
    case EngineAvailability::NoEngine: break;
  }
  finish(TtsOutcome::Error, audio_ms(), true);
  return Step::Finished;
}

RequestRun::Step RequestRun::retry_runaway(LocalVoice& engine, std::size_t piece, std::uint32_t max_frames) {
  counters_.runaway_pieces.fetch_add(1);
  // A runaway adds 2 and a normal local piece takes 1 away, so one runaway needs two good pieces
  // to be offset.
  counters_.runaway_pressure.fetch_add(2);
  VoiceSampling sampling = config_.sampling;
  // Both retries share this new seed; the second differs from the first only in its voice.
  sampling.seed = synth::retry_seed(chunks_, config_.sampling.seed);
  EngineSpeech speech{.text = request_.pieces[piece], .language = request_.language, .sampling = sampling,
                      .max_frames = max_frames, .voice = request_.voice};
  // An attempt counts only if it succeeded, has samples and stays below the limit. Audio that
  // reaches the limit is rejected like the first draw.
  auto accepted = [&](const std::expected<std::vector<float>, std::string>& result) {
    return result && !result->empty() && synth::units_of(result->size(), rate_) < max_frames;
  };
  auto result = engine.synthesize(speech);
  take_stats(engine);
  if (!accepted(result) && !cancelled()) {
    const std::filesystem::path serena = service_.preset_recording(kFallbackPreset);
    std::error_code ignored;
    // If the fallback recording is not on disk, the last attempt passes no voice at all. The
    // error_code overload keeps a file system error from throwing.
    speech.voice = std::filesystem::exists(serena, ignored) ? std::optional{serena} : std::nullopt;
    result = engine.synthesize(speech);
    take_stats(engine);
    if (accepted(result)) {
      // This notice is sent directly, so it goes out even if a "language" notice was given
      // earlier, and it blocks later ones.
      notice_given_ = true;
      service_.emit_voice_fallback(request_, kFallbackPreset, "runaway");
    }
  }
  if (accepted(result)) {
    std::vector<float> out = tempo::stretch(*result, request_.speed);
    total_ += out.size();
    return deliver(std::move(out), piece, true, last_piece(piece)) ? Step::Done : Step::Break;
  }
  if (cancelled()) return Step::Break;
  KLOG_WARN("[TTS] request {}: every attempt ran away; the piece is dropped", request_.id);
  finish(TtsOutcome::Runaway, audio_ms(), true);
  return Step::Finished;
}

// Streams the piece through a stretcher of its own, then judges the produced length. A result
// below the limit is closed with the stretcher's tail; one that reaches it goes to retry_runaway.
RequestRun::Step RequestRun::speak_local(std::size_t piece) {
  LocalVoice* engine = service_.engine();
  if (engine == nullptr) return Step::Break;
  const std::string& text = request_.pieces[piece];
  const std::uint32_t max_frames = synth::max_frames(text);
  tempo::Stretcher stretcher(request_.speed);
  const AudioDelivery stream = [&](std::span<const float> samples) {
    // The engine may still call back after a stop or cancellation; such audio is dropped here
    // before it reaches the stretcher or the totals.
    if (stopped_ || cancelled() || cancel::is_cancelled()) return;
    // A single buffer that already fills the limit is held back, so that a retry can replace it.
    if (synth::units_of(samples.size(), rate_) >= max_frames) return;
    std::vector<float> out = stretcher.push(samples);
    total_ += out.size();
    deliver(std::move(out), piece, false, false);
  };
  auto produced = engine->speak({.text = text, .language = request_.language, .sampling = config_.sampling,
                                 .max_frames = max_frames, .voice = request_.voice},
                                stream);
  take_stats(*engine);
  if (engine->resident() && service_.residency() == Residency::Warm) service_.set_active_engine(Residency::Hot);
  // Checked before the result, so an engine error that follows a cancellation is not reported as a
  // synthesis failure.
  if (stopped_ || cancelled()) return Step::Break;

  if (!produced) {
    KLOG_WARN("[TTS] request {}: synthesis failed: {}", request_.id, produced.error());
    service_.set_last_error(produced.error());
    if (config_.gpu_memory_tight) {
      // The engine is unloaded here, so the local engine pointer must not be used after this call.
      service_.empty_slot();
      service_.set_active_engine(Residency::Unloaded);
      // The service-wide report is made once until a rendered request clears the flag, whereas the
      // request's own degraded event is emitted on every such failure.
      if (slots_.degraded_reported != nullptr && !*slots_.degraded_reported) {
        *slots_.degraded_reported = true;
        service_.report_voice_out_degraded();
      }
      service_.emit_degraded(request_, "gpu_exhausted");
    }
    finish(TtsOutcome::Error, 0, false);
    return Step::Finished;
  }
  if (*produced == 0) {
    counters_.empty_outputs.fetch_add(1);
    finish(TtsOutcome::Error, 0, false);
    return Step::Finished;
  }
  // Lengths are compared before stretching, so speed does not affect the verdict. With a limit of
  // 150 at 24000 Hz, 287999 samples are 149 units and pass, while 288000 are 150 and count as a
  // runaway.
  if (synth::units_of(*produced, rate_) < max_frames) {
    std::int32_t pressure = counters_.runaway_pressure.load();
    // The loop lowers the pressure by 1 without going below 0. A failed exchange reloads the
    // current value, so changes from other threads are respected.
    while (pressure > 0 && !counters_.runaway_pressure.compare_exchange_weak(pressure, pressure - 1)) {
    }
    std::vector<float> tail = stretcher.finish();
    total_ += tail.size();
    // The tail is delivered even when it is empty, because this chunk carries the last_in_piece
    // and last marks.
    return deliver(std::move(tail), piece, true, last_piece(piece)) ? Step::Done : Step::Break;
  }
  return retry_runaway(*engine, piece, max_frames);
}

void RequestRun::run() {
  if (cancelled()) {
    finish(TtsOutcome::Cancelled, 0, false);
    return;
  }
  // Service readiness is asked only when the config and language allow the cloud. When the cloud
  // is chosen, no local engine is requested yet; speak_cloud does that on a miss.
  cloud_ = config_.cloud_voice && !local_language(request_.language) && service_.cloud_voice_ready();
  if (!cloud_) {
    switch (service_.ensure_engine_for(request_.language)) {
      case EngineAvailability::Ready: break;
      case EngineAvailability::LanguageUnavailable:
        KLOG_INFO("[TTS] request {}: nothing can speak {} now", request_.id, request_.language);
        counters_.language_unavailable.fetch_add(1);
        service_.emit_language_unavailable(request_);
        finish(TtsOutcome::Unavailable, 0, false);
        return;
      case EngineAvailability::NoEngine:
        KLOG_INFO("[TTS] request {}: no voice engine to speak it", request_.id);
        finish(TtsOutcome::Error, 0, false);
        return;
    }
  }
  service_.emit_synthesizing(request_);
  LocalVoice* engine = service_.engine();
  if (request_.voice && !requested_preset() && engine != nullptr && !engine->any_voice()) {
    voice_fallback_notice("language");
  }
  if (!cloud_ && request_.cloud_preset) voice_fallback_notice("language");
  cancel::enter_scope(request_.cancel);
  rate_ = engine != nullptr ? std::max<std::uint32_t>(engine->sample_rate(), 1) : 24000;

  for (std::size_t piece = 0; piece < request_.pieces.size(); ++piece) {
    if (cancelled()) break;
    // Each source runs only if the one before it fell through. A cloud miss clears cloud_ and
    // falls through, so the same piece is spoken locally and later pieces skip the cloud.
    Step step = speak_prepared(piece);
    if (step == Step::Fallthrough && cloud_) step = speak_cloud(piece);
    if (step == Step::Fallthrough) step = speak_local(piece);
    if (step == Step::Finished) return;
    if (step == Step::Break) break;
  }

  const std::uint64_t ms = audio_ms();
  // The host's stop also raised the cancel flag, so stopped_ has to be tested first or the outcome
  // would read as cancelled.
  if (stopped_) {
    finish(TtsOutcome::StoppedByHost, ms, false);
  } else if (!cancelled() && !cloud_gave_up_) {
    if (slots_.last_success != nullptr) *slots_.last_success = std::chrono::steady_clock::now();
    counters_.requests_rendered.fetch_add(1);
    if (slots_.degraded_reported != nullptr) *slots_.degraded_reported = false;
    KLOG_INFO("[TTS] request {} rendered: {} pieces, {} ms of audio", request_.id, request_.pieces.size(), ms);
    finish(TtsOutcome::Ok, ms, false);
  } else {
    finish(TtsOutcome::Cancelled, ms, false);
  }
}

}  // namespace

bool synth::local_only_language(std::string_view tag) { return local_language(tag); }

float synth::speech_weight(std::string_view text) {
  float weight = 0;
  // next_code_point moves i by at least one byte, which ends the loop. "你好 ok" weighs 1 + 1 + 0 +
  // 0.3 + 0.3 = 2.6.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    weight += wide(c) ? 1.0F : white_space(c) ? 0.0F : 0.3F;
  }
  return weight;
}

std::uint32_t synth::max_frames(std::string_view piece) {
  // Ten ideographs give 120, raised to 150 units or 12 s; sixty give 320; beyond a weight of 205
  // the cap of 900 units, 72 s, holds.
  const double frames = std::round(4.0 * static_cast<double>(speech_weight(piece)) + 80.0);
  return static_cast<std::uint32_t>(std::clamp(frames, 150.0, 900.0));
}

std::uint64_t synth::units_of(std::size_t samples, std::uint32_t sample_rate) {
  // At 24000 Hz a unit is 1920 samples, so 48000 samples are 25 units; a partial unit is cut off.
  // The lower bound of 1 avoids a zero divisor at rates under 13.
  return samples / std::max<std::uint64_t>(std::uint64_t{sample_rate} * 2 / 25, 1);
}

std::int32_t synth::retry_seed(std::uint32_t chunks_delivered, std::int32_t configured_seed) {
  // Unsigned arithmetic lets the product wrap instead of overflowing a signed value. With a
  // configured seed of 0 and 3 chunks delivered, the result is 4.
  const std::uint32_t seed = chunks_delivered + 1U + static_cast<std::uint32_t>(configured_seed) * 2654435761U;
  return static_cast<std::int32_t>(seed);
}

void speak_request(SpeechRequest request, RequestService& service, RequestCounters& counters,
                   const RequestConfig& config, AudioSink* sink, RequestSlots slots) {
  // Blocks until the request has ended. The run object lives only for this statement, so its
  // references to the caller's objects stay valid throughout.
  RequestRun(std::move(request), service, counters, config, sink, slots).run();
}

}  // namespace kavrel::tts::cosy::request
