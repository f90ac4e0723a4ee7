/*
 * Mixes queued speech, microphone passthrough and faint noise into one mono value per frame and
 * copies it to each channel. The callback takes a reader from each queue before its loop, works on
 * local copies of the shared state, and gives the readers and state back at the end. Speech has
 * priority: while it lasts the gain moves towards 1 and the passthrough fades out, then the gain
 * moves back.
 */
#include "engine/audio/playback/playback_mixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace kavrel::audio::voice_out {

namespace {

// An all-zero xorshift state never leaves zero; start such a generator from this instead.
constexpr std::uint64_t kFallbackSeed = 0x9E3779B97F4A7C15ULL;

}  // namespace

PassthroughQueue& passthrough_queue() {
  static PassthroughQueue queue;
  return queue;
}

std::atomic<std::uint64_t>& quiet_until_ms() {
  static std::atomic<std::uint64_t> until{0};
  return until;
}

std::atomic<std::uint64_t>& passthrough_heard() {
  static std::atomic<std::uint64_t> heard{0};
  return heard;
}

std::uint64_t unix_now_ms() noexcept {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

float soft_limit(float x) noexcept {
  const float magnitude = std::fabs(x);
  if (magnitude <= 0.6F) return x;
  // The bend starts at 0.6 with slope 1, so there is no audible corner; an input of 1.0 comes out
  // at about 0.855.
  const float bent = 0.6F + 0.29F * std::tanh((magnitude - 0.6F) / 0.29F);
  return std::copysign(bent, x);
}

float comfort_noise(PassthroughMix& mix) noexcept {
  std::uint64_t x = mix.rng == 0 ? kFallbackSeed : mix.rng;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  mix.rng = x;
  const std::uint64_t product = x * 0x2545F4914F6CDD1DULL;
  const float u = static_cast<float>(product >> 40) / 16777216.0F;  // top 24 bits in [0, 1)
  const float w = 2.0F * u - 1.0F;
  // Moves a quarter of the way to each new random value, which softens the hiss.
  mix.noise += (w - mix.noise) * 0.25F;
  return mix.noise * kComfortNoiseLevel;
}

void playback_callback(PlaybackMixer& mixer, std::span<float> out) noexcept {
  const std::size_t channels = mixer.channels == 0 ? 1 : mixer.channels;
  SpeechQueue* speech = mixer.speech_queue.get();
  PassthroughMix* mix = mixer.passthrough.get();
  PassthroughQueue* queue = mix ? mixer.queue : nullptr;

  // What was queued when the buffer began; producers append behind it meanwhile.
  platform::audio::SampleRing::Reader speech_reader;
  platform::audio::SampleRing::Reader pass_reader;
  // A clear while this buffer plays (a reset) also drops the primed state this buffer ends with.
  const std::uint64_t pass_clears = queue ? queue->samples.clears() : 0;
  if (speech) speech_reader = speech->samples.begin_read();
  if (queue) pass_reader = queue->samples.begin_read();
  bool primed = queue && queue->primed.load(std::memory_order_acquire);
  std::uint64_t silent_frames = mix ? mix->silent_frames.load(std::memory_order_relaxed) : 0;

  const std::uint64_t until = quiet_until_ms().load(std::memory_order_relaxed);
  // An unset time skips the clock call; the clock is otherwise read once per buffer, so muting
  // changes at buffer borders.
  const bool quiet = until != 0 && mixer.now_ms() < until;
  // 30 ms of mono samples, 1440 at 48 kHz; at least 1, so an empty queue never primes.
  const std::size_t prime_threshold =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::uint64_t{mixer.sample_rate} * 30 / 1000));
  std::uint64_t heard = 0;
  // A negative step would give std::clamp a lower bound above its upper one, which is undefined.
  const float step = std::max(mixer.step, 0.0F);

  for (std::size_t at = 0; at < out.size(); at += channels) {
    float speech_sample = 0;
    const bool has_speech = speech_reader.pop(speech_sample);

    float value = 0;
    if (!mix) {
      value = speech_sample;
    } else {
      float pass = 0;
      bool got_pass = false;
      if (queue) {
        if (primed) {
          got_pass = pass_reader.pop(pass);
          if (!got_pass) primed = false;  // underrun: wait for 30 ms again
        } else if (pass_reader.available() >= prime_threshold) {
          primed = true;
          got_pass = pass_reader.pop(pass);
        }
      }
      // Muted samples have already been popped, so the queue keeps draining and no old sound plays
      // when the mute ends.
      const bool has_pass = got_pass && !quiet;
      if (has_pass && !has_speech) ++heard;

      const float target = has_speech ? 1.0F : 0.0F;
      // With a step of 0.01 a full crossfade takes about 100 frames.
      mixer.gain += std::clamp(target - mixer.gain, -step, step);

      if (has_speech || has_pass) {
        const float p = has_pass ? pass : 0.0F;
        value = soft_limit(speech_sample * mixer.gain + p * (1.0F - mixer.gain));
        silent_frames = 0;
        value += comfort_noise(*mix);
      } else {
        // Stops at the maximum, since wrapping to 0 would bring the noise back.
        if (silent_frames != std::numeric_limits<std::uint64_t>::max()) ++silent_frames;
        value = silent_frames <= mix->silence_hold ? comfort_noise(*mix) : 0.0F;
      }
    }
    const std::size_t end = std::min(out.size(), at + channels);
    for (std::size_t i = at; i < end; ++i) out[i] = value;
  }

  if (speech) speech->samples.end_read(speech_reader);
  if (queue) {
    queue->samples.end_read(pass_reader);
    // The samples behind the local flag are gone after a clear, so storing it as true would skip
    // the wait for a new 30 ms.
    if (queue->samples.clears() != pass_clears) primed = false;
    queue->primed.store(primed, std::memory_order_release);
  }
  if (mix) mix->silent_frames.store(silent_frames, std::memory_order_relaxed);
  if (heard != 0) passthrough_heard().fetch_add(heard, std::memory_order_relaxed);
}

}  // namespace kavrel::audio::voice_out
