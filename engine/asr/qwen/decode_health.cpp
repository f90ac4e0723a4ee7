/*
 * Judges the local decoder's speed and gathers the figures for one diagnostic line. The check and
 * the warm-up ladder feed faint noise through the backend's decode, and the verdict weighs the
 * prefill time the result reports. Separately, DecodeStats takes one push per decode, keeps
 * bounded samples and renders them on request, while RebuildBudget grants or refuses rebuilds
 * under its own mutex.
 */
#include "engine/asr/qwen/decode_health.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "engine/inference/helper_process/vulkan_guard.h"

namespace kavrel::asr::qwen {

namespace {

constexpr std::uint32_t kSaturated = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clamp_u32(std::uint64_t v) { return v > kSaturated ? kSaturated : static_cast<std::uint32_t>(v); }

std::string seconds_text(std::uint64_t ms) { return fmt::format("{:.1f}", static_cast<float>(ms) / 1000.0F); }

}  // namespace

namespace decode_health {

std::vector<float> test_signal(std::size_t samples) { return inference::helper_process::faint_noise(samples); }

DecodeResult check_decode(QwenBackend& backend, bool long_check) {
  const auto signal = test_signal(long_check ? kLongCheckSamples : kShortCheckSamples);
  return backend.decode(signal, kSampleRate, std::nullopt);
}

namespace {
constexpr std::uint32_t kSlowPrefillFloorMs = 400;
std::atomic<std::uint32_t> slow_prefill_floor_ms{kSlowPrefillFloorMs};
}  // namespace

bool prefill_is_slow(std::uint32_t prefill_ms, std::uint8_t passes, float audio_s) {
  // Whole-number division, with zero passes taken as one. Both limits must be met: 1200 ms over 2
  // passes is 600 ms per pass, which is slow for 1.5 s of audio (400 ms per second) but not for
  // 24.5 s (about 24 ms per second).
  const std::uint32_t per_pass = prefill_ms / std::max<std::uint32_t>(passes, 1);
  return per_pass >= slow_prefill_floor_ms.load(std::memory_order_relaxed) &&
         static_cast<float>(per_pass) / std::max(audio_s, 0.5F) >= 40.0F;
}

void set_slow_prefill_floor_for_tests(std::optional<std::uint32_t> floor_ms) {
  slow_prefill_floor_ms.store(floor_ms.value_or(kSlowPrefillFloorMs), std::memory_order_relaxed);
}

std::optional<std::string> check_decode_verdict(QwenBackend& backend, bool long_check) {
  auto result = check_decode(backend, long_check);
  if (!result) return "check decode failed (" + result.error().fmt() + ")";
  // Without stage times there is no prefill to judge, so a successful decode passes.
  if (!result->stages) return std::nullopt;
  const DecodeStages& st = *result->stages;
  const std::uint32_t passes = std::max<std::uint32_t>(st.passes, 1);
  if (!prefill_is_slow(st.prefill_ms, st.passes, long_check ? 24.5F : 1.5F)) return std::nullopt;
  return fmt::format("check decode in the slow state (prefill {} ms over {} pass(es))", st.prefill_ms, passes);
}

DecodeResult warm_ladder(QwenBackend& backend) {
  for (std::uint32_t ms : kLadderMs) {
    // 16 samples per millisecond at 16 kHz: 1500 ms gives 24000 samples.
    const auto signal = test_signal(static_cast<std::size_t>(ms) * 16);
    auto result = backend.decode(signal, kSampleRate, std::nullopt);
    if (!result) return result;
  }
  return check_decode(backend, true);
}

std::string stage_text(const DecodeStages& s) {
  return fmt::format("w{}/m{}/e{}/p{}/g{}", s.wait_ms, s.mel_ms, s.encode_ms, s.prefill_ms, s.generate_ms);
}

}  // namespace decode_health

void DecodeStats::push(const DecodeStart& start, const DecodeTimings& timings, bool final, std::uint64_t audio_ms) {
  // Without an earlier reset, the first decode pushed opens the window at its own start.
  if (!window_start) window_start = start.started_at;
  if (count < kSaturated) ++count;
  // Past 4096 entries the samples stop growing while count goes on, so the printed n can exceed
  // the number of decodes behind the medians. The slowest list still considers later decodes.
  if (decode_ms.size() < kMaxRecorded) {
    decode_ms.push_back(clamp_u32(timings.total_ms));
    if (const auto& s = timings.stages) {
      stage_rows.push_back({s->wait_ms, s->mel_ms, s->encode_ms, s->prefill_ms, s->generate_ms});
    }
  }
  SlowDecode slow;
  slow.idle_ms = start.idle_ms;
  slow.stages = timings.stages;
  slow.total_ms = timings.total_ms;
  slow.audio_ms = audio_ms;
  slow.first = start.first;
  slow.final = final;
  // A decode that began before a reset has a start earlier than the window; it keeps at_s at 0,
  // since a negative difference would wrap to a huge unsigned number.
  if (start.started_at > *window_start) {
    slow.at_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(start.started_at - *window_start).count());
  }
  slowest.push_back(std::move(slow));
  // The new entry was appended last and the sort is stable, so on equal times the earlier decode
  // stays ahead, and a newcomer that ties with the last of five is the one dropped.
  std::stable_sort(slowest.begin(), slowest.end(),
                   [](const SlowDecode& a, const SlowDecode& b) { return a.total_ms > b.total_ms; });
  if (slowest.size() > kMaxSlowest) slowest.resize(kMaxSlowest);
}

