#include "engine/tts/output/voice_out_passthrough.h"

#include <utility>

#include "core/log/log.h"

namespace kavrel::tts::voice_out {

PassthroughBlock& passthrough_block() {
  static PassthroughBlock block;
  return block;
}

std::uint64_t reset_passthrough(PassthroughBlock& block, std::uint32_t output_rate) {
  {
    std::lock_guard lock(block.ring->m);
    block.ring->samples.clear();
    block.ring->primed = false;
  }
  const std::uint64_t generation = block.generation.fetch_add(1) + 1;
  block.output_rate.store(output_rate);
  return generation;
}

void forward_mic(PassthroughBlock& block, std::span<const float> samples, std::uint16_t channels,
                 std::uint32_t input_rate) {
  const std::uint32_t output_rate = block.output_rate.load(std::memory_order_relaxed);
  if (samples.empty() || input_rate == 0 || output_rate == 0) return;
  if (!block.forwarding_enabled.load(std::memory_order_relaxed) || block.mic_muted.load(std::memory_order_relaxed))
    return;
  // The idle forwarder still holds the microphone's stream to the cable (it closes on its next pass
  // once a session runs): forwarding now as well would put the microphone into the cable twice.
  if (const std::atomic<bool>* other = block.other_forwarder.load(std::memory_order_acquire);
      other != nullptr && other->load(std::memory_order_acquire))
    return;

  std::unique_lock lock(block.forward_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the other microphone stream is forwarding this moment
  downmix_active_channels_into(block.picker, samples, channels, block.mono);

  const std::uint64_t us = std::uint64_t{block.mono.size()} * 1'000'000 / input_rate;
  if (block.forwarded_us.fetch_add(us) == 0) {
    KLOG_INFO("[TTS] passthrough: first mic audio reached the virtual-mic output ({} ch, {} Hz -> {} Hz)", channels,
              input_rate, output_rate);
  }

  if (block.resampler.input_rate() != input_rate || block.resampler.output_rate() != output_rate)
    block.resampler.reset(input_rate, output_rate);
  block.resampler.process_into(block.mono, block.resampled);

  // The ring is lock-free towards the render step and the clears; the forward lock orders the appends.
  auto& ring = block.ring->samples;
  const std::size_t cap = std::size_t{output_rate} * 120 / 1000;
  const std::size_t keep = std::size_t{output_rate} * 30 / 1000;
  std::span<const float> fresh(block.resampled);
  if (ring.size() + fresh.size() > cap) {
    // Over the cap: only the newest 30 ms of what was waiting and this block stay.
    if (fresh.size() >= keep) {
      ring.keep_newest(0);
      fresh = fresh.last(keep);
    } else {
      ring.keep_newest(keep - fresh.size());
    }
  }
  ring.push(fresh);
}

void on_capture_mic(PassthroughBlock& block, std::span<const float> samples, std::uint16_t channels,
                    std::uint32_t input_rate) {
  std::shared_ptr<const MicTap> tap;
  {
    std::lock_guard lock(block.tap_lock);
    tap = block.capture_tap;
  }
  if (tap && *tap) (*tap)(samples, channels, input_rate);
  block.last_capture_forward_ms.store(block.now_ms());
  forward_mic(block, samples, channels, input_rate);
}

void on_passthrough_mic(PassthroughBlock& block, std::span<const float> samples, std::uint16_t channels,
                        std::uint32_t input_rate) {
  const std::uint64_t last = block.last_capture_forward_ms.load();
  if (last != 0) {
    const std::uint64_t now = block.now_ms();
    if (now < last + kCaptureHoldMs) return;  // the session's capture is forwarding
  }
  forward_mic(block, samples, channels, input_rate);
}

void set_mic_muted(PassthroughBlock& block, bool muted) {
  block.mic_muted.store(muted);
  if (!muted) return;
  std::lock_guard lock(block.ring->m);
  block.ring->samples.clear();
}

void set_capture_tap(PassthroughBlock& block, MicTap tap) {
  auto installed = tap ? std::make_shared<const MicTap>(std::move(tap)) : nullptr;
  std::lock_guard lock(block.tap_lock);
  block.capture_tap = std::move(installed);
}

std::uint64_t reset_passthrough(std::uint32_t output_rate) { return reset_passthrough(passthrough_block(), output_rate); }
void forward_mic(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate) {
  forward_mic(passthrough_block(), samples, channels, input_rate);
}
void on_capture_mic(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate) {
  on_capture_mic(passthrough_block(), samples, channels, input_rate);
}
void on_passthrough_mic(std::span<const float> samples, std::uint16_t channels, std::uint32_t input_rate) {
  on_passthrough_mic(passthrough_block(), samples, channels, input_rate);
}
void set_mic_muted(bool muted) { set_mic_muted(passthrough_block(), muted); }
void set_capture_tap(MicTap tap) { set_capture_tap(passthrough_block(), std::move(tap)); }

}  // namespace kavrel::tts::voice_out