void DecodeStats::reset(MonoClock::time_point now) {
  decode_ms.clear();
  stage_rows.clear();
  slowest.clear();
  count = 0;
  keepalive_count = 0;
  keepalive_max_ms = 0;
  window_start = now;
}

void DecodeStats::note_keepalive(std::uint64_t ms) {
  if (keepalive_count < kSaturated) ++keepalive_count;
  keepalive_max_ms = std::max(keepalive_max_ms, ms);
}

std::optional<std::string> DecodeStats::format_line(const std::optional<WarmupRecord>& warmup) const {
  if (count == 0 && !warmup && keepalive_count == 0) return std::nullopt;
  std::string line = fmt::format("n={}", count);
  if (!decode_ms.empty()) {
    auto sorted = decode_ms;
    std::sort(sorted.begin(), sorted.end());
    // With an even number of entries this takes the upper of the two middle values: 10, 20, 30, 40
    // gives p50=30. The stage medians below follow the same rule.
    line += fmt::format(" p50={} max={}", sorted[sorted.size() / 2], sorted.back());
  }
  if (!stage_rows.empty()) {
    std::array<std::uint32_t, 5> median{};
    std::array<std::uint32_t, 5> most{};
    std::vector<std::uint32_t> column(stage_rows.size());
    for (std::size_t c = 0; c < 5; ++c) {
      // Each stage is sorted by itself, so the five medians, like the five maxima, may come from
      // different decodes and need not add up to any real total.
      for (std::size_t i = 0; i < stage_rows.size(); ++i) column[i] = stage_rows[i][c];
      std::sort(column.begin(), column.end());
      median[c] = column[column.size() / 2];
      most[c] = column.back();
    }
    line += fmt::format(" st50=w{}/m{}/e{}/p{}/g{} stmax=w{}/m{}/e{}/p{}/g{}", median[0], median[1], median[2],
                        median[3], median[4], most[0], most[1], most[2], most[3], most[4]);
  }
  if (warmup) {
    line += fmt::format(" warm={}", warmup->total_ms);
    if (const auto& s = warmup->stages) line += fmt::format("(e{}/p{}/g{})", s->encode_ms, s->prefill_ms, s->generate_ms);
  }
  if (keepalive_count > 0) line += fmt::format(" ka={}/{}", keepalive_count, keepalive_max_ms);
  if (!slowest.empty()) {
    line += " slow=";
    bool first_entry = true;
    for (const SlowDecode& d : slowest) {
      if (!first_entry) line += ';';
      first_entry = false;
      // A final decode begun 12 s into the window that took 2300 ms for 3500 ms of audio after 400
      // ms idle reads "12s:2300ms,a3.5s,i0.4s,fin", followed by its stage times when known.
      line += fmt::format("{}s:{}ms,a{}s", d.at_s, d.total_ms, seconds_text(d.audio_ms));
      if (d.idle_ms) line += ",i" + seconds_text(*d.idle_ms) + "s";
      if (d.first) line += ",first";
      line += d.final ? ",fin" : ",int";
      if (const auto& s = d.stages) {
        line += "," + decode_health::stage_text(*s);
        if (s->passes > 1) line += fmt::format("x{}", s->passes);
      }
    }
  }
  return line;
}

bool RebuildBudget::try_take(MonoClock::time_point now) {
  std::lock_guard lock(lock_);
  // A refusal changes nothing, so asking early does not push the next grant back: granted at 0 s,
  // refused at 300 s, granted at 600 s, and refused from then on because both rebuilds are used
  // up.
  if (taken_ >= kMaxRebuilds) return false;
  if (last_ && (now < *last_ || now - *last_ < kMinGap)) return false;
  ++taken_;
  last_ = now;
  return true;
}

}  // namespace kavrel::asr::qwen
